#pragma once
// Loaders and writers of the INFO files that drive the pipeline: "test.cfg", "files.cfg",
// "delete_config.txt", "file_delete_record.txt" and "launcher_info.cfg".

#include "update/UpdateContext.hpp"

#include <boost/filesystem/path.hpp>

#include <locale>
#include <map>
#include <string>

// Top-level key -> value of a flat INFO file, in ascending byte order of the keys.
using FlatConfig = std::map<std::string, std::string>;

// True when "test.cfg" exists and names a non-empty starter_cfg_host, left in testHost.
bool ReadTestConfig(UpdateContext& context);

// Throws boost::property_tree::info_parser_error on a syntax error or an unreadable file.
// A key given twice keeps its later value.
FlatConfig ReadFlatConfig(const boost::filesystem::path& path);

// Fills updaterProgram, gameClientPath and fileGroup. False when the file is missing or lacks
// what is required (logged); a missing "updater" section throws ptree_bad_path.
bool ReadLauncherInfo(const boost::filesystem::path& path, UpdateContext& context);

// Replaces "file_delete_record.txt" in the updater directory; throws info_parser_error when it
// cannot be written.
void WriteDeleteRecord(const FlatConfig& record);

// Sets the process-wide locale to the user's default for its lifetime, as the INFO files of the
// version server are read under it. When the user's locale is not valid nothing changes. The C
// library's locale is put back as it was, too.
class ScopedUserLocale {
public:
    ScopedUserLocale();
    ~ScopedUserLocale();
    ScopedUserLocale(const ScopedUserLocale&) = delete;
    ScopedUserLocale& operator=(const ScopedUserLocale&) = delete;

private:
    std::locale m_previous;
    std::string m_previousCLocale;
    bool m_changed = false;
};
