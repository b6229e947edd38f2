#pragma once
// What the digest cache knows a local file by: its identity on the disk, its size and its times.
//
// On POSIX: device, inode, size, modification and change time (st_ctim). On Windows: the volume
// serial number, the file index, the size, the last-write and the change time. The change time
// is what makes a record trustworthy: whoever rewrites a file and puts its modification time
// back does not put the change time back by accident.

#include "support/platform/NativeFile.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>

struct FileStatus {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0; // since 1970-01-01 UTC
    std::int64_t changedNs = 0;
    // False where the file system keeps no change time or no stable identity (FAT and exFAT
    // on Windows): such a status never stands for the file's bytes, it is always read.
    bool trusted = true;

    bool operator==(const FileStatus& other) const;
    bool operator!=(const FileStatus& other) const { return !(*this == other); }
};

// The status of the regular file at path; false for anything else (a link at path included) or
// when it cannot be read.
bool ReadFileStatus(const boost::filesystem::path& path, FileStatus& status);
// The same for a file open for reading (NativeFile::OpenForReading).
bool ReadFileStatus(NativeFile& file, FileStatus& status);
// The same for a file opened at openedAt. Faster on Windows, where what the status needs of the
// volume is then asked once per directory and run instead of once per file.
bool ReadFileStatus(NativeFile& file, const boost::filesystem::path& openedAt, FileStatus& status);
// The device and inode (volume serial and file index) of a directory.
bool ReadDirectoryIdentity(const boost::filesystem::path& directory, std::uint64_t& device,
                           std::uint64_t& inode);
// The bytes an unprivileged writer may still put on the file system that holds path (a
// directory or a file); false when that cannot be asked.
bool FreeBytes(const boost::filesystem::path& path, std::uint64_t& bytes);
// The real-time clock on the scale of the file times, nanoseconds since 1970-01-01 UTC.
std::int64_t NowNs();
