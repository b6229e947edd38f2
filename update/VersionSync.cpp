#include "update/ConfigFiles.hpp"
#include "update/Steps.hpp"

#include "net/ServiceClient.hpp"
#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"

#include <boost/property_tree/exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <set>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

const GbkText kNoVersionServer{"没有可用版本服务器"};
const GbkText kFileListFailed{"下载版本服务器文件列表失败"};
const GbkText kDeleteConfigFailed{"下载删除配置文件失败"};
const std::string kPublicDir = "public";
const std::string kTemporarySuffix = ".tmp";

// What the server compares with its copy: the digest of ours, or "unavailable" without one.
std::string LocalDigest(const fs::path& path)
{
    return FileManager::GetInstance().IsFile(path) ? ComputeFileSha1(path) : kUnavailableDigest;
}

// Closes the connection on every way out of the step.
class ConnectionCloser {
public:
    explicit ConnectionCloser(ServiceConnection& connection) : m_connection(connection) {}
    ~ConnectionCloser() { closeServiceConnection(m_connection); }
    ConnectionCloser(const ConnectionCloser&) = delete;
    ConnectionCloser& operator=(const ConnectionCloser&) = delete;

private:
    ServiceConnection& m_connection;
};

bool ConnectVersionServer(ServiceConnection& connection, UpdateContext& context)
{
    if (ReadTestConfig(context)) {
        return connectService(connection, context.testHost);
    }
    if (connectService(connection, kVersionServerHost1) || connectService(connection, kVersionServerHost2)) {
        return true;
    }
    LogLine(kNoVersionServer);
    return false;
}

// One listed file. False when it could not be fetched.
bool FetchListedFile(ServiceConnection& connection, const std::string& name, const std::string& directory,
                     const std::string& platformDir, std::set<std::string>& updated)
{
    fs::path localPath;
    try {
        localPath = PathFromNarrow(name);
        if (!directory.empty()) {
            const fs::path dir = directory == kPublicDir ? fs::path(platformDir) : PathFromNarrow(directory);
            (void)FileManager::GetInstance().CreateDirectories(dir);
            localPath = dir / localPath;
        }
    } catch (const boost::system::system_error& error) {
        // A name that is not GBK text has no local file; it fails like a fetch that failed.
        LogLine(error.what());
        return false;
    }
    const std::string digest = LocalDigest(localPath);
    // The digest is that of the running launcher; its successor is stored beside it.
    const fs::path target =
        name == kLauncherExeName ? fs::path(localPath.string() + kTemporarySuffix) : localPath;

    switch (fetchServiceFile(connection, target, name, digest)) {
    case FetchResult::Fetched:
        updated.insert(name);
        return true;
    case FetchResult::NoContent:
        return true;
    case FetchResult::Failed:
        break;
    }
    return false;
}

} // namespace

bool SyncVersionServerFiles(UpdateContext& context)
{
    context.totalBytes = 0;
    context.doneBytes = 0;
    const std::unique_ptr<ServiceConnection> connection = openServiceConnection();
    ConnectionCloser closer(*connection);

    if (!ConnectVersionServer(*connection, context)) {
        return false;
    }

    const fs::path fileListPath = kUpdaterDir / kUpdaterFileList;
    if (fetchServiceFile(*connection, fileListPath, kUpdaterFileList, LocalDigest(fileListPath)) ==
        FetchResult::Failed) {
        LogLine(kFileListFailed);
        return false;
    }

    FlatConfig fileList;
    try {
        ScopedUserLocale userLocale;
        fileList = ReadFlatConfig(fileListPath);
    } catch (const pt::ptree_error& error) {
        LogLine(error.what());
        return false;
    }

    const auto deleteConfig = fileList.find(kDeleteConfigFileName);
    if (deleteConfig != fileList.end()) {
        const fs::path deleteConfigPath = kUpdaterDir / kDeleteConfigFileName;
        const FetchResult result = fetchServiceFile(*connection, deleteConfigPath, kDeleteConfigFileName,
                                                    LocalDigest(deleteConfigPath));
        if (result == FetchResult::Failed) {
            LogLine(kDeleteConfigFailed);
            return false;
        }
        // Orders are carried out once per new list, not again at every run.
        if (result == FetchResult::Fetched) {
            ProcessDeleteConfig();
        }
        fileList.erase(deleteConfig);
    }

    const std::string platformDir = context.is64BitSystem ? "x64" : "win32";
    std::set<std::string> updated;
    bool result = true;
    for (const auto& [name, directory] : fileList) {
        if (!FetchListedFile(*connection, name, directory, platformDir, updated)) {
            result = false;
        }
    }

    if (updated.count(kLauncherExeName) != 0) {
        context.launcherReplaced = true;
    }
    return result;
}
