#include "update/BandwidthLimit.hpp"

#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>

namespace {

// What a transfer may take at once after a quiet spell.
constexpr std::chrono::milliseconds kBurst{100};
// A piece is at most this share of a second's bytes, so that a low limit gives many short waits
// rather than a few long silences a server might give up on.
constexpr std::uint64_t kPiecesPerSecond = 8;
constexpr std::size_t kSmallestPiece = 4096;

} // namespace

BandwidthLimit::BandwidthLimit(std::uint64_t bytesPerSecond)
    : m_rate(bytesPerSecond), m_booked(std::chrono::steady_clock::now())
{
}

void BandwidthLimit::pace(std::uint64_t count)
{
    if (m_rate == 0 || count == 0) {
        return;
    }
    std::chrono::steady_clock::time_point due;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_booked = std::max(m_booked, now - kBurst);
        // In nanoseconds with 128-bit headroom: count * 1e9 overflows 64 bits past 18 GB.
#ifdef __SIZEOF_INT128__
        const auto nanoseconds =
            static_cast<std::int64_t>(static_cast<unsigned __int128>(count) * 1000000000u / m_rate);
#else
        // 32-bit targets have no 128-bit integer: whole seconds, then the rest of a second, which
        // stays exact below 18 GB/s.
        const std::uint64_t rest = count % m_rate;
        const std::uint64_t restNanoseconds =
            rest <= UINT64_MAX / 1000000000u
                ? rest * 1000000000u / m_rate
                : static_cast<std::uint64_t>(static_cast<long double>(rest) * 1e9L / m_rate);
        const auto nanoseconds = static_cast<std::int64_t>(count / m_rate * 1000000000u + restNanoseconds);
#endif
        m_booked += std::chrono::nanoseconds(nanoseconds);
        due = m_booked;
    }
    if (due > now) {
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(due - now);
        boost::this_thread::sleep_for(boost::chrono::microseconds(wait.count()));
    }
}

std::size_t BandwidthLimit::largestPiece() const
{
    if (m_rate == 0) {
        return SIZE_MAX;
    }
    return std::max<std::size_t>(kSmallestPiece, static_cast<std::size_t>(m_rate / kPiecesPerSecond));
}
