#pragma once
// The history of a release directory: a copy of each published manifest in OUT_DIR/history,
// numbered in the order of publishing, so that prune knows which files the recent releases name
// on the download hosts (players of an older release may still be fetching them).

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

inline const char* const kHistoryDir = "history";

// Adds the manifest to OUT_DIR/history as the next number, unless it equals the newest one there
// (publishing the same release twice is one release). False, with error set, when it cannot.
bool RecordRelease(const boost::filesystem::path& outDir, const boost::filesystem::path& manifest,
                   std::string& error);

// The newest `count` manifests of the history, newest first; all of them when there are fewer.
std::vector<boost::filesystem::path> NewestReleases(const boost::filesystem::path& outDir, std::size_t count);

// How many releases the history holds.
std::size_t ReleaseCount(const boost::filesystem::path& outDir);

// Adds the host paths ("files/XX/SHA1") a manifest names to paths. False, with error set, when
// the manifest cannot be read.
bool AddManifestPaths(const boost::filesystem::path& manifest, std::set<std::string>& paths,
                      std::string& error);
