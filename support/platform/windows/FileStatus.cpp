#include "support/platform/FileStatus.hpp"

#include <boost/filesystem/operations.hpp>

#include <windows.h>
#include <winternl.h>

#include <cwchar>
#include <map>
#include <mutex>
#include <string>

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

// What the digest cache needs of a file's volume.
struct VolumeFacts {
    std::uint64_t serial = 0;
    // NTFS and ReFS keep a change time and a stable file index; FAT and exFAT keep neither (FAT's
    // index is made up from the directory entry and its times are coarse), so their files are
    // always read.
    bool keepsChangeTime = false;
};

bool AskVolume(HANDLE file, VolumeFacts& facts)
{
    DWORD serial = 0;
    wchar_t system[MAX_PATH + 1] = {};
    if (::GetVolumeInformationByHandleW(file, nullptr, 0, &serial, nullptr, nullptr, system, MAX_PATH + 1)) {
        facts.serial = serial;
        facts.keepsChangeTime = std::wcscmp(system, L"NTFS") == 0 || std::wcscmp(system, L"ReFS") == 0;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file, &info)) {
        return false;
    }
    facts.serial = info.dwVolumeSerialNumber;
    facts.keepsChangeTime = false;
    return true;
}

// The volume facts of each directory whose files were looked at, asked once per run: a directory
// does not change volumes, while under Wine every question about a volume is a round trip to its
// mount manager in another process, which a no-op run would otherwise pay per file.
class VolumesByDirectory {
public:
    bool facts(HANDLE file, const boost::filesystem::path& openedAt, VolumeFacts& facts)
    {
        boost::system::error_code error;
        const boost::filesystem::path directory = boost::filesystem::absolute(openedAt, error).parent_path();
        if (error || directory.empty()) {
            return AskVolume(file, facts);
        }
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            const auto found = m_known.find(directory.native());
            if (found != m_known.end()) {
                facts = found->second;
                return true;
            }
        }
        if (!AskVolume(file, facts)) {
            return false;
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_known.emplace(directory.native(), facts);
        return true;
    }

private:
    std::mutex m_mutex;
    std::map<std::wstring, VolumeFacts> m_known;
};

// Never destroyed: a thread may still ask while the process ends.
VolumesByDirectory& Volumes()
{
    static VolumesByDirectory* const volumes = new VolumesByDirectory;
    return *volumes;
}

// The file's own facts come from the file system alone (under Wine an fstat); the volume's from
// the cache when the place it was opened at is known.
bool StatusOf(HANDLE file, const boost::filesystem::path* openedAt, FileStatus& status)
{
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    FILE_INTERNAL_INFORMATION internal;
    IO_STATUS_BLOCK io;
    if (::GetFileType(file) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic)) ||
        (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        !::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof(standard)) ||
        ::NtQueryInformationFile(file, &io, &internal, sizeof(internal), FileInternalInformation) < 0) {
        return false;
    }
    VolumeFacts volume;
    if (!(openedAt != nullptr ? Volumes().facts(file, *openedAt, volume) : AskVolume(file, volume))) {
        return false;
    }
    status.device = volume.serial;
    status.inode = static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
    status.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    status.modifiedNs = UnixNs(basic.LastWriteTime.QuadPart);
    status.changedNs = UnixNs(basic.ChangeTime.QuadPart);
    status.trusted = volume.keepsChangeTime;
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
    const bool read = StatusOf(file, &path, status);
    ::CloseHandle(file);
    return read;
}

bool ReadFileStatus(NativeFile& file, FileStatus& status)
{
    return StatusOf(file.get(), nullptr, status);
}

bool ReadFileStatus(NativeFile& file, const boost::filesystem::path& openedAt, FileStatus& status)
{
    return StatusOf(file.get(), &openedAt, status);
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
