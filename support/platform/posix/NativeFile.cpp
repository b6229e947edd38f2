/*
 * Wraps one POSIX file descriptor, where -1 means closed. A move hands the descriptor over and
 * leaves the source at -1, and the destructor closes whatever is still held. OpenForReading hands
 * back a closed object for anything that fails to open or is not a regular file. read and write
 * retry when a signal interrupts them and return the raw result, so -1 leaves errno for
 * LastErrorText.
 */
#include "support/platform/NativeFile.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

NativeFile::NativeFile() : m_handle(-1) {}

NativeFile::~NativeFile()
{
    close();
}

// Setting the source to -1 keeps its destructor from closing the descriptor that now belongs here.
NativeFile::NativeFile(NativeFile&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept
{
    // Without this check, a self-move would close the handle and then take back the -1.
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

NativeFile NativeFile::OpenForReading(const boost::filesystem::path& path, bool followLastLink)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; a regular file ignores it.
    NativeFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLastLink ? 0 : O_NOFOLLOW)));
    struct stat info;
    // A directory, device or FIFO that did open is closed again, so callers see isOpen() false.
    if (file.isOpen() && (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
        file.close();
    }
    return file;
}

bool NativeFile::isOpen() const
{
    return m_handle >= 0;
}

void NativeFile::close()
{
    if (m_handle >= 0) {
        ::close(m_handle);
        // Resetting the handle makes a second close, such as the destructor after an explicit
        // close, do nothing rather than close a reused number.
        m_handle = -1;
    }
}

std::int64_t NativeFile::read(void* buffer, std::size_t size)
{
    ssize_t got;
    do {
        // May return fewer bytes than asked for, and 0 at end of file.
        got = ::read(m_handle, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

std::int64_t NativeFile::write(const void* buffer, std::size_t size)
{
    ssize_t written;
    do {
        written = ::write(m_handle, buffer, size);
    } while (written < 0 && errno == EINTR);
    return written;
}

std::int64_t NativeFile::position()
{
    return ::lseek(m_handle, 0, SEEK_CUR);
}

std::int64_t NativeFile::size()
{
    struct stat info;
    return ::fstat(m_handle, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

bool NativeFile::sync()
{
    return ::fsync(m_handle) == 0;
}

void NativeFile::adviseSequential()
{
    (void)::posix_fadvise(m_handle, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::string LastErrorText()
{
    // This must run before any other call overwrites errno.
    return std::strerror(errno);
}
