#include "support/FileManager.hpp"

#include "support/Alert.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <vector>

namespace fs = boost::filesystem;

int64_t FileManager::OpenFile::writeSome(const char* data, size_t size)
{
    return m_file.write(data, size);
}

FileManager& FileManager::GetInstance()
{
    static FileManager* instance = new FileManager; // lives as long as the process
    return *instance;
}

void FileManager::CreateDir(const fs::path& path)
{
    (void)MakeDirectory(path);
}

bool FileManager::CreateDirectories(fs::path path)
{
    if (path.empty()) {
        return true;
    }
    std::vector<std::string> levels;
    const std::string generic = path.generic_string();
    boost::algorithm::split(levels, generic, boost::algorithm::is_any_of("/"),
                            boost::algorithm::token_compress_on);

    // Only the level ".." itself climbs; "..maps" is an ordinary name, as the package writer
    // and the names' one confinement rule see it.
    const std::string& first = levels.front();
    if (first == "..") {
        ShowErrorAlert("错误", "目前不支持该操作");
        return false;
    }

    // An absolute path starts at the root or at a drive; a bare drive is no directory to make.
    std::string prefix;
    size_t index = 0;
    if (first.empty() && levels.size() > 1) {
        prefix = "/";
        index = 1;
    } else if (first.size() >= 2 && first[1] == ':') {
        if (levels.size() == 1) {
            return false;
        }
        prefix = first + "/";
        index = 1;
    }
    for (; index < levels.size(); ++index) {
        if (levels[index].empty()) {
            continue; // the empty level after a trailing "/"
        }
        prefix += levels[index];
        if (!MakeDirectory(fs::path(prefix))) {
            break;
        }
        prefix += "/";
    }
    return IsDirectory(path);
}

bool FileManager::ReplaceSmallFile(const fs::path& path, const std::string& bytes)
{
    FileManager& files = GetInstance();
    const fs::path temporary = path.string() + ".tmp";
    FileHandle file = files.OpenForWrite(temporary, false);
    const bool written = file && files.WriteAll(*file, bytes.data(), static_cast<int64_t>(bytes.size())) &&
                         files.SyncFile(*file);
    files.CloseFile(file);
    if (written && files.RenameOver(temporary, path)) {
        return true;
    }
    (void)files.RemoveFile(temporary, true);
    return false;
}

bool FileManager::ReadSmallFile(const fs::path& path, std::uintmax_t limit, std::string& bytes)
{
    NativeFile file = NativeFile::OpenForReading(path, true);
    const int64_t size = file.isOpen() ? file.size() : -1;
    if (size < 0 || static_cast<std::uintmax_t>(size) > limit) {
        return false;
    }
    bytes.clear();
    // One byte more than the limit is asked for: a file that grew after its size was taken is
    // refused too.
    std::vector<char> buffer(65536);
    for (;;) {
        const int64_t got = file.read(buffer.data(), buffer.size());
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        bytes.append(buffer.data(), static_cast<size_t>(got));
        if (bytes.size() > limit) {
            return false;
        }
    }
}

int64_t FileManager::TellPosition(OpenFile& file)
{
    return file.file().position();
}

bool FileManager::WriteAll(OpenFile& file, const void* buffer, int64_t count)
{
    const char* data = static_cast<const char*>(buffer);
    while (count > 0) {
        const size_t piece =
            count < static_cast<int64_t>(kWritePiece) ? static_cast<size_t>(count) : kWritePiece;
        if (file.writeSome(data, piece) != static_cast<int64_t>(piece)) {
            return false;
        }
        data += piece;
        count -= static_cast<int64_t>(piece);
    }
    return true;
}

void FileManager::CloseFile(FileHandle& file)
{
    file.reset();
}

bool FileManager::SyncFile(OpenFile& file)
{
    return file.file().sync();
}
