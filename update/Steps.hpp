#pragma once
// The pipeline steps that the worker's driver loop calls, each in its own file.

#include "update/UpdateContext.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// VersionSync.cpp: brings "files.cfg", the deletion orders and every listed file up to date over
// the version server's file service. False when no server could be used or a fetch failed.
bool SyncVersionServerFiles(UpdateContext& context);

// DeleteOrders.cpp: carries out "delete_config.txt" and keeps "file_delete_record.txt".
void ProcessDeleteConfig();
// The current local time as YYYYMMDD_HHMMSS.
std::string MakeDeleteStamp();

// FileComparison.cpp: collects every file of the group whose local copy is missing or differs.
void CompareFiles(UpdateContext& context);
bool NeedsUpdate(const boost::filesystem::path& localPath, const std::string& expectedSha1);
// saveDir joined with the name; saveDir alone when the name is empty.
boost::filesystem::path LocalPlace(const FileGroup& group, const FileInfo& file);

// DownloadApply.cpp: fetches, verifies and applies every pending file, several at once
// (context.transfers), reporting the stored bytes to listener on the calling thread; true when
// none is left.
bool DownloadAndApply(UpdateContext& context, vodrin::FileDownloadListener& listener);
// Shows the caller each downloader a fetch makes, before it runs.
using HoldDownloader = std::function<void(std::shared_ptr<vodrin::FileDownloader>)>;
// What one fetch works with: the run's host order, where its progress goes, the shared pace,
// who is shown each downloader, the floor rate, and for a signed release the SHA-256 of every
// download by manifest name (null: unsigned).
struct DeltaPass;
class DeltaHostNotes;
struct FetchSettings {
    HostOrder& hostOrder;
    vodrin::FileDownloadListener& progress;
    vodrin::TransferPace* pace;
    HoldDownloader hold;
    const TransferOptions& options;
    const std::map<std::string, std::string>* signedDownloads;
    // The pass's plans for rebuilding files from local chunks, and what the hosts told the run
    // about maps and ranges (null: every file is downloaded whole).
    DeltaPass* delta = nullptr;
    DeltaHostNotes* deltaNotes = nullptr;
};
// One pending file: downloaded (from the group's hosts in hostOrder's order, continuing what an
// earlier attempt left; a host that fails, serves another length, is slower than the floor rate
// or serves wrong bytes gives way to the next), verified and, for a package, unpacked from its
// temporary file and only then put in place. A file a signed release does not name is refused.
// Runs on any thread.
bool FetchAndApply(const UpdateFileInfo& entry, const FetchSettings& settings);
// The bytes that temporary files of earlier attempts hold for pending files: what the next pass
// continues instead of fetching.
std::uint64_t ResumableBytes(const UpdateContext& context);

// VerifyPackages.cpp: compares every package of the group with the files it put below saveDir
// and unpacks a package again where an entry is missing or differs; counts in verifyReport.
// False when a package could not be read or unpacked.
bool VerifyPackages(UpdateContext& context);
// What a verifying run found and repaired, one line of UTF-8.
std::string VerifySummary(const VerifyReport& report);
// Whether the file at a local place is a package: its extension is ".zelt", byte for byte.
bool IsPackagePlace(const boost::filesystem::path& localPlace);

// Launch.cpp: starts the updater program, or the sequence that puts a new launcher in place
// and restarts it. True when the start was accepted.
bool LaunchNextProgram(const UpdateContext& context);
