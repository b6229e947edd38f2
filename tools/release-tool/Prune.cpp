// prune: frees the download tree of a release directory from files no recent release names.

#include "tools/release-tool/Command.hpp"
#include "tools/release-tool/ReleaseHistory.hpp"

#include "support/ChunkMap.hpp"
#include "support/Defaults.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t kDefaultKeep = 2;

void PruneError(const std::string& message)
{
    ReportError("prune: " + message);
}

bool ParseKeep(const std::string& text, std::size_t& keep)
{
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    keep = std::stoul(text);
    return keep >= 1;
}

// Folders of the download tree left empty by the removals; the tree's own "files" stays.
void RemoveEmptyFolders(const fs::path& filesRoot)
{
    boost::system::error_code failed;
    for (fs::directory_iterator it(filesRoot, failed), end; !failed && it != end; it.increment(failed)) {
        if (fs::is_directory(it->symlink_status(failed)) && fs::is_empty(it->path(), failed)) {
            fs::remove(it->path(), failed);
        }
    }
}

} // namespace

int RunPrune(const std::vector<std::string>& arguments)
{
    std::vector<std::string> positional;
    std::size_t keep = kDefaultKeep;
    bool dryRun = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--keep") {
            if (i + 1 >= arguments.size() || !ParseKeep(arguments[i + 1], keep)) {
                PruneError("--keep needs a number of releases, 1 or more");
                return kExitUsage;
            }
            ++i;
        } else if (arguments[i] == "--dry-run") {
            dryRun = true;
        } else if (arguments[i].compare(0, 2, "--") == 0) {
            PruneError("unknown option " + arguments[i] + " (see release-tool prune --help)");
            return kExitUsage;
        } else {
            positional.push_back(arguments[i]);
        }
    }
    if (positional.size() != 1) {
        return ReportUsage("prune");
    }
    const fs::path release = positional[0];
    const fs::path current = release / "version" / kLauncherInfoFileName;
    const fs::path filesRoot = release / "http" / "files";
    boost::system::error_code failed;
    if (!fs::is_regular_file(current, failed)) {
        PruneError(release.string() + " is not a release directory: " + current.string() + " is missing");
        return kExitUsage;
    }

    // Whatever the history says, the current manifest's files stay: players fetch them now.
    std::set<std::string> named;
    std::string error;
    const std::vector<fs::path> releases = NewestReleases(release, keep);
    if (!AddManifestPaths(current, named, error)) {
        PruneError(error);
        return kExitFailed;
    }
    for (const fs::path& manifest : releases) {
        if (!AddManifestPaths(manifest, named, error)) {
            PruneError(error);
            return kExitFailed;
        }
    }

    std::vector<fs::path> stale;
    for (fs::recursive_directory_iterator it(filesRoot, failed), end; !failed && it != end;
         it.increment(failed)) {
        if (fs::is_directory(it->symlink_status(failed))) {
            continue;
        }
        const std::string path = it->path().lexically_relative(release / "http").generic_string();
        // A chunk map stays exactly as long as the file it describes.
        const std::string suffix = kChunkMapSuffix;
        const bool isMap = path.size() > suffix.size() &&
                           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
        const std::string described = isMap ? path.substr(0, path.size() - suffix.size()) : path;
        if (named.count(described) == 0) {
            stale.push_back(it->path());
        }
    }
    if (failed && failed != boost::system::errc::no_such_file_or_directory) {
        PruneError("cannot list " + filesRoot.string() + ": " + failed.message());
        return kExitFailed;
    }

    std::uintmax_t freedBytes = 0;
    int result = kExitOk;
    for (const fs::path& path : stale) {
        const std::uintmax_t size =
            fs::is_regular_file(fs::symlink_status(path, failed)) ? fs::file_size(path, failed) : 0;
        if (!dryRun && !fs::remove(path, failed)) {
            PruneError("cannot remove " + path.string() + ": " + failed.message());
            result = kExitFailed;
            continue;
        }
        freedBytes += size;
        std::cout << (dryRun ? "would free " : "freed ")
                  << path.lexically_relative(release / "http").generic_string() << "  " << size << " bytes\n";
    }
    if (!dryRun) {
        RemoveEmptyFolders(filesRoot);
    }
    std::cout << (dryRun ? "dry run: would free " : "freed ") << stale.size() << " file(s), " << freedBytes
              << " bytes; kept " << named.size() << " file(s) named by the current release and the "
              << releases.size() << " newest of " << ReleaseCount(release) << " published release(s)"
              << std::endl;
    return result;
}
