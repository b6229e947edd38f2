#pragma once
// Keeps the ten newest run logs in "Log" and deletes the older ones.

#include "support/FileManager.hpp"

#include <string>
#include <vector>

// Collects the names of plain entries exactly as long as a log file name (19 characters).
class LogFileVisitor : public FileManager::DirectoryVisitor {
public:
    bool Visit(const std::string& name, bool isDirectory) override;
    const std::vector<std::string>& names() const { return m_names; }

private:
    std::vector<std::string> m_names;
};

inline constexpr size_t kLogFilesKept = 10;

void PruneLogFiles();
