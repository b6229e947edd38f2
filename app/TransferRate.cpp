/*
 * Estimates download speed and time left from (time, bytes received) readings kept in a deque. add
 * drops old readings, so the speed spans about kWindow. describe turns speed and remaining bytes
 * into the text after the progress bar. The static formatters also serve the reused-bytes part.
 */
#include "app/TransferRate.hpp"

#include <cmath>
#include <cstdio>

namespace {

const char* const kTimeLeft = "剩余";
const char* const kReused = "已复用";

} // namespace

void TransferRate::add(Clock::time_point when, std::uint64_t received)
{
    // A count lower than the last one means a new pass has started, so the old readings would give
    // a false speed.
    if (!m_readings.empty() && received < m_readings.back().second) {
        m_readings.clear();
    }
    m_readings.emplace_back(when, received);
    // The oldest reading kept is the last one at least a window old, so the average always spans
    // the whole window once there is one.
    while (m_readings.size() > 2 && m_readings[1].first <= when - kWindow) {
        m_readings.pop_front();
    }
}

double TransferRate::bytesPerSecond() const
{
    if (m_readings.size() < 2) {
        return 0;
    }
    const auto& [firstTime, firstCount] = m_readings.front();
    const auto& [lastTime, lastCount] = m_readings.back();
    const std::chrono::duration<double> span = lastTime - firstTime;
    // Fewer than two readings, or under half a second between them, gives 0, so a first burst does
    // not show a wild figure.
    if (span < std::chrono::milliseconds(500)) {
        return 0;
    }
    return static_cast<double>(lastCount - firstCount) / span.count();
}

std::string TransferRate::FormatSpeed(double bytesPerSecond)
{
    return FormatAmount(bytesPerSecond) + "/s";
}

std::string TransferRate::FormatAmount(double bytes)
{
    char text[32];
    // Gigabytes only from 10 GiB up; 5 GiB still shows as "5120.0MB".
    if (bytes >= 1073741824.0 * 10) {
        std::snprintf(text, sizeof(text), "%.1fGB", bytes / 1073741824.0);
    } else if (bytes >= 1048576) {
        std::snprintf(text, sizeof(text), "%.1fMB", bytes / 1048576);
    } else if (bytes >= 1024) {
        std::snprintf(text, sizeof(text), "%.1fKB", bytes / 1024);
    } else {
        std::snprintf(text, sizeof(text), "%.0fB", bytes);
    }
    return text;
}

std::string TransferRate::DescribeReused(std::uint64_t bytes)
{
    return bytes == 0 ? std::string()
                      : std::string(" ") + kReused + " " + FormatAmount(static_cast<double>(bytes));
}

std::string TransferRate::FormatTimeLeft(double seconds)
{
    // Beyond 99 hours the figure says nothing any more.
    const double limited = std::min(std::max(seconds, 0.0), 99.0 * 3600 + 59 * 60 + 59);
    const auto whole = static_cast<long long>(std::ceil(limited));
    const long long hours = whole / 3600;
    const long long minutes = whole / 60 % 60;
    const long long rest = whole % 60;
    char text[32];
    if (hours > 0) {
        std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", hours, minutes, rest);
    } else {
        std::snprintf(text, sizeof(text), "%lld:%02lld", minutes, rest);
    }
    return text;
}

std::string TransferRate::describe(std::uint64_t received, std::uint64_t expected) const
{
    const double speed = bytesPerSecond();
    if (speed <= 0) {
        // Empty until two readings exist, then dashes while no speed can be given.
        return m_readings.size() < 2 ? std::string() : std::string(" --B/s ") + kTimeLeft + " --:--";
    }
    // A count above the expected total gives 0 left rather than an unsigned wrap.
    const std::uint64_t remaining = expected > received ? expected - received : 0;
    return " " + FormatSpeed(speed) + " " + kTimeLeft + " " +
           FormatTimeLeft(static_cast<double>(remaining) / speed);
}
