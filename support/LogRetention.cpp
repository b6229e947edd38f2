#include "support/LogRetention.hpp"

#include "support/Log.hpp"

#include <algorithm>

namespace {

constexpr size_t kLogFileNameLength = 19; // "YYYYMMDD_HHMMSS.txt"
const char* const kLogFilePattern = "*.txt";

// Length in the units a Windows file name is counted in (UTF-16 code units), so that a name
// counts the same on every platform: ASCII names, the only ones a log has, are one per byte.
size_t NameLength(const std::string& utf8)
{
    size_t length = 0;
    for (const char c : utf8) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) {
            length += byte >= 0xF0 ? 2 : 1; // four-byte sequences need a surrogate pair
        }
    }
    return length;
}

} // namespace

bool LogFileVisitor::Visit(const std::string& name, bool isDirectory)
{
    if (!isDirectory && NameLength(name) == kLogFileNameLength) {
        m_names.push_back(name);
    }
    return true;
}

void PruneLogFiles()
{
    FileManager& files = FileManager::GetInstance();
    LogFileVisitor visitor;
    files.WalkDirectory(kLogDirectory, kLogFilePattern, visitor);

    std::vector<std::string> names = visitor.names();
    if (names.size() <= kLogFilesKept) {
        return;
    }
    // Log names are the start time in fixed-width digits: byte order is age order.
    std::sort(names.begin(), names.end());
    const size_t excess = names.size() - kLogFilesKept;
    for (size_t i = 0; i < excess; ++i) {
        (void)files.RemoveFile(std::string(kLogDirectory) + "/" + names[i], false);
    }
}
