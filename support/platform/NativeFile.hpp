#pragma once
// An open file of the operating system (a descriptor on POSIX, a HANDLE on Windows) that closes
// itself: one owner, moved but never copied. Only the platform layer opens one; the rest of the
// program reads, writes and syncs through these members.

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
using NativeHandle = void*; // HANDLE; INVALID_HANDLE_VALUE when closed
#else
using NativeHandle = int;
#endif

class NativeFile {
public:
    NativeFile();
    explicit NativeFile(NativeHandle handle) : m_handle(handle) {}
    ~NativeFile();
    NativeFile(NativeFile&& other) noexcept;
    NativeFile& operator=(NativeFile&& other) noexcept;
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;

    // A regular file, opened for reading; closed when path names anything else (a directory,
    // a FIFO or device, which would block or never end) or cannot be opened. The open itself
    // never waits for a FIFO's writer. A link (Windows: any reparse point) at path itself is
    // refused unless followLastLink: a link in the game directory is a file to replace, never
    // one to read and report, since it could lead out of the game directory.
    static NativeFile OpenForReading(const boost::filesystem::path& path, bool followLastLink = false);

    bool isOpen() const;
    NativeHandle get() const { return m_handle; }
    void close();

    // Up to size bytes from the current position: the count, 0 at the end, -1 on an error.
    std::int64_t read(void* buffer, std::size_t size);
    // Up to size bytes at the current position: the count written, -1 on an error.
    std::int64_t write(const void* buffer, std::size_t size);
    // The current position, -1 on an error.
    std::int64_t position();
    // The file's size, -1 on an error.
    std::int64_t size();
    // Everything written so far is on the disk when this returns true.
    bool sync();
    // A hint that the file is read once from start to end.
    void adviseSequential();

private:
    NativeHandle m_handle;
};

// The last error of the operating system's file or process calls on this thread, in words
// (strerror of errno; FormatMessage of GetLastError on Windows).
std::string LastErrorText();
