#include "support/Log.hpp"

#include <windows.h>

#include <time.h>

namespace {

// FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
constexpr std::int64_t kIntervalsPerSecond = 10000000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;

} // namespace

std::int64_t CurrentUnixSeconds()
{
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER intervals{};
    intervals.LowPart = now.dwLowDateTime;
    intervals.HighPart = now.dwHighDateTime;
    return static_cast<std::int64_t>(intervals.QuadPart / kIntervalsPerSecond) - kSecondsFrom1601To1970;
}

bool LocalCalendarTime(std::int64_t unixSeconds, std::tm& local)
{
    // The 64-bit form on every build: the 32-bit build's time_t, and localtime with it, ends in
    // 2038. The C runtime keeps the result per thread.
    const __time64_t when = unixSeconds;
    const std::tm* const converted = ::_localtime64(&when);
    if (converted == nullptr) {
        return false;
    }
    local = *converted;
    return true;
}
