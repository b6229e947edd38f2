/*
 * Makes a link to a directory. On Windows it creates an empty directory and turns it into a
 * mount-point reparse point by writing a hand-built reparse buffer through DeviceIoControl; on any
 * failure after that, the directory is removed again, so no plain directory is left behind.
 * Elsewhere it makes a symbolic link through Boost.
 */
#include "tests/common/DirectoryLink.hpp"

#include <boost/filesystem/operations.hpp>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#endif

namespace fs = boost::filesystem;

#ifdef _WIN32

bool MakeDirectoryLink(const fs::path& link, const fs::path& target)
{
    if (!::CreateDirectoryW(link.c_str(), nullptr)) {
        return false;
    }
    const std::wstring print = fs::absolute(target).make_preferred().wstring();
    const std::wstring substitute = L"\\??\\" + print;
    // REPARSE_DATA_BUFFER's mount-point form: tag, lengths, then both names, each zero-ended.
    std::string buffer(8 + 8 + (substitute.size() + print.size() + 2) * sizeof(wchar_t), '\0');
    // Writes a 16-bit value little-endian, one byte at a time.
    const auto put16 = [&](std::size_t at, std::size_t value) {
        buffer[at] = static_cast<char>(value & 0xFF);
        buffer[at + 1] = static_cast<char>((value >> 8) & 0xFF);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(&buffer[0], &tag, 4);
    // The data length counts everything after the 8-byte header. For a print name of 4 characters,
    // the substitute has 8, the buffer holds 16 + (8 + 4 + 2) * 2 = 44 bytes, and this field is
    // 36.
    put16(4, buffer.size() - 8);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    // The print name starts after the substitute and its terminator; the lengths leave out the
    // terminators.
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(&buffer[16], substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(&buffer[16 + (substitute.size() + 1) * sizeof(wchar_t)], print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    const HANDLE handle = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        (void)::RemoveDirectoryW(link.c_str());
        return false;
    }
    DWORD returned = 0;
    const BOOL made = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &buffer[0],
                                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    ::CloseHandle(handle);
    // The attribute check treats a call that reports success but leaves no reparse point as a
    // failure.
    if (!made || (::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        (void)::RemoveDirectoryW(link.c_str());
        return false;
    }
    return true;
}

#else

// Boost takes the target first and the link second; false on any error.
bool MakeDirectoryLink(const fs::path& link, const fs::path& target)
{
    boost::system::error_code error;
    fs::create_directory_symlink(target, link, error);
    return !error;
}

#endif
