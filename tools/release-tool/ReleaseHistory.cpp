/*
 * Answers questions about a release directory from what it holds on disk: which release a channel
 * serves, which channels exist, where a release's manifest lies, and which host paths a manifest
 * names. FindCurrentRelease and ChannelNames both treat live as present when it has no state file
 * but version/ holds the launcher info file, so the two agree on whether live exists.
 * ReleaseManifest chooses between a kept release folder and a history file. Its result can feed
 * AddManifestPaths, which collects paths from many manifests into one set.
 */
#include "tools/release-tool/ReleaseHistory.hpp"
#include "tools/release-tool/InfoFile.hpp"

#include "tools/common/ReleaseStore.hpp"

#include "support/Defaults.hpp"
#include "support/ServiceExtension.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

ChannelLookup FindCurrentRelease(const fs::path& out, const std::string& channel, CurrentRelease& current,
                                 std::string& error)
{
    const fs::path stateFile = out / kChannelsDir / channel;
    boost::system::error_code failed;
    // symlink_status makes a dangling link count as present, so it goes on to ReadChannel and
    // comes back Broken instead of None.
    if (!fs::exists(fs::symlink_status(stateFile, failed))) {
        if (channel == kLiveChannel &&
            fs::is_regular_file(out / kVersionDir / kLauncherInfoFileName, failed)) {
            // Number 0 marks the release that only version/ holds, from before channels existed.
            current = CurrentRelease{0, out / kVersionDir};
            return ChannelLookup::Found;
        }
        return ChannelLookup::None;
    }
    ChannelState state;
    if (!ReadChannel(out, channel, state)) {
        error = stateFile.string() + " is not a channel's state (\"release N\", and \"key-sha256 ...\" for a "
                                     "closed channel)";
        return ChannelLookup::Broken;
    }
    // A state of release 0 means the channel was closed before its first publish, so it reports
    // None rather than Broken.
    if (state.release == 0) {
        // Closed before its first release.
        return ChannelLookup::None;
    }
    const fs::path folder = ReleaseFolder(out, state.release);
    if (!fs::is_directory(fs::symlink_status(folder, failed))) {
        error = "channel " + channel + " serves release " + std::to_string(state.release) + ", and " +
                folder.string() + " is missing";
        return ChannelLookup::Broken;
    }
    current = CurrentRelease{state.release, folder};
    return ChannelLookup::Found;
}

std::vector<std::string> ChannelNames(const fs::path& out)
{
    std::vector<std::string> names;
    boost::system::error_code failed;
    // The error code stops the loop on the first failure, and a missing channels/ directory yields
    // no state-file names without throwing.
    for (fs::directory_iterator it(out / kChannelsDir, failed), end; !failed && it != end;
         it.increment(failed)) {
        const std::string name = it->path().filename().string();
        if (IsChannelName(name)) {
            names.push_back(name);
        }
    }
    // Live is added only when no state file already named it, so it never appears twice.
    if (std::find(names.begin(), names.end(), kLiveChannel) == names.end() &&
        fs::is_regular_file(out / kVersionDir / kLauncherInfoFileName, failed)) {
        names.push_back(kLiveChannel);
    }
    // Sorting gives a fixed order whatever order the directory returns its entries in.
    std::sort(names.begin(), names.end());
    return names;
}

fs::path ReleaseManifest(const fs::path& out, std::uint64_t number)
{
    const fs::path folder = ReleaseFolder(out, number);
    boost::system::error_code failed;
    // A kept release folder wins; otherwise the history file named after the number is returned,
    // whether or not it exists.
    if (fs::is_directory(fs::symlink_status(folder, failed))) {
        return folder / kLauncherInfoFileName;
    }
    return out / kHistoryDir / (ReleaseFolderName(number) + ".cfg");
}

bool ListNames(const fs::path& folder, const std::string& name, bool& listed, std::string& error)
{
    pt::ptree list;
    try {
        ReadInfoFile(folder / kUpdaterFileList, list);
    } catch (const pt::info_parser_error& failure) {
        error = std::string("cannot read the list ") + failure.what();
        return false;
    }
    // Only top-level keys of the list are searched, compared exactly.
    listed = list.find(name) != list.not_found();
    return true;
}

bool AddManifestPaths(const fs::path& manifest, std::set<std::string>& paths, std::string& error)
{
    pt::ptree tree;
    try {
        ReadInfoFile(manifest, tree);
        // A manifest without these sections throws ptree_bad_path, a ptree_error, so it is
        // reported as unreadable. Entries not keyed "file" are skipped, and the set merges paths
        // that several manifests share.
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
