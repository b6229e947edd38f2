#include "update/ConfigFiles.hpp"
#include "update/Steps.hpp"

#include "net/ServiceClient.hpp"
#include "support/Confinement.hpp"
#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"

#include <boost/property_tree/exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <set>
#include <vector>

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
    return FileManager::GetInstance().IsRegularFile(path) ? ComputeFileSha1(path) : kUnavailableDigest;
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

// One file of the list: its name on the server and its place here.
struct ListedFile {
    std::string name;
    fs::path directory; // empty: the game directory
    fs::path localPath;
};

// The places of every listed file, each confined to the game directory. False (logged) when any
// name or directory is refused: a list that names one place outside is not trusted at all.
bool PlaceListedFiles(const FlatConfig& fileList, const std::string& platformDir,
                      std::vector<ListedFile>& placed)
{
    for (const auto& [name, directory] : fileList) {
        ListedFile file;
        file.name = name;
        NameFault fault = NameFault::None;
        if (directory == kPublicDir) {
            file.directory = platformDir;
        } else if (!ConfineName(directory, NameUse::Directory, file.directory, fault)) {
            LogRefusedName(directory, fault);
            return false;
        }
        if (!ConfinePath(name, NameUse::File, file.localPath, fault, file.directory)) {
            LogRefusedName(name, fault);
            return false;
        }
        placed.push_back(std::move(file));
    }
    return true;
}

// One listed file. False when it could not be fetched.
bool FetchListedFile(ServiceConnection& connection, const ListedFile& file, std::set<std::string>& updated)
{
    if (!file.directory.empty()) {
        (void)FileManager::GetInstance().CreateDirectories(file.directory);
    }
    const std::string digest = LocalDigest(file.localPath);
    // The digest is that of the running launcher; its successor is stored beside it.
    const fs::path target =
        file.name == kLauncherExeName ? fs::path(file.localPath.string() + kTemporarySuffix) : file.localPath;

    switch (fetchServiceFile(connection, target, file.name, digest)) {
    case FetchResult::Fetched:
        updated.insert(file.name);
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

    // Every name is checked before anything of the list is acted on, deletion orders included.
    const auto deleteConfig = fileList.find(kDeleteConfigFileName);
    const bool hasDeleteConfig = deleteConfig != fileList.end();
    if (hasDeleteConfig) {
        fileList.erase(deleteConfig); // fetched into the updater directory, whatever its value
    }
    const std::string platformDir = context.is64BitSystem ? "x64" : "win32";
    std::vector<ListedFile> listed;
    if (!PlaceListedFiles(fileList, platformDir, listed)) {
        return false;
    }

    if (hasDeleteConfig) {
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
    }

    std::set<std::string> updated;
    bool result = true;
    for (const ListedFile& file : listed) {
        if (!FetchListedFile(*connection, file, updated)) {
            result = false;
        }
    }

    if (updated.count(kLauncherExeName) != 0) {
        context.launcherReplaced = true;
    }
    return result;
}
