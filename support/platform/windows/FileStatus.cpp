#include "support/platform/FileStatus.hpp"

#include <windows.h>

#include <cwchar>

namespace {

// FILETIME counts 100 ns from 1601-01-01 UTC.
constexpr std::int64_t kFileTimeOfUnixEpoch = 116444736000000000LL;

std::int64_t UnixNs(std::int64_t fileTime)
{
    return (fileTime - kFileTimeOfUnixEpoch) * 100;
}

std::int64_t UnixNs(const FILETIME& time)
{
    return UnixNs(static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                            time.dwLowDateTime));
}

// NTFS and ReFS keep a change time and a stable file index; FAT and exFAT keep neither (FAT's
// index is made up from the directory entry and its times are coarse), so their files are always
// read.
bool KeepsChangeTime(HANDLE file)
{
    wchar_t system[MAX_PATH + 1] = {};
    if (!::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, nullptr, system, MAX_PATH + 1)) {
        return false;
    }
    return std::wcscmp(system, L"NTFS") == 0 || std::wcscmp(system, L"ReFS") == 0;
}

bool StatusOf(HANDLE file, FileStatus& status)
{
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO times;
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        !::GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof(times))) {
        return false;
    }
    status.device = info.dwVolumeSerialNumber;
    status.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status.modifiedNs = UnixNs(times.LastWriteTime.QuadPart);
    status.changedNs = UnixNs(times.ChangeTime.QuadPart);
    status.trusted = KeepsChangeTime(file);
    return true;
}

HANDLE OpenForAttributes(const boost::filesystem::path& path, DWORD flags)
{
    return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         flags, nullptr);
}

} // namespace

bool ReadFileStatus(const boost::filesystem::path& path, FileStatus& status)
{
    const HANDLE file = OpenForAttributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool read = StatusOf(file, status);
    ::CloseHandle(file);
    return read;
}

bool ReadFileStatus(NativeFile& file, FileStatus& status)
{
    return StatusOf(file.get(), status);
}

bool ReadDirectoryIdentity(const boost::filesystem::path& directory, std::uint64_t& device,
                           std::uint64_t& inode)
{
    // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS.
    const HANDLE handle = OpenForAttributes(directory, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool read = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    if (read) {
        device = info.dwVolumeSerialNumber;
        inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    return read;
}

std::int64_t NowNs()
{
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return UnixNs(now);
}

bool FreeBytes(const boost::filesystem::path& path, std::uint64_t& bytes)
{
    // The caller's quota, not the volume's: what this process may still write.
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
        return false;
    }
    bytes = available.QuadPart;
    return true;
}
