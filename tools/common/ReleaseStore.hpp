#pragma once
// The release directory (publish's OUT) as release-tool writes it and version-server reads it:
//
//   OUT/http/                    the download hosts' tree (files by SHA-1, chunk maps)
//   OUT/packages/                the packages made by publish, for reference
//   OUT/version/                 live's current release, as a server run with --root serves it
//   OUT/releases/NNNNNN/         every release's version files, whole, never changed once there:
//                                files.cfg, launcher_info.cfg, and delete_config.txt,
//                                Launcher.exe, release.sig when it has them
//   OUT/releases/NNNNNN.release  what the release is: "channel NAME" and, when signed,
//                                "sequence N", one per line
//   OUT/channels/NAME            a channel's state: "release N" (its current release) and, for a
//                                closed channel, "key-sha256 <64 hex>" (the SHA-256 of its key,
//                                never the key)
//   OUT/history/NNNNNN.cfg       manifests of releases published before releases were kept
//                                whole; numbered in the same sequence, read by prune
//
// Release numbers count up from 1 across every channel. Every file here is replaced through a
// temporary name and a rename, so a reader never sees half of one.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline const char* const kReleasesDir = "releases";
inline const char* const kChannelsDir = "channels";
inline const char* const kVersionDir = "version";
inline const char* const kHistoryDir = "history";
inline const char* const kReleaseRecordExtension = ".release";

// "000012" for 12: six digits, more when the number needs them.
std::string ReleaseFolderName(std::uint64_t number);
boost::filesystem::path ReleaseFolder(const boost::filesystem::path& out, std::uint64_t number);

struct ReleaseRecord {
    std::uint64_t number = 0;
    std::string channel;                   // a name IsChannelName accepts
    std::optional<std::uint64_t> sequence; // the signed sequence, for a signed release
};

struct ChannelState {
    std::string name;
    std::uint64_t release = 0; // 0: no current release
    std::string keyDigest;     // SHA-256 of the key, 64 lowercase hex digits; empty: open
};

// Every release number of OUT, ascending: the folders of releases/ and the manifests of
// history/. Anything else there is ignored.
std::vector<std::uint64_t> ListReleases(const boost::filesystem::path& out);
// One past the highest number ListReleases gives (1 for a new OUT).
std::uint64_t NextReleaseNumber(const boost::filesystem::path& out);

// False when the record is missing or out of form.
bool ReadReleaseRecord(const boost::filesystem::path& out, std::uint64_t number, ReleaseRecord& record);
// False, with error set, when it cannot be written.
bool WriteReleaseRecord(const boost::filesystem::path& out, const ReleaseRecord& record, std::string& error);

// False when the channel has no state file or it is out of form.
bool ReadChannel(const boost::filesystem::path& out, const std::string& name, ChannelState& state);
bool WriteChannel(const boost::filesystem::path& out, const ChannelState& state, std::string& error);
// Removes nothing: an open channel keeps its state file without a key line.
// Every channel with a state file whose name IsChannelName accepts, by name.
std::vector<ChannelState> ListChannels(const boost::filesystem::path& out);

// Writes path with these bytes through a temporary file beside it, synced, then renamed over.
bool ReplaceFileAtomically(const boost::filesystem::path& path, const std::string& bytes, std::string& error);
