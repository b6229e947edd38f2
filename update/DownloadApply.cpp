#include "update/Steps.hpp"

#include "update/BandwidthLimit.hpp"
#include "update/DeltaFetch.hpp"
#include "update/TransferPool.hpp"

#include "net/HttpFileDownloader.hpp"
#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/FileManager.hpp"
#include "support/LocalDigests.hpp"
#include "support/Log.hpp"
#include "support/Package.hpp"
#include "support/Text.hpp"
#include "support/platform/FileStatus.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace fs = boost::filesystem;

namespace {

const GbkText kUnpackFailed{"解压文件失败:"};
const GbkText kCreateDirFailed{"创建存储目录失败:"};
const GbkText kOpenOutputFailed{"打开输出文件失败:"};
// "<failed host> <next host>", one line per switch.
const GbkText kHostFailed{"下载服务器失败:"};
const GbkText kNextHost{"改用下载服务器:"};
const GbkText kPackageNotPlaced{"解压后无法保存更新包:"};
const GbkText kNotSigned{"拒绝不在发布签名之中的下载文件:"};
const GbkText kNoSpace{"磁盘空间不足,暂不更新。需要(字节):"};
const GbkText kFreeSpace{"可用(字节):"};

// SHA-1 and SHA-256 of empty input, as a manifest and a release signature list an empty file.
const std::string kEmptyInputSha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const std::string kEmptyInputSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// An HTTP server answers a range request for an empty file without a Content-Range total, so
// such a file can never be downloaded; it is made here instead, like a download would leave it.
bool CreateEmptyFile(const fs::path& localPlace)
{
    FileManager& files = FileManager::GetInstance();
    const fs::path folder = localPlace.parent_path();
    if (!folder.empty() && !files.CreateDirectories(folder)) {
        LogLine(kCreateDirFailed, NarrowFromPath(folder));
        return false;
    }
    if (files.IsFile(localPlace)) {
        (void)files.RemoveFile(localPlace, true);
    }
    FileManager::FileHandle file = files.OpenForWrite(localPlace, false);
    if (!file) {
        LogLine(kOpenOutputFailed, NarrowFromPath(localPlace));
        return false;
    }
    files.CloseFile(file);
    return true;
}

bool HasHost(const FileGroup& group)
{
    for (const std::string& host : group.hosts) {
        if (!host.empty()) {
            return true;
        }
    }
    return false;
}

// A package's verified download waits at its temporary name until it is unpacked: a run that
// was cut during the unpack finds it here, whole and verified, and unpacks it without fetching.
bool HasVerifiedTemporary(const FileInfo& file, const fs::path& temporary, const std::string* sha256)
{
    boost::system::error_code error;
    const std::uintmax_t size = fs::file_size(temporary, error);
    if (error || file.size <= 0 || size != static_cast<std::uintmax_t>(file.size) ||
        !FileManager::GetInstance().IsRegularFile(temporary)) {
        return false;
    }
    return ComputeFileSha1(temporary) == file.sha1 &&
           (sha256 == nullptr || ComputeFileSha256(temporary) == *sha256);
}

// One file from the first host that delivers it: a host that fails (unreachable, too slow, the
// wrong length, the wrong bytes) is put behind the others for the rest of the run and the next
// one continues what it left. A continued file that turns out wrong, or that the host says is
// already whole, is fetched once more from its start before the host counts as failed. With
// keep, the verified file stays at its temporary name.
bool FetchFile(const FileInfo& file, const FileGroup& group, const fs::path& localPlace,
               const FetchSettings& settings, const std::string* sha256, bool keep)
{
    std::vector<std::string> hosts = settings.hostOrder.arrange(group.hosts);
    hosts.erase(std::remove(hosts.begin(), hosts.end(), std::string()), hosts.end());
    bool startedAnew = false;
    for (std::size_t i = 0; i < hosts.size();) {
        auto downloader =
            std::make_shared<vodrin::HttpFileDownloader>(hosts[i], file.path, file.name, localPlace);
        downloader->setListener(&settings.progress);
        downloader->setPace(settings.pace);
        // Checked while the bytes are still the temporary file: a wrong download never replaces
        // the outdated but working copy.
        downloader->setExpectedDigest(file.sha1);
        if (sha256 != nullptr) {
            downloader->setExpectedSha256(*sha256);
        }
        downloader->setExpectedSize(file.size > 0 ? static_cast<std::uint64_t>(file.size) : 0);
        downloader->setFloorRate(settings.options.floorBytes, settings.options.floorWindow);
        downloader->setKeepTemporary(keep);
        settings.hold(downloader);
        // Whatever an earlier attempt left is continued; without it the request asks from 0.
        if (downloader->download(true)) {
            return true;
        }
        switch (downloader->outcome()) {
        case vodrin::DownloadOutcome::DigestMismatch:
        case vodrin::DownloadOutcome::Discarded:
            // The temporary file is gone. What was wrong may have been the continued part, which
            // another attempt left: the same host gets one fresh try.
            if (downloader->resumedFrom() > 0 && !startedAnew) {
                startedAnew = true;
                continue;
            }
            if (downloader->outcome() == vodrin::DownloadOutcome::Discarded) {
                return false;
            }
            // Wrong bytes from the start: this host serves another file under the name.
            [[fallthrough]];
        case vodrin::DownloadOutcome::HostFailed:
            settings.hostOrder.demote(hosts[i]);
            if (i + 1 < hosts.size()) {
                LogLine(kHostFailed.str() + hosts[i], kNextHost.str() + hosts[i + 1]);
            }
            startedAnew = false;
            ++i;
            continue;
        case vodrin::DownloadOutcome::Done:
        case vodrin::DownloadOutcome::LocalFailed:
            return false;
        }
    }
    return false;
}

// The file rebuilt from local chunks plus the changed ones when the pass planned it so; the
// verified result stays at the temporary name. False: fetch it whole (a host that served wrong
// bytes as its whole file, or failed while answering, has been put behind the others).
bool RebuildFile(const FileInfo& file, const fs::path& localPlace, const FetchSettings& settings,
                 const std::string* sha256)
{
    if (settings.delta == nullptr || settings.deltaNotes == nullptr) {
        return false;
    }
    const auto found = settings.delta->plans.find(file.name);
    if (found == settings.delta->plans.end()) {
        return false;
    }
    const std::shared_ptr<DeltaPlan> plan = found->second;
    const DeltaOutcome outcome = RebuildFromPlan(file, localPlace, *plan, *settings.deltaNotes,
                                                 settings.progress, settings.pace, sha256);
    if (outcome == DeltaOutcome::HostFailed) {
        settings.hostOrder.demote(PlanHost(*plan));
    }
    return outcome == DeltaOutcome::Done;
}

// A package counts as applied only once it stands at its place, and it goes there only after
// every entry is written and durable: a cut at any moment before leaves it pending, and the next
// run unpacks it again from the verified temporary file.
bool ApplyPackage(const FileInfo& file, const FileGroup& group, const fs::path& localPlace,
                  const FetchSettings& settings, const std::string* sha256)
{
    FileManager& files = FileManager::GetInstance();
    const fs::path temporary = vodrin::TemporaryPathFor(localPlace);
    if (HasVerifiedTemporary(file, temporary, sha256)) {
        // Counted as if fetched: the pass expects these bytes.
        settings.progress.onDataReceived(static_cast<std::uint64_t>(file.size));
    } else if (!RebuildFile(file, localPlace, settings, sha256) &&
               !FetchFile(file, group, localPlace, settings, sha256, true)) {
        return false;
    }
    std::string why;
    if (!UnpackPackage(group.saveDir, temporary, why)) {
        LogLine(kUnpackFailed, NarrowFromPath(localPlace));
        LogLine(Utf8ToNarrow(why));
        return false;
    }
    if (!files.RenameOver(temporary, localPlace) || !files.SyncDirectory(localPlace.parent_path())) {
        LogLine(kPackageNotPlaced, NarrowFromPath(localPlace));
        return false;
    }
    return true;
}

} // namespace

bool FetchAndApply(const UpdateFileInfo& entry, const FetchSettings& settings)
{
    const FileInfo& file = *entry.file;
    const FileGroup& group = *entry.group;
    const fs::path localPlace = LocalPlace(group, file);
    const std::string* sha256 = nullptr;
    if (settings.signedDownloads != nullptr) {
        const auto found = settings.signedDownloads->find(file.name);
        if (found == settings.signedDownloads->end()) {
            // A signed release binds every download; one it does not name is not taken.
            LogLine(kNotSigned, PrintableNarrow(file.name));
            return false;
        }
        sha256 = &found->second;
    }
    if (file.size == 0 && file.sha1 == kEmptyInputSha1 &&
        (sha256 == nullptr || *sha256 == kEmptyInputSha256)) {
        return CreateEmptyFile(localPlace);
    }
    if (IsPackagePlace(localPlace)) {
        return ApplyPackage(file, group, localPlace, settings, sha256);
    }
    if (RebuildFile(file, localPlace, settings, sha256)) {
        // One step, as a download's: a cut leaves the old file or the new one.
        if (FileManager::GetInstance().RenameOver(vodrin::TemporaryPathFor(localPlace), localPlace)) {
            return true;
        }
        LogLine(kOpenOutputFailed, NarrowFromPath(localPlace));
        return false;
    }
    return FetchFile(file, group, localPlace, settings, sha256, false);
}

namespace {

// The bytes of a pending file's temporary file that the next download continues.
std::uint64_t TemporaryBytes(const UpdateFileInfo& entry)
{
    const FileInfo& file = *entry.file;
    const fs::path temporary = vodrin::TemporaryPathFor(LocalPlace(*entry.group, file));
    if (!FileManager::GetInstance().IsFile(temporary)) {
        return 0;
    }
    boost::system::error_code error;
    const std::uint64_t size = fs::file_size(temporary, error);
    // A temporary file as long as the whole file or longer is started anew.
    return !error && file.size > 0 && size < static_cast<std::uint64_t>(file.size) ? size : 0;
}

bool HasWholeTemporary(const UpdateFileInfo& entry)
{
    const fs::path temporary = vodrin::TemporaryPathFor(LocalPlace(*entry.group, *entry.file));
    boost::system::error_code error;
    return FileManager::GetInstance().IsRegularFile(temporary) &&
           fs::file_size(temporary, error) == static_cast<std::uint64_t>(entry.file->size) && !error;
}

// Whether the game's file system has room for what the pass writes: every new file is written
// whole beside its old copy however little of it is fetched (less what a temporary file already
// holds), and the fetched ranges wait in a side file. A file that replaces an old one frees the
// old one's room when it is put in place, so of those only as many as run at once count; a file
// that is new stays. Refused with one line before anything is written; the pass is tried again
// after the usual pause.
bool EnoughSpace(const UpdateContext& context, const std::vector<std::shared_ptr<UpdateFileInfo>>& jobs,
                 const DeltaPass& delta)
{
    FileManager& files = FileManager::GetInstance();
    std::uint64_t lasting = 0;
    std::vector<std::uint64_t> passing;
    for (const auto& job : jobs) {
        const FileInfo& file = *job->file;
        if (file.size <= 0) {
            continue;
        }
        const fs::path localPlace = LocalPlace(*job->group, file);
        const auto plan = delta.plans.find(file.name);
        std::uint64_t need = static_cast<std::uint64_t>(file.size);
        if (plan != delta.plans.end()) {
            need += PlanFetchBytes(*plan->second);
            need -= std::min(need, PlanKeptBytes(*plan->second));
        } else if (HasWholeTemporary(*job)) {
            // A package's verified download waiting to be unpacked: nothing more is fetched.
            need = 0;
        } else {
            need -= TemporaryBytes(*job);
        }
        if (files.IsRegularFile(localPlace)) {
            passing.push_back(need);
        } else {
            lasting += need;
        }
    }
    std::sort(passing.begin(), passing.end(), std::greater<>());
    std::uint64_t needed = lasting;
    for (std::size_t i = 0; i < passing.size() && i < std::max(1u, context.transfers.transfers); ++i) {
        needed += passing[i];
    }
    if (needed == 0) {
        return true;
    }
    // The pending files' group says where they go (the run has one group).
    fs::path where =
        jobs.empty() || jobs.front()->group->saveDir.empty() ? fs::path(".") : jobs.front()->group->saveDir;
    // The save directory may not exist yet: its nearest existing parent holds it.
    while (!files.IsDirectory(where) && where.has_parent_path() && where.parent_path() != where) {
        where = where.parent_path();
    }
    if (!files.IsDirectory(where)) {
        where = ".";
    }
    std::uint64_t free = 0;
    if (!FreeBytes(where, free) || free >= needed) {
        return true;
    }
    LogLine(kNoSpace.str() + std::to_string(needed), kFreeSpace.str() + std::to_string(free));
    return false;
}

} // namespace

std::uint64_t ResumableBytes(const UpdateContext& context)
{
    FileManager& files = FileManager::GetInstance();
    std::uint64_t total = 0;
    for (const auto& pending : context.pendingUpdates) {
        const FileInfo& file = *pending.second->file;
        const fs::path temporary = vodrin::TemporaryPathFor(LocalPlace(*pending.second->group, file));
        if (!files.IsFile(temporary)) {
            continue;
        }
        boost::system::error_code error;
        const std::uint64_t size = fs::file_size(temporary, error);
        // A temporary file as long as the whole file or longer is started anew.
        if (!error && file.size > 0 && size < static_cast<std::uint64_t>(file.size)) {
            total += size;
        }
    }
    return total;
}

bool DownloadAndApply(UpdateContext& context, vodrin::FileDownloadListener& listener)
{
    boost::this_thread::interruption_point();
    PendingUpdates& pending = context.pendingUpdates;
    // The entries are held here: the pool's threads read them while finished ones leave the map.
    std::vector<std::shared_ptr<UpdateFileInfo>> jobs;
    for (const auto& entry : pending) {
        if (HasHost(*entry.second->group)) {
            jobs.push_back(entry.second);
        }
    }
    // Packages start first: their unpack and the sync that ends it then run while the other files
    // still arrive, instead of after the last byte of the pass. The rest keep the map's order.
    std::stable_partition(jobs.begin(), jobs.end(), [](const std::shared_ptr<UpdateFileInfo>& job) {
        return IsPackagePlace(LocalPlace(*job->group, *job->file));
    });

    // Which files can be rebuilt from local chunks, before the first byte: the pass's total is
    // then what will really be fetched.
    if (!context.deltaNotes) {
        context.deltaNotes = std::make_shared<DeltaHostNotes>();
    }
    DeltaPass delta;
    const auto send = [&context](std::int32_t kind, std::uint64_t first, std::uint64_t second) {
        if (context.eventSink != nullptr) {
            WorkerEvent event;
            event.kind = kind;
            event.first = first;
            event.second = second;
            context.eventSink->onEvent(event);
        }
    };
    // Maps come over the network and old copies are read whole: the player sees why nothing
    // arrives yet, and then how much of the pass the disk gave.
    PlanDeltas(jobs, context.hostOrder, *context.deltaNotes, delta,
               [&send](std::size_t files) { send(DeltaPlanning, files, 0); });
    if (delta.plannedFiles > 0) {
        send(DeltaPlanned, delta.reusedBytes, 0);
    }
    if (!delta.plans.empty()) {
        std::uint64_t total = 0;
        for (const auto& job : jobs) {
            const auto plan = delta.plans.find(job->file->name);
            if (plan != delta.plans.end()) {
                total += PlanFetchBytes(*plan->second);
            } else {
                total += static_cast<std::uint64_t>(job->file->size) - TemporaryBytes(*job);
            }
        }
        context.totalBytes = total;
        send(DownloadStarted, context.doneBytes.load(), total);
    }
    if (!EnoughSpace(context, jobs, delta)) {
        return false;
    }

    BandwidthLimit limit(context.transfers.rateLimit);
    HostOrder& hostOrder = context.hostOrder;
    const TransferOptions& options = context.transfers;
    const std::map<std::string, std::string>* signedDownloads =
        context.signedDownloads ? context.signedDownloads.get() : nullptr;
    TransferPool pool(
        jobs.size(), context.transfers.transfers, [&](std::size_t job, TransferPool::Slot& slot) {
            const FetchSettings settings{hostOrder,
                                         slot,
                                         &limit,
                                         [&slot](std::shared_ptr<vodrin::FileDownloader> downloader) {
                                  slot.hold(std::move(downloader)); },
                                         options,
                                         signedDownloads,
                                         &delta,
                                         context.deltaNotes.get()};
            return FetchAndApply(*jobs[job], settings);
        });
    LocalDigests* const digests = context.localDigests.get();
    pool.run(listener, context.currentDownload, [&](std::size_t job, bool succeeded) {
        if (succeeded) {
            // The bytes were hashed as they arrived and matched: the next run need not read them.
            if (digests != nullptr) {
                const UpdateFileInfo& done = *jobs[job];
                (void)digests->record(LocalPlace(*done.group, *done.file), done.file->sha1);
                (void)digests->checkpoint();
            }
            pending.erase(jobs[job]->file->name);
        }
    });
    if (digests != nullptr) {
        (void)digests->save();
    }
    return pending.empty();
}
