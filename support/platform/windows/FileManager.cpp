#include "support/FileManager.hpp"

#include <boost/filesystem/operations.hpp>

#include <windows.h>

#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

DWORD Attributes(const fs::path& path)
{
    return ::GetFileAttributesW(path.c_str());
}

constexpr DWORD kInTheWay = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The "\\?\" form of an absolute path lifts the 260-character limit of the file calls; a path
// in that form is taken literally, so it must use "\" only.
std::wstring LongForm(const fs::path& path)
{
    std::wstring text = fs::absolute(path).make_preferred().native();
    if (text.rfind(L"\\\\", 0) == 0) {
        return text.rfind(L"\\\\?\\", 0) == 0 ? text : L"\\\\?\\UNC\\" + text.substr(2);
    }
    return L"\\\\?\\" + text;
}

// Removes one entry of a tree being deleted. A link or junction (a reparse point) is removed
// itself: a directory link with RemoveDirectoryW, which never touches what it points to.
bool RemoveEntry(const std::wstring& path, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        (void)::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return ::RemoveDirectoryW(path.c_str()) != 0;
    }
    return ::DeleteFileW(path.c_str()) != 0;
}

bool RemoveTreeAt(const std::wstring& directory, int depth)
{
    // Deeper than any game's tree: a loop could only come from links, which are never followed.
    if (depth > 256) {
        return false;
    }
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &entry,
                                           FindExSearchNameMatch, nullptr, 0);
    bool removedAll = true;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring path = directory + L"\\" + name;
            const bool descend = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                 (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            if (descend && !RemoveTreeAt(path, depth + 1)) {
                removedAll = false;
            } else if (!descend && !RemoveEntry(path, entry.dwFileAttributes)) {
                removedAll = false;
            }
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
    const DWORD attributes = ::GetFileAttributesW(directory.c_str());
    return RemoveEntry(directory, attributes) && removedAll;
}

// The rights of a private file: its creator alone may open it, and owns it. The DACL is protected
// so that none of the folder's inheritable entries (Users, Administrators...) is merged into it.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity()
    {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        DWORD size = 0;
        (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        m_user.resize(size);
        const bool known = size > 0 && ::GetTokenInformation(token, TokenUser, m_user.data(), size, &size);
        ::CloseHandle(token);
        if (!known) {
            return;
        }
        const PSID user = reinterpret_cast<const TOKEN_USER*>(m_user.data())->User.Sid;
        const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(user);
        m_acl.resize(aclSize);
        ACL* const acl = reinterpret_cast<ACL*>(m_acl.data());
        m_ready = ::InitializeAcl(acl, aclSize, ACL_REVISION) &&
                  ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) &&
                  ::InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                  ::SetSecurityDescriptorOwner(&m_descriptor, user, FALSE) &&
                  ::SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE) &&
                  ::SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        m_attributes.nLength = sizeof(m_attributes);
        m_attributes.lpSecurityDescriptor = &m_descriptor;
        m_attributes.bInheritHandle = FALSE;
    }
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    // Null when the rights could not be put together: the caller then creates nothing.
    SECURITY_ATTRIBUTES* attributes() { return m_ready ? &m_attributes : nullptr; }

private:
    std::vector<BYTE> m_user; // TOKEN_USER and the SID it points into
    std::vector<BYTE> m_acl;
    SECURITY_DESCRIPTOR m_descriptor{};
    SECURITY_ATTRIBUTES m_attributes{};
    bool m_ready = false;
};

} // namespace

bool FileManager::MakeDirectory(const fs::path& path)
{
    return ::CreateDirectoryW(path.c_str(), nullptr) != 0 || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

bool FileManager::IsFile(const fs::path& path)
{
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool FileManager::IsDirectory(const fs::path& path)
{
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FileManager::IsRegularFile(const fs::path& path)
{
    return NativeFile::OpenForReading(path).isOpen();
}

bool FileManager::IsReadOnly(const fs::path& path)
{
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool FileManager::RemoveFile(const fs::path& path, bool clearReadOnly)
{
    const DWORD attributes = Attributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // Only a link to a directory is a "file" to remove here: the link goes, its target stays.
        return link && ::RemoveDirectoryW(path.c_str()) != 0;
    }
    if ((attributes & kInTheWay) != 0) {
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 && !clearReadOnly) {
            return false;
        }
        (void)::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    return ::DeleteFileW(path.c_str()) != 0;
}

bool FileManager::CopyFileTo(const fs::path& destination, const fs::path& source)
{
    return ::CopyFileW(source.c_str(), destination.c_str(), TRUE) != 0;
}

bool FileManager::RenameFile(const fs::path& source, const fs::path& destination)
{
    return ::MoveFileW(source.c_str(), destination.c_str()) != 0;
}

bool FileManager::RenameOver(const fs::path& source, const fs::path& destination)
{
    // A read-only, hidden or system file there would refuse to be replaced on every try; a
    // directory there is never replaced.
    const DWORD attributes = Attributes(destination);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (attributes & kInTheWay) != 0) {
        (void)::SetFileAttributesW(destination.c_str(), attributes & ~kInTheWay);
    }
    return ::MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool FileManager::RemoveTree(const fs::path& path)
{
    // Not SHFileOperationW: the shell follows junctions inside the tree, shows its own dialogs
    // (which would hold the worker) and stops at 260 characters.
    const std::wstring root = LongForm(path);
    const DWORD attributes = ::GetFileAttributesW(root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return RemoveEntry(root, attributes);
    }
    return RemoveTreeAt(root, 0);
}

FileManager::FileHandle FileManager::OpenForWrite(const fs::path& path, bool append)
{
    const DWORD attributes = Attributes(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // A link at the path itself is never written through: it could lead anywhere.
        if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
            return nullptr;
        }
        // CREATE_ALWAYS with normal attributes fails on a hidden or system file, on every pass.
        if ((attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
            (void)::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        }
    }
    NativeFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.isOpen()) {
        return nullptr;
    }
    // Only a file on a disk is written: a device or pipe at the path would swallow the bytes.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return nullptr;
    }
    if (append) {
        LARGE_INTEGER zero{};
        (void)::SetFilePointerEx(file.get(), zero, nullptr, FILE_END);
    }
    return std::make_unique<OpenFile>(std::move(file));
}

FileManager::FileHandle FileManager::CreateNewFile(const fs::path& path, Access access)
{
    OwnerOnlySecurity ownerOnly;
    SECURITY_ATTRIBUTES* security = nullptr;
    if (access == Access::OwnerOnly) {
        security = ownerOnly.attributes();
        // Never a private key readable by others because its rights could not be set.
        if (security == nullptr) {
            return nullptr;
        }
    }
    // CREATE_NEW fails on anything at path, a link included; the reparse flag keeps a link that
    // appears meanwhile from being followed.
    NativeFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.isOpen()) {
        return nullptr;
    }
    return std::make_unique<OpenFile>(std::move(file));
}

void FileManager::WalkDirectory(const fs::path& directory, const std::string& pattern, DirectoryVisitor& visitor)
{
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileExW((directory / fs::path(pattern)).c_str(), FindExInfoBasic, &entry,
                                           FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const fs::path name(entry.cFileName);
        if (name == "." || name == "..") {
            continue;
        }
        // The name in the path type's narrow form (UTF-8), as the visitor joins it back.
        if (!visitor.Visit(name.string(), (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
            break;
        }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
}

bool FileManager::SyncDirectory(const fs::path&)
{
    // NTFS journals its directory entries, and RenameOver moves with MOVEFILE_WRITE_THROUGH:
    // Windows has no sync of a directory to add.
    return true;
}

bool FileManager::SyncFileSystem(const fs::path& path)
{
    // The volume's buffers, flushed through a handle on the volume ("\\.\C:"), which needs
    // the administrator's rights the launcher asks for. Without them each file's own flush is
    // all there is, and the rename that follows is written through.
    const std::wstring full = fs::absolute(path.empty() ? fs::path(".") : path).make_preferred().native();
    wchar_t volume[MAX_PATH] = {};
    if (!::GetVolumePathNameW(full.c_str(), volume, MAX_PATH)) {
        return false;
    }
    std::wstring device = volume;
    if (!device.empty() && device.back() == L'\\') {
        device.pop_back();
    }
    if (device.size() != 2 || device[1] != L':') {
        return true; // a mounted folder or share: nothing to open as a volume
    }
    const HANDLE handle = ::CreateFileW((L"\\\\.\\" + device).c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return true;
    }
    const bool flushed = ::FlushFileBuffers(handle) != 0;
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    // A volume whose driver flushes nothing as a whole (ERROR_INVALID_FUNCTION: some virtual
    // and network drives, Wine's) is where each file's own flush is all there is too.
    return flushed || error == ERROR_INVALID_FUNCTION;
}
