#include "update/ChannelSettings.hpp"
#include "update/ConfigFiles.hpp"
#include "update/InstallationId.hpp"
#include "update/ReleaseTrust.hpp"
#include "update/ServerOffers.hpp"
#include "update/Steps.hpp"

#include "net/ServiceClient.hpp"
#include "support/Confinement.hpp"
#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/FileManager.hpp"
#include "support/LocalDigests.hpp"
#include "support/Log.hpp"
#include "support/ServiceExtension.hpp"
#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

const GbkText kNoVersionServer{"没有可用版本服务器"};
const GbkText kFileListFailed{"下载版本服务器文件列表失败"};
const GbkText kDeleteConfigFailed{"下载删除配置文件失败"};
const GbkText kReleaseRefused{"拒绝未通过签名校验的发布:"};
const GbkText kNoSignature{"服务器没有提供发布签名"};
const GbkText kOlderSequence{"发布序号低于本机已接受的序号"};
const GbkText kSameSequence{"发布序号与本机已接受的发布相同,内容却不同"};
const GbkText kNotSigned{"文件不在签名之中"};
const GbkText kDigestDiffers{"文件内容与签名不符"};
const GbkText kApplyFailed{"已校验的文件无法替换本地文件:"};
const GbkText kOtherChannel{"发布属于本机未选择的频道"};
const GbkText kServedChannel{"版本服务器提供的频道:"};
const GbkText kServedRelease{"发布号:"};
const GbkText kHelloRefused{"版本服务器不接受问候,按原有方式继续:"};
const GbkText kHelloBroken{"版本服务器在问候时中断连接,下次按原有方式连接:"};
const std::string kPublicDir = "public";
const std::string kTemporarySuffix = ".tmp";

// What the server compares with its copy: the digest of ours, or "unavailable" without one. A
// file unchanged since the launcher last hashed it is not read again (the launcher itself is
// the largest of them).
std::string LocalDigest(const fs::path& path, LocalDigests* cache)
{
    std::string digest;
    return HashLocalFile(path, cache, true, digest) ? digest : kUnavailableDigest;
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

// host: the one that took the connection, as the launcher names it.
bool ConnectVersionServer(ServiceConnection& connection, UpdateContext& context, std::string& host)
{
    if (ReadTestConfig(context)) {
        host = context.testHost;
        return connectService(connection, host);
    }
    for (const std::string& builtIn : {kVersionServerHost1, kVersionServerHost2}) {
        if (connectService(connection, builtIn)) {
            host = builtIn;
            return true;
        }
    }
    LogLine(kNoVersionServer);
    return false;
}

// The extension's side of one connection: the hello when the host offered it before, or when
// the answer to the connection's first request offers it now; what the host serves from then
// on; and what is remembered of the host for the next connection (saved when the session ends).
class ServiceSession {
public:
    ServiceSession(ServiceConnection& connection, const std::string& host, UpdateContext& context,
                   const ReleaseTrust& trust)
        : m_connection(connection), m_host(host), m_context(context), m_trust(trust)
    {
        m_offers.load();
    }
    ~ServiceSession() { (void)m_offers.save(); }
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    // The hello, before anything else, to a host that offered the extension before. False when
    // the connection broke: the offer is then forgotten too, so that a server which cannot take
    // a hello costs one pass, not every pass.
    bool helloFirst()
    {
        const ServerOffer* known = m_offers.find(m_host);
        if (known == nullptr || known->capabilities.count(kHelloCapability) == 0) {
            return true;
        }
        m_looked = true;
        m_capabilities = known->capabilities;
        return hello() != HelloResult::Failed;
    }

    enum class FirstAnswer {
        Take,     // the answer stands: no hello was taken because of it
        AskAgain, // it offered the extension and the hello was taken: what was asked is served anew
        Failed,   // the connection broke
    };
    // Looks at the information text of the answer to the connection's first request.
    FirstAnswer afterFirstAnswer(const std::string& info)
    {
        if (m_looked) {
            return FirstAnswer::Take;
        }
        m_looked = true;
        ServiceOffer offer;
        if (!ParseOffer(info, offer) || !offer.has(kHelloCapability)) {
            return FirstAnswer::Take;
        }
        m_capabilities = offer.capabilities;
        switch (hello()) {
        case HelloResult::Accepted:
            return FirstAnswer::AskAgain;
        case HelloResult::Refused:
            return FirstAnswer::Take;
        case HelloResult::Failed:
            break;
        }
        return FirstAnswer::Failed;
    }

    // The pass took what the host served: its release number goes into the next hello.
    void tookRelease()
    {
        if (m_served) {
            m_offers.remember(m_host, ServerOffer{m_capabilities, m_served->release});
        }
    }

private:
    HelloResult hello()
    {
        const ChannelSettings& settings = *m_context.channel;
        ServiceHello hello;
        hello.channel = settings.channel;
        hello.key = settings.key;
        if (!m_context.installationId) {
            m_context.installationId = LoadInstallationId();
        }
        hello.id = *m_context.installationId;
        const ServerOffer* known = m_offers.find(m_host);
        if (m_trust.signedReleases) {
            if (m_trust.heldSequence() != 0) {
                hello.sequence = m_trust.heldSequence();
            }
        } else if (known != nullptr && known->release) {
            hello.release = known->release;
        }
        std::string text;
        if (!ComposeHello(hello, text)) {
            return HelloResult::Refused; // never sent: the connection goes on as it stands
        }
        std::string info;
        const HelloResult result = sendServiceHello(m_connection, text, info);
        HelloAnswer answer;
        if (result == HelloResult::Accepted && ParseHelloAnswer(info, answer)) {
            LogLine(kServedChannel, answer.channel, kServedRelease.str() + std::to_string(answer.release));
            m_served = answer;
            // Kept at once: the next connection says hello first even if this pass fails.
            m_offers.remember(m_host,
                              ServerOffer{m_capabilities, known != nullptr ? known->release : std::nullopt});
            return HelloResult::Accepted;
        }
        m_offers.forget(m_host);
        if (result == HelloResult::Failed) {
            LogLine(kHelloBroken, PrintableNarrow(m_host));
            return result;
        }
        LogLine(kHelloRefused, PrintableNarrow(m_host));
        return HelloResult::Refused;
    }

    ServiceConnection& m_connection;
    const std::string m_host;
    UpdateContext& m_context;
    const ReleaseTrust& m_trust;
    ServerOffers m_offers;
    bool m_looked = false; // an answer was looked at for an offer, or a hello went first
    std::set<std::string> m_capabilities;
    std::optional<HelloAnswer> m_served;
};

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

// The listed launcher: "Launcher.exe" in the game directory itself. Its copy is the one beside
// the running program, in the directory the replacement works in (launcherDir; empty: the
// current directory), so that what is fetched is what is installed, wherever the player
// started the program from.
bool IsListedLauncher(const ListedFile& file)
{
    return file.name == kLauncherExeName && file.directory.empty();
}

fs::path ListedLocal(const ListedFile& file, const fs::path& launcherDir)
{
    return IsListedLauncher(file) ? launcherDir / kLauncherExeName : file.localPath;
}

// Where new content of a listed file goes. The digest sent is always that of the local path;
// for the launcher that is the running program, and its successor is stored beside it.
fs::path ListedTarget(const ListedFile& file, const fs::path& launcherDir)
{
    return IsListedLauncher(file) ? launcherDir / (kLauncherExeName + kTemporarySuffix) : file.localPath;
}

// The version server has no way to send an empty file: length 0 means "no content". A listed
// file that is missing here is then the empty file, made in place (never the launcher, which is
// never empty).
bool MakeEmptyListedFile(const fs::path& path)
{
    FileManager& files = FileManager::GetInstance();
    boost::system::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        return true;
    }
    FileManager::FileHandle file = files.OpenForWrite(path, false);
    const bool made = static_cast<bool>(file);
    files.CloseFile(file);
    return made;
}

// One listed file. False when it could not be fetched.
bool FetchListedFile(ServiceConnection& connection, const ListedFile& file, const fs::path& launcherDir,
                     LocalDigests* cache, std::set<std::string>& updated)
{
    if (!file.directory.empty()) {
        (void)FileManager::GetInstance().CreateDirectories(file.directory);
    }
    const fs::path local = ListedLocal(file, launcherDir);
    switch (
        fetchServiceFile(connection, ListedTarget(file, launcherDir), file.name, LocalDigest(local, cache))) {
    case FetchResult::Fetched:
        updated.insert(file.name);
        return true;
    case FetchResult::NoContent:
        return IsListedLauncher(file) || MakeEmptyListedFile(local);
    case FetchResult::Failed:
        break;
    }
    return false;
}

// One file of a signed release, fetched but not yet applied.
struct StagedFile {
    std::string name;   // as the server and the signature know it
    fs::path target;    // where the content goes when the release is applied
    fs::path local;     // the copy the server compared with: current when nothing was sent
    fs::path staged;    // the content sent; empty when the server sent none
    std::string sha256; // of the content, once verified
    const fs::path& content() const { return staged.empty() ? local : staged; }
};

// The files of one signed exchange. Nothing replaces a local file until every one of them is
// verified; whatever was fetched and not applied is removed.
class SignedExchange {
public:
    // channel: the one the launcher is set to, whose releases it takes besides live's.
    SignedExchange(ServiceConnection& connection, const ReleaseTrust& trust, const std::string& channel,
                   LocalDigests* sha1Cache)
        : m_connection(connection), m_trust(trust), m_channel(channel), m_sha1Cache(sha1Cache),
          m_suffix("." + fs::unique_path("%%%%%%%%").string() + ".staged")
    {
    }
    ~SignedExchange()
    {
        for (const StagedFile& file : m_files) {
            if (!file.staged.empty()) {
                (void)FileManager::GetInstance().RemoveFile(file.staged, true);
            }
        }
    }
    SignedExchange(const SignedExchange&) = delete;
    SignedExchange& operator=(const SignedExchange&) = delete;

    // Fetches name into a staging file beside target, sending the digest of local. False (logged
    // by the client) when the exchange failed. info, when given, receives the answer's text.
    bool fetch(const std::string& name, const fs::path& target, const fs::path& local,
               std::string* info = nullptr)
    {
        StagedFile file{name, target, local, fs::path(target.string() + m_suffix), {}};
        switch (fetchServiceFile(m_connection, file.staged, name, LocalDigest(local, m_sha1Cache), info)) {
        case FetchResult::Fetched:
            break;
        case FetchResult::NoContent:
            // Nothing here and nothing sent: the content is the empty file, which the signature
            // must then name. Never for the launcher, which is never empty.
            if (target == local && !FileManager::GetInstance().IsFile(local)) {
                FileManager::FileHandle empty = FileManager::GetInstance().OpenForWrite(file.staged, false);
                const bool made = static_cast<bool>(empty);
                FileManager::GetInstance().CloseFile(empty);
                if (made) {
                    break;
                }
            }
            file.staged.clear();
            break;
        case FetchResult::Failed:
            return false;
        }
        m_files.push_back(std::move(file));
        return true;
    }

    // Forgets the last fetched file, as if it had never been asked for.
    void dropLast()
    {
        if (!m_files.back().staged.empty()) {
            (void)FileManager::GetInstance().RemoveFile(m_files.back().staged, true);
        }
        m_files.pop_back();
    }

    // Fetches the signature document and checks it against the trusted key and the accepted
    // sequence. False (logged) when the release is refused.
    bool fetchSignature()
    {
        const fs::path staged = kUpdaterDir / (kReleaseSignatureName + m_suffix);
        const FetchResult result =
            fetchServiceFile(m_connection, staged, kReleaseSignatureName, kUnavailableDigest);
        std::string document;
        const bool read = result == FetchResult::Fetched &&
                          FileManager::ReadSmallFile(staged, kReleaseSignatureLimit, document);
        (void)FileManager::GetInstance().RemoveFile(staged, true);
        if (!read) {
            LogLine(kReleaseRefused, kNoSignature, kReleaseSignatureName);
            return false;
        }
        SignatureFault fault = SignatureFault::None;
        if (!VerifySignedRelease(document, m_trust.current, m_release, fault)) {
            LogLine(kReleaseRefused, SignatureFaultGbk(fault));
            return false;
        }
        switch (CheckReleaseFloor(m_trust, m_release, m_channel)) {
        case ReleaseRefusal::None:
            break;
        case ReleaseRefusal::OtherChannel:
            LogLine(kReleaseRefused, kOtherChannel, ReleaseChannel(m_release));
            return false;
        case ReleaseRefusal::Older:
            LogLine(kReleaseRefused, kOlderSequence,
                    std::to_string(m_release.sequence) + " < " +
                        std::to_string(m_trust.floor(ReleaseChannel(m_release)).sequence));
            return false;
        case ReleaseRefusal::SameSequence:
            LogLine(kReleaseRefused, kSameSequence, std::to_string(m_release.sequence));
            return false;
        }
        return true;
    }

    // Whether the last fetched file is the one the release signed. False (logged) otherwise.
    bool verifyLast()
    {
        StagedFile& file = m_files.back();
        const auto signedDigest = m_release.digests.find(file.name);
        if (signedDigest == m_release.digests.end()) {
            LogLine(kReleaseRefused, kNotSigned, PrintableNarrow(file.name));
            return false;
        }
        // What arrived is hashed; a current local copy only when it changed since it was verified.
        if (file.staged.empty()) {
            (void)HashLocalFile(file.local, &m_sha256Cache, true, file.sha256, DigestKind::Sha256);
        } else {
            file.sha256 = ComputeFileSha256(file.staged);
        }
        if (file.sha256 != signedDigest->second) {
            LogLine(kReleaseRefused, kDigestDiffers, PrintableNarrow(file.name));
            return false;
        }
        return true;
    }

    const StagedFile& last() const { return m_files.back(); }

    // Moves the staged content of the files [first, end) into place. False (logged) when one
    // cannot be moved; those before it stay applied, and the run tries again.
    bool apply(std::size_t first, std::size_t end, std::set<std::string>& updated)
    {
        for (std::size_t i = first; i < end; ++i) {
            StagedFile& file = m_files[i];
            if (file.staged.empty()) {
                continue;
            }
            // A read-only target is refused, as an open of it for writing would be refused.
            const bool readOnly = FileManager::IsReadOnly(file.target);
            boost::system::error_code ec;
            if (!readOnly) {
                fs::rename(file.staged, file.target, ec);
            }
            if (readOnly || ec) {
                LogLine(kApplyFailed, PrintableNarrow(file.name));
                return false;
            }
            file.staged.clear();
            (void)m_sha256Cache.record(file.target, file.sha256);
            updated.insert(file.name);
        }
        return true;
    }

    std::size_t count() const { return m_files.size(); }
    const SignedRelease& release() const { return m_release; }
    // Keeps the digests of this exchange's files for the next run.
    void saveDigests() { (void)m_sha256Cache.save(); }

private:
    ServiceConnection& m_connection;
    const ReleaseTrust& m_trust;
    const std::string m_channel;
    LocalDigests* const m_sha1Cache;
    LocalDigests m_sha256Cache{kReleaseDigestsPath};
    const std::string m_suffix;
    SignedRelease m_release;
    std::vector<StagedFile> m_files;
};

// The list with its deletion-order entry taken out, and the place of every other file. False
// (logged) when the list cannot be read or names a place it must not.
bool ReadFileList(const fs::path& path, const UpdateContext& context, bool& hasDeleteConfig,
                  std::vector<ListedFile>& listed)
{
    FlatConfig fileList;
    try {
        ScopedUserLocale userLocale;
        fileList = ReadFlatConfig(path);
    } catch (const pt::ptree_error& error) {
        LogLine(error.what());
        return false;
    }

    // Every name is checked before anything of the list is acted on, deletion orders included.
    const auto deleteConfig = fileList.find(kDeleteConfigFileName);
    hasDeleteConfig = deleteConfig != fileList.end();
    if (hasDeleteConfig) {
        fileList.erase(deleteConfig); // fetched into the updater directory, whatever its value
    }
    const std::string platformDir = context.is64BitSystem ? "x64" : "win32";
    return PlaceListedFiles(fileList, platformDir, listed);
}

// The exchange when releases are signed: the list, the signature, then every file, each
// verified as it arrives; only when all of them are what the publisher signed are they moved
// into place, the deletion orders carried out and the release recorded.
bool SyncSignedRelease(ServiceConnection& connection, UpdateContext& context, const ReleaseTrust& trust,
                       ServiceSession& session)
{
    SignedExchange exchange(connection, trust, context.channel->channel, context.localDigests.get());
    const fs::path fileListPath = kUpdaterDir / kUpdaterFileList;
    std::string info;
    if (!exchange.fetch(kUpdaterFileList, fileListPath, fileListPath, &info)) {
        LogLine(kFileListFailed);
        return false;
    }
    switch (session.afterFirstAnswer(info)) {
    case ServiceSession::FirstAnswer::Take:
        break;
    case ServiceSession::FirstAnswer::AskAgain:
        exchange.dropLast();
        if (!exchange.fetch(kUpdaterFileList, fileListPath, fileListPath)) {
            LogLine(kFileListFailed);
            return false;
        }
        break;
    case ServiceSession::FirstAnswer::Failed:
        return false;
    }
    if (!exchange.fetchSignature() || !exchange.verifyLast()) {
        return false;
    }
    bool hasDeleteConfig = false;
    std::vector<ListedFile> listed;
    if (!ReadFileList(exchange.last().content(), context, hasDeleteConfig, listed)) {
        return false;
    }

    bool newOrders = false;
    if (hasDeleteConfig) {
        const fs::path deleteConfigPath = kUpdaterDir / kDeleteConfigFileName;
        if (!exchange.fetch(kDeleteConfigFileName, deleteConfigPath, deleteConfigPath)) {
            LogLine(kDeleteConfigFailed);
            return false;
        }
        if (!exchange.verifyLast()) {
            return false;
        }
        newOrders = !exchange.last().staged.empty();
    }
    const std::size_t firstListed = exchange.count();
    for (const ListedFile& file : listed) {
        if (!file.directory.empty()) {
            (void)FileManager::GetInstance().CreateDirectories(file.directory);
        }
        if (!exchange.fetch(file.name, ListedTarget(file, context.launcherDir),
                            ListedLocal(file, context.launcherDir)) ||
            !exchange.verifyLast()) {
            return false;
        }
    }

    // Everything is what the publisher signed: the same order of effects as an unsigned exchange.
    std::set<std::string> updated;
    if (!exchange.apply(0, firstListed, updated)) {
        return false;
    }
    if (newOrders) {
        ProcessDeleteConfig();
    }
    if (!exchange.apply(firstListed, exchange.count(), updated)) {
        return false;
    }
    if (updated.count(kLauncherExeName) != 0) {
        context.launcherReplaced = true;
    }
    exchange.saveDigests();
    if (!RecordAcceptedRelease(trust, exchange.release())) {
        return false;
    }
    session.tookRelease();
    // A release signed without download digests (for launchers that do not know them, on the
    // way to one that does) binds its downloads through the signed manifest's SHA-1 alone.
    if (exchange.release().downloads.empty()) {
        context.signedDownloads.reset();
    } else {
        context.signedDownloads =
            std::make_shared<const std::map<std::string, std::string>>(exchange.release().downloads);
    }
    return true;
}

} // namespace

bool SyncVersionServerFiles(UpdateContext& context)
{
    context.totalBytes = 0;
    context.doneBytes = 0;
    const std::unique_ptr<ServiceConnection> connection = openServiceConnection();
    ConnectionCloser closer(*connection);

    ReleaseTrust trust;
    std::string host;
    if (!LoadReleaseTrust(trust) || !ConnectVersionServer(*connection, context, host)) {
        return false;
    }
    if (!context.channel) {
        context.channel.emplace();
        ReadChannelSettings(kSettingsFileName, *context.channel);
    }
    ServiceSession session(*connection, host, context, trust);
    if (!session.helloFirst()) {
        return false;
    }
    if (!context.localDigests) {
        context.localDigests = std::make_shared<LocalDigests>();
    }
    LocalDigests* const cache = context.localDigests.get();
    context.signedDownloads.reset();
    if (trust.signedReleases) {
        return SyncSignedRelease(*connection, context, trust, session);
    }

    const fs::path fileListPath = kUpdaterDir / kUpdaterFileList;
    std::string info;
    FetchResult listResult = fetchServiceFile(*connection, fileListPath, kUpdaterFileList,
                                              LocalDigest(fileListPath, cache), &info);
    if (listResult != FetchResult::Failed) {
        switch (session.afterFirstAnswer(info)) {
        case ServiceSession::FirstAnswer::Take:
            break;
        case ServiceSession::FirstAnswer::AskAgain:
            // Served before the hello: the list of another release, perhaps. Nothing of it is
            // acted on; the server names its files anew.
            listResult = fetchServiceFile(*connection, fileListPath, kUpdaterFileList,
                                          LocalDigest(fileListPath, cache));
            break;
        case ServiceSession::FirstAnswer::Failed:
            return false;
        }
    }
    if (listResult == FetchResult::Failed) {
        LogLine(kFileListFailed);
        return false;
    }

    bool hasDeleteConfig = false;
    std::vector<ListedFile> listed;
    if (!ReadFileList(fileListPath, context, hasDeleteConfig, listed)) {
        return false;
    }

    if (hasDeleteConfig) {
        const fs::path deleteConfigPath = kUpdaterDir / kDeleteConfigFileName;
        const FetchResult result = fetchServiceFile(*connection, deleteConfigPath, kDeleteConfigFileName,
                                                    LocalDigest(deleteConfigPath, cache));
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
        if (!FetchListedFile(*connection, file, context.launcherDir, cache, updated)) {
            result = false;
        }
    }

    if (updated.count(kLauncherExeName) != 0) {
        context.launcherReplaced = true;
    }
    if (result) {
        session.tookRelease();
    }
    return result;
}
