#include "update/Steps.hpp"

#include "net/HttpFileDownloader.hpp"
#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/Package.hpp"
#include "support/Text.hpp"

#include <boost/thread/thread.hpp>

#include <memory>

namespace fs = boost::filesystem;

namespace {

const GbkText kUnpackFailed{"解压文件失败:"};
const GbkText kCreateDirFailed{"创建存储目录失败:"};
const GbkText kOpenOutputFailed{"打开输出文件失败:"};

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

// Empties currentDownload however the download ends, an interruption included.
class CurrentDownload {
public:
    CurrentDownload(UpdateContext& context, std::shared_ptr<vodrin::FileDownloader> downloader)
        : m_context(context)
    {
        m_context.currentDownload = std::move(downloader);
    }
    ~CurrentDownload() { m_context.currentDownload.reset(); }
    CurrentDownload(const CurrentDownload&) = delete;
    CurrentDownload& operator=(const CurrentDownload&) = delete;

private:
    UpdateContext& m_context;
};

} // namespace

bool DownloadOneFile(const std::string& host, const FileInfo& file, const fs::path& localPlace,
                     UpdateContext& context, vodrin::FileDownloadListener& listener)
{
    if (file.size == 0 && file.sha1 == kEmptyInputSha1) {
        return CreateEmptyFile(localPlace);
    }
    auto downloader = std::make_shared<vodrin::HttpFileDownloader>(host, file.path, file.name, localPlace);
    downloader->setListener(&listener);
    // Checked while the bytes are still the temporary file: a wrong download never replaces
    // the outdated but working copy.
    downloader->setExpectedDigest(file.sha1);
    const CurrentDownload current(context, downloader);
    return downloader->download(false);
}

bool DownloadAndApply(UpdateContext& context, vodrin::FileDownloadListener& listener)
{
    PendingUpdates& pending = context.pendingUpdates;
    for (auto it = pending.begin(); it != pending.end();) {
        boost::this_thread::interruption_point();

        // Held here: erasing the entry must not free what the rest of this turn reads.
        const std::shared_ptr<UpdateFileInfo> entry = it->second;
        const FileInfo& file = *entry->file;
        const FileGroup& group = *entry->group;
        if (group.hosts.empty() || group.hosts.front().empty()) {
            ++it;
            continue;
        }
        const fs::path localPlace = LocalPlace(group, file);

        // Only the first host: whether the others would do better is not this step's guess. A
        // download whose digest differs has been logged and removed by the downloader.
        if (!DownloadOneFile(group.hosts.front(), file, localPlace, context, listener)) {
            ++it;
            continue;
        }

        if (IsPackagePlace(localPlace) && !UnpackPackage(group.saveDir, localPlace)) {
            LogLine(kUnpackFailed, NarrowFromPath(localPlace));
            ++it;
            continue;
        }
        it = pending.erase(it);
    }
    return pending.empty();
}
