/*
 * Reads the device, inode, size and nanosecond modify and change times of a regular file, either
 * by path or from an open descriptor, and fills a FileStatus with them. It also reads a
 * directory's identity, the wall-clock time and a filesystem's free space. Each reader returns
 * false on failure and then leaves its outputs as they were.
 */
#include "support/platform/FileStatus.hpp"

#include <ctime>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

std::int64_t Nanoseconds(const struct timespec& time)
{
    // A signed 64-bit count of nanoseconds spans about 292 years either side of the epoch; for
    // example, 2 s and 5 ns gives 2000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStatus StatusOf(const struct stat& info)
{
    FileStatus status;
    status.device = static_cast<std::uint64_t>(info.st_dev);
    status.inode = static_cast<std::uint64_t>(info.st_ino);
    status.size = static_cast<std::uint64_t>(info.st_size);
    status.modifiedNs = Nanoseconds(info.st_mtim);
    status.changedNs = Nanoseconds(info.st_ctim);
    return status;
}

} // namespace

bool ReadFileStatus(const boost::filesystem::path& path, FileStatus& status)
{
    // lstat: a symbolic link at the place is no regular file, wherever it leads.
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    status = StatusOf(info);
    return true;
}

bool ReadFileStatus(NativeFile& file, FileStatus& status)
{
    struct stat info;
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    status = StatusOf(info);
    return true;
}

// The path is not used here: the descriptor already names the file that was opened.
bool ReadFileStatus(NativeFile& file, const boost::filesystem::path&, FileStatus& status)
{
    return ReadFileStatus(file, status);
}

bool ReadDirectoryIdentity(const boost::filesystem::path& directory, std::uint64_t& device, std::uint64_t& inode)
{
    struct stat info;
    // Plain stat follows a link here, unlike the lstat used for files, so a linked directory
    // reports its target's identity.
    if (::stat(directory.c_str(), &info) != 0) {
        return false;
    }
    device = static_cast<std::uint64_t>(info.st_dev);
    inode = static_cast<std::uint64_t>(info.st_ino);
    return true;
}

std::int64_t NowNs()
{
    struct timespec now;
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

bool FreeBytes(const boost::filesystem::path& path, std::uint64_t& bytes)
{
    struct statvfs info;
    if (::statvfs(path.c_str(), &info) != 0) {
        return false;
    }
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize; for example,
    // 1000 blocks of 4096 bytes gives 4096000.
    bytes = static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
    return true;
}
