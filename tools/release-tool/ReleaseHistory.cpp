#include "tools/release-tool/ReleaseHistory.hpp"
#include "tools/release-tool/InfoFile.hpp"

#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/Limits.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <iomanip>
#include <iterator>
#include <sstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

constexpr const char* kHistoryExtension = ".cfg";
constexpr int kNumberWidth = 6;

// The numbered manifests of the history, oldest first. Anything else in the folder is ignored.
std::vector<fs::path> HistoryEntries(const fs::path& outDir)
{
    std::vector<fs::path> entries;
    boost::system::error_code failed;
    for (fs::directory_iterator it(outDir / kHistoryDir, failed), end; !failed && it != end;
         it.increment(failed)) {
        const std::string stem = it->path().stem().string();
        if (it->path().extension() == kHistoryExtension && stem.size() == kNumberWidth &&
            stem.find_first_not_of("0123456789") == std::string::npos &&
            fs::is_regular_file(it->symlink_status(failed))) {
            entries.push_back(it->path());
        }
    }
    // Equal widths: name order is number order.
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool ReadWhole(const fs::path& path, std::string& content)
{
    return FileManager::ReadSmallFile(path, kInfoFileLimit, content);
}

} // namespace

bool RecordRelease(const fs::path& outDir, const fs::path& manifest, std::string& error)
{
    std::string content;
    if (!ReadWhole(manifest, content)) {
        error = "cannot read " + manifest.string();
        return false;
    }
    const std::vector<fs::path> entries = HistoryEntries(outDir);
    std::string newest;
    if (!entries.empty() && ReadWhole(entries.back(), newest) && newest == content) {
        return true;
    }
    const unsigned long number = entries.empty() ? 1 : std::stoul(entries.back().stem().string()) + 1;
    std::ostringstream name;
    name << std::setw(kNumberWidth) << std::setfill('0') << number << kHistoryExtension;
    const fs::path folder = outDir / kHistoryDir;
    const fs::path target = folder / name.str();
    const fs::path partial = target.string() + ".partial";
    boost::system::error_code failed;
    fs::create_directories(folder, failed);
    if (!failed) {
        fs::copy_file(manifest, partial, fs::copy_options::overwrite_existing, failed);
    }
    if (!failed) {
        fs::rename(partial, target, failed);
    }
    if (failed) {
        error = "cannot record the release in " + folder.string() + ": " + failed.message();
        return false;
    }
    return true;
}

std::vector<fs::path> NewestReleases(const fs::path& outDir, std::size_t count)
{
    std::vector<fs::path> entries = HistoryEntries(outDir);
    std::reverse(entries.begin(), entries.end());
    entries.resize(std::min(count, entries.size()));
    return entries;
}

std::size_t ReleaseCount(const fs::path& outDir)
{
    return HistoryEntries(outDir).size();
}

bool AddManifestPaths(const fs::path& manifest, std::set<std::string>& paths, std::string& error)
{
    pt::ptree tree;
    try {
        ReadInfoFile(manifest, tree);
        const pt::ptree& list = tree.get_child(kKeyUpdater).get_child(kKeyFileList);
        for (const auto& [key, file] : list) {
            if (key == "file") {
                paths.insert(file.get<std::string>(kKeyPath));
            }
        }
    } catch (const pt::ptree_error& failure) {
        error = "cannot read the manifest " + manifest.string() + ": " + failure.what();
        return false;
    }
    return true;
}
