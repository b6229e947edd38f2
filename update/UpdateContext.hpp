#pragma once
// The records every pipeline step works on: the updater group read from "launcher_info.cfg",
// the pending-update entries, and the worker's UpdateContext.

#include "net/FileDownloader.hpp"
#include "support/Defaults.hpp"
#include "update/ChannelSettings.hpp"
#include "update/HostOrder.hpp"
#include "update/TransferOptions.hpp"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost {
class thread;
}
class LocalDigests;
class DeltaHostNotes;

// One file of the updater group. Texts are narrow (GBK) as the manifest holds them.
struct FileInfo {
    std::string name; // local name below saveDir
    std::string path; // request target on the download host, without the leading "/"
    std::string sha1; // expected digest, compared byte for byte
    std::int64_t size = 0;
};

struct FileGroup {
    boost::filesystem::path saveDir;
    std::vector<std::string> hosts; // non-empty host names, optionally "name:port"
    std::vector<std::shared_ptr<FileInfo>> files;
};

// A file to fetch, with the group that says from where and to where.
struct UpdateFileInfo {
    std::shared_ptr<FileInfo> file;
    std::shared_ptr<FileGroup> group;
};

// Keyed by FileInfo::name; std::map orders the names by their bytes.
using PendingUpdates = std::map<std::string, std::shared_ptr<UpdateFileInfo>>;

// What a verifying run found and repaired.
struct VerifyReport {
    std::uint64_t filesChecked = 0;
    std::uint64_t filesOutOfDate = 0; // missing or different at the first comparison, then fetched
    std::uint64_t packagesChecked = 0;
    std::uint64_t entriesChecked = 0;
    std::uint64_t entriesMissing = 0;
    std::uint64_t entriesDiffering = 0;
    std::uint64_t packagesUnpacked = 0; // unpacked again to repair their entries
    std::uint64_t packagesFailed = 0;   // could not be read or unpacked
};

// Why the worker waits before its next try, for a front end that shows it.
enum class RetryReason : int { None = 0, VersionServer = 1, Downloads = 2 };

struct UpdateContext {
    std::string updaterProgram = kDefaultUpdaterProgram;
    std::string gameClientPath;
    PendingUpdates pendingUpdates;
    std::shared_ptr<FileGroup> fileGroup = std::make_shared<FileGroup>();
    std::string testHost;
    std::shared_ptr<boost::thread> workerThread;
    // One of the downloaders in use, only while files are fetched.
    std::shared_ptr<vodrin::FileDownloader> currentDownload;
    vodrin::EventSet* eventSink = nullptr; // not owned
    // Written by the worker, read by whoever watches the run.
    std::atomic<std::uint64_t> totalBytes{0};
    std::atomic<std::uint64_t> doneBytes{0};
    // The digests of local files kept between runs; read by the first comparison of the run.
    // Whoever verifies a file the launcher wrote records its digest here.
    std::shared_ptr<LocalDigests> localDigests;
    // A verifying run: the kept digests are not trusted, every file is read again, and every
    // package is compared with the files it unpacked.
    bool verifyAll = false;
    VerifyReport verifyReport;
    bool launcherReplaced = false;
    // The directory of the running program: where the new launcher is fetched to (beside its
    // "Launcher.exe") and where the replacement works. Empty: the current directory.
    boost::filesystem::path launcherDir;
    TransferOptions transfers;
    // While the worker pauses before its next try: why, and when the pause ends (steady clock,
    // nanoseconds since its epoch). Written by the worker, read by whoever watches the run.
    std::atomic<RetryReason> retryReason{RetryReason::None};
    std::atomic<std::int64_t> retryEndsAt{0};
    // Which download hosts failed during this run, and so are tried last.
    HostOrder hostOrder;
    // Which hosts have no chunk maps, or take one range per request, as learnt during this run.
    std::shared_ptr<DeltaHostNotes> deltaNotes;
    // A signed release's SHA-256 of every download, by manifest name, set when the release was
    // verified; empty when releases are unsigned. Every download must then match it as well.
    std::shared_ptr<const std::map<std::string, std::string>> signedDownloads;
    // What the run tells a version server that offers the extension: the channel settings, read
    // at the run's first sync, and the installation id, loaded when the first hello goes out
    // (empty: none can be kept, and none is sent).
    std::optional<ChannelSettings> channel;
    std::optional<std::string> installationId;
    // Whether the kernel is 64-bit: chooses the "x64" or "win32" platform directory, named so
    // because the version server names them so.
    bool is64BitSystem = false;
};
