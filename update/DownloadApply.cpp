#include "update/Steps.hpp"

#include "update/BandwidthLimit.hpp"
#include "update/TransferPool.hpp"

#include "net/HttpFileDownloader.hpp"
#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/LocalDigests.hpp"
#include "support/Log.hpp"
#include "support/Package.hpp"
#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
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

// SHA-1 of empty input, as a manifest lists an empty file.
const std::string kEmptyInputSha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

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

// One file into place from the first host that delivers it: a host that fails is put behind the
// others for the rest of the run and the next one continues what it left. A continued file that
// turns out wrong, or that the host says is already whole, is fetched once more from its start.
bool FetchFile(const FileInfo& file, const FileGroup& group, const fs::path& localPlace, HostOrder& hostOrder,
               vodrin::FileDownloadListener& progress, vodrin::TransferPace* pace, const HoldDownloader& hold)
{
    if (file.size == 0 && file.sha1 == kEmptyInputSha1) {
        return CreateEmptyFile(localPlace);
    }
    std::vector<std::string> hosts = hostOrder.arrange(group.hosts);
    hosts.erase(std::remove(hosts.begin(), hosts.end(), std::string()), hosts.end());
    bool startedAnew = false;
    for (std::size_t i = 0; i < hosts.size();) {
        auto downloader =
            std::make_shared<vodrin::HttpFileDownloader>(hosts[i], file.path, file.name, localPlace);
        downloader->setListener(&progress);
        downloader->setPace(pace);
        // Checked while the bytes are still the temporary file: a wrong download never replaces
        // the outdated but working copy.
        downloader->setExpectedDigest(file.sha1);
        hold(downloader);
        // Whatever an earlier attempt left is continued; without it the request asks from 0.
        if (downloader->download(true)) {
            return true;
        }
        switch (downloader->outcome()) {
        case vodrin::DownloadOutcome::DigestMismatch:
        case vodrin::DownloadOutcome::Discarded:
            // The temporary file is gone: the same host gets one fresh try.
            if (downloader->resumedFrom() > 0 && !startedAnew) {
                startedAnew = true;
                continue;
            }
            return false;
        case vodrin::DownloadOutcome::HostFailed:
            hostOrder.demote(hosts[i]);
            if (i + 1 < hosts.size()) {
                LogLine(kHostFailed.str() + hosts[i], kNextHost.str() + hosts[i + 1]);
            }
            ++i;
            continue;
        case vodrin::DownloadOutcome::Done:
        case vodrin::DownloadOutcome::LocalFailed:
            return false;
        }
    }
    return false;
}

} // namespace

bool FetchAndApply(const UpdateFileInfo& entry, HostOrder& hostOrder, vodrin::FileDownloadListener& progress,
                   vodrin::TransferPace* pace, const HoldDownloader& hold)
{
    const FileInfo& file = *entry.file;
    const FileGroup& group = *entry.group;
    const fs::path localPlace = LocalPlace(group, file);
    if (!FetchFile(file, group, localPlace, hostOrder, progress, pace, hold)) {
        return false;
    }
    if (IsPackagePlace(localPlace) && !UnpackPackage(group.saveDir, localPlace)) {
        LogLine(kUnpackFailed, NarrowFromPath(localPlace));
        return false;
    }
    return true;
}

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

    BandwidthLimit limit(context.transfers.rateLimit);
    HostOrder& hostOrder = context.hostOrder;
    TransferPool pool(jobs.size(), context.transfers.transfers,
                      [&jobs, &hostOrder, &limit](std::size_t job, TransferPool::Slot& slot) {
                          return FetchAndApply(*jobs[job], hostOrder, slot, &limit,
                                               [&slot](std::shared_ptr<vodrin::FileDownloader> downloader) {
                                                   slot.hold(std::move(downloader));
                                               });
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
