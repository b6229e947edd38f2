#pragma once
// TransferRate: the download speed the console shows, a moving average over the last few
// seconds of the received count, and the time left at that speed. Fed by the console's refresh
// timer with the time of each reading, so it can be checked with made-up times.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

class TransferRate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{5};

    // A reading of the pass's counters. A received count below the last one (a new pass) starts
    // the average anew.
    void add(Clock::time_point when, std::uint64_t received);
    // Bytes per second over the window; 0 until two readings at least half a second apart.
    double bytesPerSecond() const;
    // " 1.5MB/s 剩余 0:42": the speed and the time left for the bytes still expected, "--:--"
    // while the speed is unknown; empty before any speed is known and nothing arrived yet.
    std::string describe(std::uint64_t received, std::uint64_t expected) const;

    static std::string FormatSpeed(double bytesPerSecond);
    // "512B", "1.5KB", "50.0MB", "1.2GB": an amount of bytes, as the speed writes them.
    static std::string FormatAmount(double bytes);
    // " 已复用 1.5GB": what the pass copies from files already on the disk; empty for none.
    static std::string DescribeReused(std::uint64_t bytes);
    // "0:42", "12:05", "1:02:03"; whole seconds, rounded up.
    static std::string FormatTimeLeft(double seconds);

private:
    std::deque<std::pair<Clock::time_point, std::uint64_t>> m_readings;
};
