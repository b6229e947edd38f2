#pragma once
// BandwidthLimit: one download rate shared by every transfer of a run. Each stored piece books
// its bytes on one common schedule; a transfer whose booking lies in the future sleeps until
// then (an interruption point of its thread). A short burst is allowed after a quiet spell, so
// that a limit that is never reached costs nothing.

#include "net/FileDownloader.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

class BandwidthLimit : public vodrin::TransferPace {
public:
    // bytesPerSecond 0: no limit.
    explicit BandwidthLimit(std::uint64_t bytesPerSecond);

    void pace(std::uint64_t count) override;
    std::size_t largestPiece() const override;

private:
    const std::uint64_t m_rate;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_booked; // when the bytes booked so far are due
};
