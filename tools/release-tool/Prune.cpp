// prune: frees a release directory from the download files and the version files of releases
// that neither a channel serves nor are among the newest.

#include "tools/release-tool/Command.hpp"
#include "tools/release-tool/ReleaseHistory.hpp"

#include "tools/common/ReleaseStore.hpp"

#include "support/ChunkMap.hpp"
#include "support/Defaults.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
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
    const fs::path filesRoot = release / "http" / "files";
    boost::system::error_code failed;

    // What players are fetching now: the current release of every channel, and live's as
    // version/ serves it. A channel whose state cannot be read stops the prune, as its release
    // is unknown.
    std::set<std::string> named;
    std::set<std::uint64_t> keptReleases;
    std::string error;
    std::vector<fs::path> manifests;
    const std::vector<std::string> channels = ChannelNames(release);
    for (const std::string& channel : channels) {
        CurrentRelease current;
        const ChannelLookup lookup = FindCurrentRelease(release, channel, current, error);
        if (lookup == ChannelLookup::Broken) {
            PruneError(error + "; nothing is freed");
            return kExitFailed;
        }
        if (lookup == ChannelLookup::Found) {
            manifests.push_back(current.folder / kLauncherInfoFileName);
            keptReleases.insert(current.number);
        }
    }
    if (fs::is_regular_file(release / kVersionDir / kLauncherInfoFileName, failed)) {
        manifests.push_back(release / kVersionDir / kLauncherInfoFileName);
    }
    // And the newest releases, of any channel: players whose launcher started before the last
    // publishes still fetch their files.
    const std::vector<std::uint64_t> numbers = ListReleases(release);
    const std::size_t newest = std::min(keep, numbers.size());
    for (std::size_t i = numbers.size() - newest; i < numbers.size(); ++i) {
        manifests.push_back(ReleaseManifest(release, numbers[i]));
        keptReleases.insert(numbers[i]);
    }
    if (manifests.empty()) {
        PruneError(release.string() + " is not a release directory: it holds no release of any channel");
        return kExitUsage;
    }
    for (const fs::path& manifest : manifests) {
        if (!AddManifestPaths(manifest, named, error)) {
            PruneError(error + "; nothing is freed");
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

    // Listed in one order whatever order the system lists a folder in.
    const fs::path httpRoot = release / "http";
    std::sort(stale.begin(), stale.end(), [&](const fs::path& a, const fs::path& b) {
        return a.lexically_relative(httpRoot).generic_string() <
               b.lexically_relative(httpRoot).generic_string();
    });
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

    // The version files of the releases no longer kept: the record first, so that a prune cut
    // short leaves a folder the next one frees rather than a record of nothing.
    std::size_t releasesFreed = 0;
    for (const std::uint64_t number : numbers) {
        const fs::path folder = ReleaseFolder(release, number);
        if (keptReleases.count(number) != 0 || !fs::is_directory(fs::symlink_status(folder, failed))) {
            continue;
        }
        const fs::path record = folder.string() + kReleaseRecordExtension;
        if (!dryRun) {
            fs::remove(record, failed);
            if (!failed) {
                fs::remove_all(folder, failed);
            }
            if (failed) {
                PruneError("cannot remove " + folder.string() + ": " + failed.message());
                result = kExitFailed;
                continue;
            }
        }
        ++releasesFreed;
        std::cout << (dryRun ? "would free " : "freed ") << kReleasesDir << "/" << ReleaseFolderName(number)
                  << "/\n";
    }
    std::cout << (dryRun ? "dry run: would free " : "freed ") << stale.size() << " file(s), " << freedBytes
              << " bytes, and the version files of " << releasesFreed << " release(s); kept " << named.size()
              << " file(s) named by the current releases of " << channels.size() << " channel(s) and the "
              << newest << " newest of " << numbers.size() << " release(s)" << std::endl;
    return result;
}
