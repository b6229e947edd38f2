#include "support/FileManager.hpp"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace {

int StatPath(const fs::path& path, struct stat& info)
{
    return ::stat(path.c_str(), &info);
}

bool WriteFully(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

bool FileManager::MakeDirectory(const fs::path& path)
{
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool FileManager::IsFile(const fs::path& path)
{
    struct stat info;
    return StatPath(path, info) == 0 && !S_ISDIR(info.st_mode);
}

bool FileManager::IsDirectory(const fs::path& path)
{
    struct stat info;
    return StatPath(path, info) == 0 && S_ISDIR(info.st_mode);
}

bool FileManager::IsRegularFile(const fs::path& path)
{
    struct stat info;
    return StatPath(path, info) == 0 && S_ISREG(info.st_mode);
}

bool FileManager::IsReadOnly(const fs::path& path)
{
    struct stat info;
    return StatPath(path, info) == 0 && (info.st_mode & 0222) == 0;
}

bool FileManager::RemoveFile(const fs::path& path, bool clearReadOnly)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return false;
    }
    if (!S_ISLNK(info.st_mode) && (info.st_mode & 0222) == 0) {
        if (!clearReadOnly) {
            return false;
        }
        (void)::chmod(path.c_str(), info.st_mode | S_IWUSR);
    }
    return ::unlink(path.c_str()) == 0;
}

bool FileManager::CopyFileTo(const fs::path& destination, const fs::path& source)
{
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::vector<char> buffer(kWritePiece);
    bool ok = true;
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ok = false;
        }
        if (got <= 0 || !(ok = WriteFully(out, buffer.data(), static_cast<size_t>(got)))) {
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0) {
        ok = false;
    }
    if (!ok) {
        // A cut-off copy would pass for the whole file at the next look.
        (void)::unlink(destination.c_str());
    }
    return ok;
}

bool FileManager::RenameFile(const fs::path& source, const fs::path& destination)
{
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing name as well.
    if (::link(source.c_str(), destination.c_str()) != 0) {
        return false;
    }
    (void)::unlink(source.c_str());
    return true;
}

FileManager::FileHandle FileManager::OpenForWrite(const fs::path& path, bool append)
{
    if (IsReadOnly(path)) {
        return nullptr;
    }
    // A link at the path itself is never written through: it could lead anywhere.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? 0 : O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        return nullptr;
    }
    // Only a regular file is written: a FIFO or a device at the path would block or swallow
    // the bytes. O_NONBLOCK only kept the open of a FIFO from waiting for a reader.
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (append) {
        (void)::lseek(fd, 0, SEEK_END);
    }
    return std::make_unique<OpenFile>(NativeFile(fd));
}

FileManager::FileHandle FileManager::CreateNewFile(const fs::path& path, Access access)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          access == Access::OwnerOnly ? 0600 : 0644);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<OpenFile>(NativeFile(fd));
}

void FileManager::WalkDirectory(const fs::path& directory, const std::string& pattern,
                                DirectoryVisitor& visitor)
{
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || ::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) {
            continue;
        }
        bool isDirectory = false;
        if (entry->d_type == DT_DIR) {
            isDirectory = true;
        } else if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            isDirectory = IsDirectory(directory / name);
        }
        if (!visitor.Visit(name, isDirectory)) {
            break;
        }
    }
    ::closedir(dir);
}

bool FileManager::RenameOver(const fs::path& source, const fs::path& destination)
{
    // rename(2) replaces a file, a link and a read-only file alike in one step.
    return ::rename(source.c_str(), destination.c_str()) == 0;
}

bool FileManager::RemoveTree(const fs::path& path)
{
    // remove_all removes a symbolic link inside the tree as the link itself, never what it
    // points to.
    boost::system::error_code ec;
    (void)fs::remove_all(path, ec);
    return !ec && !fs::exists(fs::symlink_status(path, ec));
}

bool FileManager::SyncDirectory(const fs::path& directory)
{
    const fs::path path = directory.empty() ? fs::path(".") : directory;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Some file systems cannot sync a directory and say so; their names are as durable as they get.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    ::close(fd);
    return synced;
}

bool FileManager::SyncFileSystem(const fs::path& path)
{
    const fs::path target = path.empty() ? fs::path(".") : path;
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
}
