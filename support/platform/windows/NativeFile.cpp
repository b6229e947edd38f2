#include "support/platform/NativeFile.hpp"

#include <windows.h>

#include <algorithm>
#include <utility>

NativeFile::NativeFile() : m_handle(INVALID_HANDLE_VALUE) {}

NativeFile::~NativeFile()
{
    close();
}

NativeFile::NativeFile(NativeFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, INVALID_HANDLE_VALUE))
{
}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept
{
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, INVALID_HANDLE_VALUE);
    }
    return *this;
}

NativeFile NativeFile::OpenForReading(const boost::filesystem::path& path, bool followLastLink)
{
    // Readers share everything: hashing a file must never stop the game or another tool from
    // using it. A link at the path is opened itself, not followed (FILE_FLAG_OPEN_REPARSE_POINT),
    // and then refused below as no regular file.
    const DWORD link = followLastLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
    NativeFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | link,
                                  nullptr));
    if (!file.isOpen()) {
        return file;
    }
    // The attributes alone: GetFileInformationByHandle would also ask the volume for its serial
    // number, which under Wine is a round trip to another process for every file read.
    FILE_BASIC_INFO info;
    if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &info, sizeof(info)) ||
        (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        (!followLastLink && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
        file.close();
    }
    return file;
}

bool NativeFile::isOpen() const
{
    return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr;
}

void NativeFile::close()
{
    if (isOpen()) {
        ::CloseHandle(m_handle);
    }
    m_handle = INVALID_HANDLE_VALUE;
}

std::int64_t NativeFile::read(void* buffer, std::size_t size)
{
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(m_handle, buffer, wanted, &got, nullptr)) {
        return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return got;
}

std::int64_t NativeFile::write(const void* buffer, std::size_t size)
{
    DWORD written = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WriteFile(m_handle, buffer, wanted, &written, nullptr)) {
        return -1;
    }
    return written;
}

std::int64_t NativeFile::position()
{
    LARGE_INTEGER zero{};
    LARGE_INTEGER now{};
    return ::SetFilePointerEx(m_handle, zero, &now, FILE_CURRENT) ? now.QuadPart : -1;
}

std::int64_t NativeFile::size()
{
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(m_handle, &size) ? size.QuadPart : -1;
}

bool NativeFile::sync()
{
    return ::FlushFileBuffers(m_handle) != 0;
}

void NativeFile::adviseSequential()
{
    // FILE_FLAG_SEQUENTIAL_SCAN, given at the open, is Windows' form of this hint.
}

std::string LastErrorText()
{
    const DWORD error = ::GetLastError();
    char text[256] = {};
    // English words, whatever the player's language: they go to the operators' tools and logs.
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                         MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof(text), nullptr);
    std::string words(text, length);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ')) {
        words.pop_back();
    }
    return words.empty() ? "system error " + std::to_string(error) : words;
}
