/*
 * POSIX wrappers that read the current Unix time and convert seconds to local calendar time.
 */
#include "support/Log.hpp"

#include <time.h>

std::int64_t CurrentUnixSeconds()
{
    return static_cast<std::int64_t>(::time(nullptr));
}

bool LocalCalendarTime(std::int64_t unixSeconds, std::tm& local)
{
    const time_t when = static_cast<time_t>(unixSeconds);
    return ::localtime_r(&when, &local) != nullptr;
}
