#pragma once
// The releases of a release directory as publish, prune and channel read them, over the layout of
// tools/common/ReleaseStore.hpp: which release each channel serves, where a release's manifest
// is, and which files of the download hosts a manifest names.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct CurrentRelease {
    // Its number; 0 for live's release of a directory published before releases were kept whole,
    // which only version/ holds.
    std::uint64_t number = 0;
    boost::filesystem::path folder; // its version files (files.cfg, launcher_info.cfg, ...)
};

enum class ChannelLookup {
    Found,
    None,   // the channel has no release yet
    Broken, // its state file is out of form, or names a release that is not there
};

// The current release of a channel: the release folder channels/NAME names or, for live in a
// directory published before channels (no channels/live), version/ when it holds a manifest.
// Broken, with error set, is never "no release": a publish would lose the channel's deletion
// orders and its sequence, a prune would free the files its players are fetching.
ChannelLookup FindCurrentRelease(const boost::filesystem::path& out, const std::string& channel,
                                 CurrentRelease& current, std::string& error);

// Every channel of out by name: each state file of channels/ whose name is a channel's, and live
// when only version/ serves it. Files of other names are not channels (the version server never
// serves them either).
std::vector<std::string> ChannelNames(const boost::filesystem::path& out);

// The manifest of a release: releases/NNNNNN/launcher_info.cfg, or history/NNNNNN.cfg for one
// published before releases were kept whole.
boost::filesystem::path ReleaseManifest(const boost::filesystem::path& out, std::uint64_t number);

// Whether the list (files.cfg) of the release in folder names the file name, byte for byte.
// False, with error set, when the list cannot be read.
bool ListNames(const boost::filesystem::path& folder, const std::string& name, bool& listed,
               std::string& error);

// Adds the host paths ("files/XX/SHA1") a manifest names to paths. False, with error set, when
// the manifest cannot be read.
bool AddManifestPaths(const boost::filesystem::path& manifest, std::set<std::string>& paths,
                      std::string& error);
