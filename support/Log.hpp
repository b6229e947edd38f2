#pragma once
// The run log: one file per run in "Log" below the current directory, named by the local time
// of its first entry (YYYYMMDD_HHMMSS.txt, 19 characters).
//
// An entry is one to three narrow (GBK) parts joined by single spaces and ended by CR LF, the
// bytes a Windows launcher writes, and is flushed at once. A log that cannot be opened drops
// every entry silently; logging never fails a caller.

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

inline const char* const kLogDirectory = "Log";
inline const char* const kLogLineEnd = "\r\n";

// The process-wide log stream, created with its file on the first call. An entry written
// directly must follow the entry format, end with kLogLineEnd, and be flushed.
std::ostream& GetLogStream();

void LogLine(const std::string& text);
void LogLine(const std::string& first, const std::string& second);
void LogLine(const std::string& first, const std::string& second, const std::string& third);

// Seconds since 1970-01-01 UTC, now. 64 bits on every build: the 32-bit Windows build's time_t
// ends in January 2038, and with it the order of the log names.
std::int64_t CurrentUnixSeconds();

// The local calendar time of a moment given in seconds since 1970-01-01 UTC; false when the
// system cannot convert it.
bool LocalCalendarTime(std::int64_t unixSeconds, std::tm& local);

// The local time as "YYYYMMDD_HHMMSS", zero-padded: the name of a log file and the stamp of a
// carried-out deletion order, so that byte order is time order. Throws
// std::runtime_error("could not convert calendar time to local time") when localtime fails.
std::string LocalTimeStamp(std::int64_t unixSeconds);

// The file name of a log started at the given moment: "YYYYMMDD_HHMMSS.txt".
std::string LogFileNameFor(std::int64_t unixSeconds);

// Forgets the current log so that the next entry starts a new file in the current directory.
// For tests, which run many "launches" in one process.
void RestartLog();
