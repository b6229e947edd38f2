/*
 * Writes the run log through one file stream held in a function-local static and opened on first
 * use. Every entry point takes the same mutex before touching that stream. The first entry after
 * start or after RestartLog names the file by the current local time, creates the log directory
 * and truncates any file of that name.
 */
#include "support/Log.hpp"

#include "support/Defaults.hpp"
#include "support/FileManager.hpp"

#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

// Entries come from the worker thread; the lock only keeps tests with servers in the same
// process from interleaving bytes.
std::mutex& LogMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<std::ofstream>& LogHolder()
{
    static std::unique_ptr<std::ofstream> holder;
    return holder;
}

std::ostream& StreamLocked()
{
    std::unique_ptr<std::ofstream>& holder = LogHolder();
    if (!holder) {
        // Two logs started within the same second get the same name, and the truncating open below
        // then replaces the earlier one.
        const std::string name = LogFileNameFor(CurrentUnixSeconds());
        FileManager::GetInstance().CreateDir(kLogDirectory);
        // Binary mode: the CR LF line ends are written explicitly, so every platform writes
        // the same bytes.
        holder = std::make_unique<std::ofstream>(std::string(kLogDirectory) + "/" + name,
                                                 std::ios::out | std::ios::trunc | std::ios::binary);
    }
    return *holder;
}

} // namespace

std::string LocalTimeStamp(std::int64_t unixSeconds)
{
    std::tm local{};
    if (!LocalCalendarTime(unixSeconds, local)) {
        throw std::runtime_error("could not convert calendar time to local time");
    }
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from zero, hence the offsets; the fixed widths keep
    // every stamp 15 characters while the year has four digits.
    std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

std::string LogFileNameFor(std::int64_t unixSeconds)
{
    return LocalTimeStamp(unixSeconds) + ".txt";
}

std::ostream& GetLogStream()
{
    std::lock_guard<std::mutex> lock(LogMutex());
    return StreamLocked();
}

void LogLine(const std::string& text)
{
    std::lock_guard<std::mutex> lock(LogMutex());
    StreamLocked() << text << kLogLineEnd << std::flush;
}

void LogLine(const std::string& first, const std::string& second)
{
    std::lock_guard<std::mutex> lock(LogMutex());
    StreamLocked() << first << kLogSeparator << second << kLogLineEnd << std::flush;
}

void LogLine(const std::string& first, const std::string& second, const std::string& third)
{
    std::lock_guard<std::mutex> lock(LogMutex());
    StreamLocked() << first << kLogSeparator << second << kLogSeparator << third << kLogLineEnd
                   << std::flush;
}

void RestartLog()
{
    std::lock_guard<std::mutex> lock(LogMutex());
    // Destroying the stream closes the file, so the next StreamLocked call opens a new one named
    // by that call's time.
    LogHolder().reset();
}
