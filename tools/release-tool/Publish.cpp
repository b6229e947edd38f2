// publish: turns a game build directory into a release of a channel: the manifest of the
// updater group, the packages, the download hosts' document tree, and the release's version
// files, kept whole under its number (and, for live, in the version server's directory too).

#include "tools/release-tool/Command.hpp"
#include "tools/release-tool/InfoFile.hpp"
#include "tools/release-tool/ReleaseHistory.hpp"
#include "tools/release-tool/Signing.hpp"

#include "tools/common/ReleaseStore.hpp"

#include "support/ChunkMap.hpp"
#include "support/Confinement.hpp"
#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/FileManager.hpp"
#include "support/Limits.hpp"
#include "support/Package.hpp"
#include "support/PackageTree.hpp"
#include "support/ServiceExtension.hpp"
#include "support/Text.hpp"

#include "net/HostPort.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

struct PublishOptions {
    fs::path gameDir;
    fs::path outDir;
    std::vector<std::string> hosts;
    std::vector<std::string> packages; // sub-directories of gameDir, "/" between levels
    std::string updaterName = "updater/Updater.exe";
    std::string gameClientPath;
    std::string saveDir;
    fs::path launcher;
    std::vector<std::pair<std::string, std::string>> deleteOrders; // path -> stamp (may be empty)
    bool dryRun = false;
    // The previous release's deletion orders stay unless the operator drops them: an order that
    // silently vanished would leave players with files the release meant to remove.
    bool keepDeletes = true;
    // The channel's launcher is carried into each of its releases unless dropped: a player who
    // moves to the channel gets the launcher its releases were made for.
    bool dropLauncher = false;
    std::string channel = kLiveChannel;
    ReleaseSigning signing;
};

// One line of the manifest's file list, with the file whose bytes the hosts serve for it.
struct PublishedFile {
    std::string name; // GBK
    fs::path source;
    std::string sha1;
    std::uintmax_t size = 0;
    // Its chunk map, for a file of at least kChunkMapMinFileBytes; cleared once written.
    bool mapped = false;
    ChunkMap map;
};

// Every publish error names the command, so that it stands out in a release script's output.
void PublishError(const std::string& message)
{
    ReportError("publish: " + message);
}

bool TakeValue(const std::vector<std::string>& arguments, size_t& index, std::string& value)
{
    if (index + 1 >= arguments.size()) {
        PublishError(arguments[index] + " needs a value (see release-tool publish --help)");
        return false;
    }
    value = arguments[++index];
    return true;
}

// A deletion stamp as the launcher compares it, YYYYMMDD_HHMMSS, naming a real date and time:
// byte order is time order only for this exact form.
bool IsStamp(const std::string& text)
{
    if (text.size() != 15 || text[8] != '_') {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != 8 && (text[i] < '0' || text[i] > '9')) {
            return false;
        }
    }
    const auto number = [&](size_t at, size_t length) { return std::stoi(text.substr(at, length)); };
    const int year = number(0, 4);
    const int month = number(4, 2);
    const int day = number(6, 2);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int daysInMonth[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return year >= 1970 && month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth[month - 1] &&
           number(9, 2) < 24 && number(11, 2) < 60 && number(13, 2) < 60;
}

// A download host as the manifest names it: a DNS name or an IPv4 address, or an IPv6 address in
// brackets, with an optional port from 1 to 65535.
bool IsHost(const std::string& text)
{
    std::string name = text;
    std::string port;
    if (!name.empty() && name.front() == '[') {
        const std::string::size_type close = name.find(']');
        if (close == std::string::npos) {
            return false;
        }
        if (!IsIpv6Literal(std::string_view(name).substr(1, close - 1))) {
            return false;
        }
        const std::string rest = name.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return false;
        }
        port = rest.empty() ? std::string() : rest.substr(1);
        if (!rest.empty() && port.empty()) {
            return false;
        }
        name.clear();
    } else {
        const std::string::size_type colon = name.find(':');
        if (colon != std::string::npos) {
            port = name.substr(colon + 1);
            name.erase(colon);
            if (port.empty()) {
                return false;
            }
        }
        if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.' ||
            name.find("..") != std::string::npos) {
            return false;
        }
        for (const char c : name) {
            const bool letterOrDigit =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!letterOrDigit && c != '-' && c != '.' && c != '_') {
                return false;
            }
        }
    }
    if (port.empty()) {
        return true;
    }
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const int number = std::stoi(port);
    return number >= 1 && number <= 65535;
}

// Text for a configuration file: GBK, or an error naming where it came from.
bool ToNarrow(const std::string& utf8, const std::string& what, std::string& narrow)
{
    narrow = Utf8ToNarrow(utf8);
    if (NarrowToUtf8(narrow) != utf8) {
        PublishError(what + " \"" + utf8 + "\" holds characters that GBK cannot store");
        return false;
    }
    return true;
}

// A name the launcher will take as a path below its game directory: refused here, naming the
// option, when the launcher would refuse it, so that no release is published that players
// cannot apply. relative, when given, receives the path as the launcher will use it.
bool ConfinedOption(const std::string& utf8, const std::string& what, NameUse use,
                    fs::path* relative = nullptr)
{
    std::string narrow;
    if (!ToNarrow(utf8, what, narrow)) {
        return false;
    }
    fs::path confined;
    NameFault fault = NameFault::None;
    if (!ConfineName(narrow, use, confined, fault)) {
        PublishError(what + " \"" + utf8 + "\" " + NameFaultText(fault) +
                     ": the launcher only works below its game directory");
        return false;
    }
    if (relative != nullptr) {
        *relative = confined;
    }
    return true;
}

bool ParseOptions(const std::vector<std::string>& arguments, PublishOptions& options)
{
    std::vector<std::string> positional;
    bool seenDeleteChoice = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const OptionTaken signingOption = TakeSigningOption(arguments, i, options.signing);
        if (signingOption != OptionTaken::No) {
            if (signingOption == OptionTaken::Refused) {
                return false;
            }
            continue;
        }
        std::string value;
        if (argument == "--drop-launcher") {
            options.dropLauncher = true;
            continue;
        }
        if (argument == "--dry-run" || argument == "--keep-deletes" || argument == "--drop-deletes") {
            options.dryRun = options.dryRun || argument == "--dry-run";
            if (argument != "--dry-run") {
                if (seenDeleteChoice && options.keepDeletes != (argument == "--keep-deletes")) {
                    PublishError("--keep-deletes and --drop-deletes contradict each other");
                    return false;
                }
                seenDeleteChoice = true;
                options.keepDeletes = argument == "--keep-deletes";
            }
            continue;
        }
        if (argument == "--host" || argument == "--package" || argument == "--updater" ||
            argument == "--gameclient" || argument == "--save-dir" || argument == "--launcher" ||
            argument == "--delete" || argument == "--channel") {
            if (!TakeValue(arguments, i, value)) {
                return false;
            }
        } else if (argument.compare(0, 2, "--") == 0) {
            PublishError("unknown option " + argument + " (see release-tool publish --help)");
            return false;
        } else {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--host") {
            if (!IsHost(value)) {
                PublishError("--host \"" + value +
                             "\" is not a host name or address with an optional port 1-65535");
                return false;
            }
            options.hosts.push_back(value);
        } else if (argument == "--package") {
            while (!value.empty() && value.back() == '/') {
                value.pop_back();
            }
            options.packages.push_back(value);
        } else if (argument == "--updater") {
            options.updaterName = value;
        } else if (argument == "--gameclient") {
            options.gameClientPath = value;
        } else if (argument == "--save-dir") {
            options.saveDir = value;
        } else if (argument == "--launcher") {
            options.launcher = value;
        } else if (argument == "--channel") {
            // The name becomes a path in the release directory and a line of a signed release.
            if (!IsChannelName(value)) {
                PublishError("--channel \"" + value +
                             "\" is not a channel name (1 to 32 of a-z, 0-9, \"-\" and \"_\")");
                return false;
            }
            // Servers count launchers of channels they do not know as "other".
            if (value == kOtherChannel) {
                PublishError(
                    "--channel other: the name is taken by the count of unknown channels; choose another");
                return false;
            }
            options.channel = value;
        } else {
            // PATH=STAMP: whatever follows the last "=" must be a real stamp, so that a mistyped
            // one never turns into an order for a path that runs at every start.
            const std::string::size_type equals = value.rfind('=');
            std::string stamp;
            if (equals != std::string::npos) {
                stamp = value.substr(equals + 1);
                value.erase(equals);
                if (!IsStamp(stamp)) {
                    PublishError("--delete " + value + "=" + stamp + ": \"" + stamp +
                                 "\" is not a stamp YYYYMMDD_HHMMSS naming a real date and time");
                    return false;
                }
            }
            options.deleteOrders.emplace_back(value, stamp);
        }
    }
    if (positional.size() != 2) {
        ReportUsage("publish");
        return false;
    }
    options.gameDir = positional[0];
    options.outDir = positional[1];
    if (!options.launcher.empty() && options.dropLauncher) {
        PublishError("--launcher and --drop-launcher contradict each other");
        return false;
    }
    if (options.hosts.empty()) {
        PublishError("at least one --host is needed: the launcher downloads from the hosts in their order");
        return false;
    }
    if (options.updaterName.empty()) {
        PublishError("--updater must name the updater program");
        return false;
    }
    if (!ConfinedOption(options.updaterName, "--updater", NameUse::File) ||
        !ConfinedOption(options.saveDir, "--save-dir", NameUse::Directory)) {
        return false;
    }
    std::set<std::string> deletePaths;
    for (const auto& order : options.deleteOrders) {
        if (!ConfinedOption(order.first, "--delete", NameUse::Target)) {
            return false;
        }
        if (!deletePaths.insert(order.first).second) {
            PublishError("--delete " + order.first + " is given twice");
            return false;
        }
    }
    // A name given twice is a slip: which of the two the operator meant cannot be guessed.
    const auto firstRepeat = [](const std::vector<std::string>& values) {
        std::set<std::string> seen;
        for (const std::string& value : values) {
            if (!seen.insert(value).second) {
                return value;
            }
        }
        return std::string();
    };
    for (const auto& [option, values] :
         {std::make_pair("--host", options.hosts), std::make_pair("--package", options.packages)}) {
        const std::string repeated = firstRepeat(values);
        if (!repeated.empty()) {
            PublishError(std::string(option) + " " + repeated + " is given twice");
            return false;
        }
    }
    return true;
}

// The hosts serve every file under a name made of its digest: a new release never overwrites
// what players of the previous one may still be downloading, and equal files are stored once.
std::string ServerPath(const std::string& sha1)
{
    return "files/" + sha1.substr(0, 2) + "/" + sha1;
}

bool PlaceOnHost(const fs::path& httpRoot, const PublishedFile& file)
{
    const fs::path target = httpRoot / ServerPath(file.sha1);
    boost::system::error_code failed;
    if (fs::exists(target, failed)) {
        return true;
    }
    fs::create_directories(target.parent_path(), failed);
    const fs::path partial = target.string() + ".partial";
    fs::copy_file(file.source, partial, fs::copy_options::overwrite_existing, failed);
    if (!failed) {
        fs::rename(partial, target, failed);
    }
    if (failed) {
        PublishError("cannot place " + file.source.string() + " in " + httpRoot.string() + ": " +
                     failed.message());
        return false;
    }
    return true;
}

bool WriteInfo(const fs::path& path, const pt::ptree& tree)
{
    try {
        WriteInfoFile(path, tree);
    } catch (const pt::info_parser_error& error) {
        PublishError("cannot write " + path.string() + ": " + error.what());
        return false;
    }
    return true;
}

// The size and SHA-1 of a file and, for a file large enough to be patched by chunks, its chunk
// map from the same read.
bool Describe(PublishedFile& file, bool withMap)
{
    boost::system::error_code failed;
    file.size = fs::file_size(file.source, failed);
    if (failed) {
        PublishError("cannot read " + file.source.string() + ": " + failed.message());
        return false;
    }
    file.mapped = withMap && file.size >= kChunkMapMinFileBytes;
    if (!file.mapped) {
        file.sha1 = ComputeFileSha1(file.source);
        return true;
    }
    if (!ChunkFile(file.source, file.map) || file.map.fileSize != file.size) {
        PublishError("cannot read " + file.source.string() + ": " + LastErrorText());
        return false;
    }
    file.sha1 = file.map.sha1;
    return true;
}

// The map beside the file on the hosts ("files/XX/SHA1.map"), written when it is missing or
// differs (a file already on the hosts from a release made before maps, or with an older
// chunker): into a temporary file, synced, then renamed over, so that a host never serves half a
// map, and before the manifest that makes launchers ask for it. A map the launchers would refuse
// as too large is not written: that file is fetched whole. Counts the maps written.
bool PlaceMapOnHost(const fs::path& httpRoot, PublishedFile& file, std::size_t& written)
{
    if (!file.mapped) {
        return true;
    }
    const std::string bytes = SerializeChunkMap(file.map);
    file.map = ChunkMap();
    if (bytes.size() > MaxChunkMapBytes(file.size)) {
        std::cout << "no chunk map for " << file.source.string() << ": its map of " << bytes.size()
                  << " bytes is over the launchers' bound, so it is fetched whole" << std::endl;
        return true;
    }
    const fs::path target = httpRoot / (ServerPath(file.sha1) + kChunkMapSuffix);
    FileManager& files = FileManager::GetInstance();
    std::string present;
    if (FileManager::ReadSmallFile(target, bytes.size(), present) && present == bytes) {
        return true;
    }
    const fs::path partial = target.string() + ".partial";
    FileManager::FileHandle out = files.OpenForWrite(partial, false);
    const bool ok = out && files.WriteAll(*out, bytes.data(), static_cast<std::int64_t>(bytes.size())) &&
                    files.SyncFile(*out);
    if (out) {
        files.CloseFile(out);
    }
    if (!ok || !files.RenameOver(partial, target) || !files.SyncDirectory(target.parent_path())) {
        const std::string reason = LastErrorText();
        (void)files.RemoveFile(partial, true);
        PublishError("cannot write the chunk map " + target.string() + ": " + reason);
        return false;
    }
    ++written;
    return true;
}

// A file the players' launchers will look for in the release: it must be a file of the build,
// or every player ends the update unable to start it.
bool NamesBuildFile(const fs::path& gameDir, const std::string& utf8, const char* option)
{
    fs::path relative;
    if (!ConfinedOption(utf8, option, NameUse::File, &relative)) {
        return false;
    }
    boost::system::error_code failed;
    if (!fs::is_regular_file(gameDir / relative, failed)) {
        PublishError(std::string(option) + " " + utf8 +
                     " is not a file of the build: " + (gameDir / relative).string() + " is missing");
        return false;
    }
    return true;
}

// What the build must hold before anything is published.
bool CheckBuild(const PublishOptions& options)
{
    boost::system::error_code failed;
    if (!fs::is_directory(options.gameDir, failed)) {
        PublishError("GAME_DIR " + options.gameDir.string() + " is not a directory");
        return false;
    }
    if (!NamesBuildFile(options.gameDir, options.updaterName, "--updater") ||
        (!options.gameClientPath.empty() &&
         !NamesBuildFile(options.gameDir, options.gameClientPath, "--gameclient"))) {
        return false;
    }
    if (!options.launcher.empty() && !fs::is_regular_file(options.launcher, failed)) {
        PublishError("--launcher " + options.launcher.string() + " is not a file");
        return false;
    }
    return true;
}

using DeleteOrders = std::vector<std::pair<std::string, std::string>>; // UTF-8 path -> stamp

// The deletion orders of the release already in OUT_DIR (none when there is none yet).
bool ReadPreviousOrders(const fs::path& path, DeleteOrders& orders)
{
    boost::system::error_code failed;
    if (!fs::exists(path, failed)) {
        return true;
    }
    pt::ptree tree;
    try {
        ReadInfoFile(path, tree);
        for (const auto& [key, value] : tree) {
            orders.emplace_back(NarrowToUtf8(key), value.data());
        }
    } catch (const std::exception& error) {
        PublishError("cannot read the previous release's orders " + path.string() + ": " + error.what() +
                     " (--drop-deletes publishes without them)");
        return false;
    }
    return true;
}

// The orders of this release: the ones given, and those of the previous release that were not
// given again (unless dropped). Tells the operator which of the previous ones were kept or dropped.
bool MergeDeleteOrders(const PublishOptions& options, const fs::path& previousPath, DeleteOrders& merged)
{
    DeleteOrders previous;
    if (!ReadPreviousOrders(previousPath, previous)) {
        return false;
    }
    merged = options.deleteOrders;
    std::vector<std::string> carried;
    for (const auto& order : previous) {
        const bool given = std::any_of(merged.begin(), merged.end(),
                                       [&](const auto& mine) { return mine.first == order.first; });
        if (given) {
            continue;
        }
        carried.push_back(order.second.empty() ? order.first : order.first + "=" + order.second);
        if (options.keepDeletes) {
            if (!ConfinedOption(order.first, "previous deletion order", NameUse::Target)) {
                return false;
            }
            merged.push_back(order);
        }
    }
    if (!carried.empty()) {
        std::cout << (options.keepDeletes ? (options.dryRun ? "would keep " : "kept ")
                                          : (options.dryRun ? "would drop " : "dropped "))
                  << carried.size() << " deletion order(s) of the previous release"
                  << (options.keepDeletes ? " (--drop-deletes drops them):" : " (--drop-deletes):");
        for (const std::string& order : carried) {
            std::cout << " " << order;
        }
        std::cout << "\n";
    }
    return true;
}

// The launcher of a release and what was asked of it.
struct ReleaseLauncher {
    fs::path source; // empty: the release lists none
    bool carried = false;
};

// The launcher this release lists: the one given, or the one the channel's current release
// listed (unless dropped). Tells the operator which was carried or dropped.
bool ChooseLauncher(const PublishOptions& options, const CurrentRelease* previous, ReleaseLauncher& launcher)
{
    launcher = ReleaseLauncher{options.launcher, false};
    if (!options.launcher.empty() || previous == nullptr) {
        return true;
    }
    bool listed = false;
    std::string error;
    if (!ListNames(previous->folder, kLauncherExeName, listed, error)) {
        PublishError(error);
        return false;
    }
    if (!listed) {
        return true;
    }
    const fs::path source = previous->folder / kLauncherExeName;
    boost::system::error_code failed;
    if (!fs::is_regular_file(source, failed)) {
        PublishError("the current release of channel " + options.channel + " lists " + kLauncherExeName +
                     ", and " + source.string() +
                     " is missing (--launcher FILE or --drop-launcher publishes without it)");
        return false;
    }
    if (options.dropLauncher) {
        std::cout << (options.dryRun ? "would drop " : "dropped ") << "the launcher of the previous release "
                  << "(--drop-launcher)\n";
        return true;
    }
    std::cout << (options.dryRun ? "would keep " : "kept ") << "the launcher of the previous release "
              << "(--drop-launcher drops it)\n";
    launcher = ReleaseLauncher{source, true};
    return true;
}

// What publish would do, worked out from the build alone: files are hashed, packages are not
// made, and nothing is written anywhere.
int PrintDryRun(const PublishOptions& options, std::vector<PublishedFile>& files,
                const std::vector<PublishedFile>& packages,
                std::map<std::string, std::vector<PackageEntry>>& packaged, const DeleteOrders& orders,
                const ReleaseLauncher& launcher, const fs::path& httpRoot)
{
    std::cout << "dry run: nothing is written to " << options.outDir.string() << "\n";
    std::uintmax_t totalBytes = 0;
    size_t newOnHosts = 0;
    for (PublishedFile& file : files) {
        if (!Describe(file, false)) {
            return kExitFailed;
        }
        boost::system::error_code failed;
        const bool onHosts = fs::exists(httpRoot / ServerPath(file.sha1), failed);
        newOnHosts += onHosts ? 0 : 1;
        totalBytes += file.size;
        std::cout << "  file " << NarrowToUtf8(file.name) << "  " << file.size << " bytes  " << file.sha1
                  << (onHosts ? "" : "  (new on the hosts)") << "\n";
    }
    for (size_t i = 0; i < packages.size(); ++i) {
        std::uintmax_t bytes = 0;
        for (const PackageEntry& entry : packaged[options.packages[i]]) {
            boost::system::error_code failed;
            bytes += fs::file_size(entry.source, failed);
        }
        std::cout << "  package " << NarrowToUtf8(packages[i].name) << " from " << options.packages[i] << ": "
                  << packaged[options.packages[i]].size() << " file(s), " << bytes
                  << " bytes before compression\n";
    }
    std::cout << "  hosts:";
    for (const std::string& host : options.hosts) {
        std::cout << " " << host;
    }
    std::cout << "\n  updater: " << options.updaterName << "\n  game client: " << options.gameClientPath
              << "\n  save directory: " << (options.saveDir.empty() ? "." : options.saveDir) << "\n";
    if (!launcher.source.empty()) {
        std::cout << (launcher.carried ? "  launcher of the previous release: " : "  new launcher: ")
                  << launcher.source.string() << "\n";
    }
    for (const auto& order : orders) {
        std::cout << "  deletion order: " << order.first << (order.second.empty() ? "" : "=" + order.second)
                  << "\n";
    }
    std::cout << "would publish " << files.size() + packages.size() << " file(s) (" << packages.size()
              << " package(s)), " << totalBytes << " bytes outside packages, " << newOnHosts
              << " of those files new on the hosts, " << orders.size() << " deletion order(s), as release "
              << NextReleaseNumber(options.outDir) << " of channel " << options.channel << std::endl;
    return kExitOk;
}

// Makes a file written by a copy durable: the copy gives no handle to sync.
bool SyncWritten(const fs::path& path)
{
    FileManager& files = FileManager::GetInstance();
    FileManager::FileHandle file = files.OpenForWrite(path, true);
    const bool synced = file && files.SyncFile(*file);
    files.CloseFile(file);
    return synced;
}

// Makes what was written below folder durable before it is renamed into place: a release that
// appears after a power cut is whole.
bool SyncFolder(const fs::path& folder, std::string& error)
{
    FileManager& files = FileManager::GetInstance();
    boost::system::error_code failed;
    for (fs::directory_iterator it(folder, failed), end; !failed && it != end; it.increment(failed)) {
        if (!SyncWritten(it->path())) {
            error = "cannot write " + it->path().string() + ": " + LastErrorText();
            return false;
        }
    }
    if (failed || !files.SyncDirectory(folder)) {
        error = "cannot write " + folder.string() + ": " + (failed ? failed.message() : LastErrorText());
        return false;
    }
    return true;
}

// Replaces target with a copy of source through a temporary name beside it: a version server
// reading target never sees half of it.
bool CopyReplacing(const fs::path& source, const fs::path& target, std::string& error)
{
    const fs::path partial = target.string() + ".partial";
    boost::system::error_code failed;
    fs::copy_file(source, partial, fs::copy_options::overwrite_existing, failed);
    FileManager& files = FileManager::GetInstance();
    if (!failed && SyncWritten(partial) && files.RenameOver(partial, target)) {
        return true;
    }
    error = "cannot write " + target.string() + ": " + (failed ? failed.message() : LastErrorText());
    (void)files.RemoveFile(partial, true);
    return false;
}

// The version files a release may hold, in the order they are put into version/: the files the
// list names before the list, the manifest before the list that makes launchers fetch it. The
// signature is handled apart: taken away first and put back last, so that a signed launcher
// asking in between is refused for a missing signature, never for a digest.
const std::string* const kMirroredFiles[] = {&kDeleteConfigFileName, &kLauncherExeName,
                                             &kLauncherInfoFileName, &kUpdaterFileList};

// OUT/version made live's release, as a version server run with --root serves it: the same files
// with the same bytes as the release folder, and none of the release files it lacks.
bool MirrorLiveRelease(const fs::path& release, const fs::path& versionRoot, std::string& error)
{
    FileManager& files = FileManager::GetInstance();
    boost::system::error_code failed;
    fs::create_directories(versionRoot, failed);
    if (failed) {
        error = "cannot create " + versionRoot.string() + ": " + failed.message();
        return false;
    }
    const auto removeIfThere = [&](const fs::path& path) {
        if (fs::exists(fs::symlink_status(path, failed)) && !files.RemoveFile(path, true)) {
            error = "cannot remove " + path.string() + ": " + LastErrorText();
            return false;
        }
        return true;
    };
    if (!removeIfThere(versionRoot / kReleaseSignatureName)) {
        return false;
    }
    for (const std::string* name : kMirroredFiles) {
        const fs::path source = release / *name;
        if (fs::is_regular_file(source, failed) ? !CopyReplacing(source, versionRoot / *name, error)
                                                : !removeIfThere(versionRoot / *name)) {
            return false;
        }
    }
    if (fs::is_regular_file(release / kReleaseSignatureName, failed) &&
        !CopyReplacing(release / kReleaseSignatureName, versionRoot / kReleaseSignatureName, error)) {
        return false;
    }
    if (!files.SyncDirectory(versionRoot)) {
        error = "cannot write " + versionRoot.string() + ": " + LastErrorText();
        return false;
    }
    return true;
}

// The sequence live's current release was signed under; 0 when it is unsigned or there is none.
std::uint64_t LiveSequence(const fs::path& outDir)
{
    CurrentRelease live;
    std::string error;
    if (FindCurrentRelease(outDir, kLiveChannel, live, error) != ChannelLookup::Found) {
        return 0;
    }
    return PublishedSequence(live.folder).value_or(0);
}

} // namespace

int RunPublish(const std::vector<std::string>& arguments)
{
    PublishOptions options;
    if (!ParseOptions(arguments, options)) {
        return kExitUsage;
    }
    // The release this one follows on its channel: its deletion orders, its launcher and its
    // sequence carry on.
    CurrentRelease current;
    std::string error;
    const ChannelLookup lookup = FindCurrentRelease(options.outDir, options.channel, current, error);
    if (lookup == ChannelLookup::Broken) {
        PublishError(error);
        return kExitFailed;
    }
    const CurrentRelease* previous = lookup == ChannelLookup::Found ? &current : nullptr;
    if (!CheckSigning(options.signing, options.channel, previous ? previous->folder : fs::path()) ||
        !CheckBuild(options)) {
        return kExitUsage;
    }
    const fs::path httpRoot = options.outDir / "http";
    const fs::path versionRoot = options.outDir / kVersionDir;
    const fs::path packageDir = options.outDir / "packages";

    std::vector<PackageEntry> entries;
    if (!CollectPackageEntries(options.gameDir, entries, error)) {
        // The build holds what no release can carry; the words are the pack command's.
        if (error.compare(0, 12, "cannot pack ") == 0) {
            error.replace(0, 12, "cannot publish ");
        }
        PublishError(error);
        return kExitUsage;
    }

    // Every file lands in the save directory, packaged or not: none may land on what only the
    // operator may change there (the launchers would refuse the whole release).
    fs::path saveRelative;
    if (!ConfinedOption(options.saveDir, "--save-dir", NameUse::Directory, &saveRelative)) {
        return kExitUsage;
    }
    for (const PackageEntry& entry : entries) {
        fs::path relative;
        NameFault fault = NameFault::None;
        if (ConfineName(entry.name, NameUse::File, relative, fault) &&
            IsReservedPlace(saveRelative / relative)) {
            PublishError("cannot publish " + entry.source.string() + ": in the save directory it would be " +
                         (saveRelative / relative).generic_string() +
                         ", the release key or state, which releases never replace");
            return kExitUsage;
        }
    }

    // Files below a packaged directory travel in its package instead of on their own.
    std::map<std::string, std::vector<PackageEntry>> packaged;
    std::vector<PublishedFile> files;
    for (const PackageEntry& entry : entries) {
        const std::string utf8 = NarrowToUtf8(entry.name);
        auto package =
            std::find_if(options.packages.begin(), options.packages.end(), [&](const std::string& dir) {
                return utf8.compare(0, dir.size() + 1, dir + "/") == 0;
            });
        if (package != options.packages.end()) {
            packaged[*package].push_back(entry);
        } else {
            PublishedFile file;
            file.name = entry.name;
            file.source = entry.source;
            files.push_back(std::move(file));
        }
    }
    std::vector<PublishedFile> packages;
    for (const std::string& dir : options.packages) {
        if (packaged[dir].empty()) {
            PublishError("--package " + dir + ": no files below " + (options.gameDir / dir).string());
            return kExitUsage;
        }
        std::string flat = dir;
        std::replace(flat.begin(), flat.end(), '/', '_');
        PublishedFile package;
        if (!ToNarrow(flat + kPackageExtension, "package name", package.name)) {
            return kExitUsage;
        }
        package.source = packageDir / (flat + kPackageExtension);
        packages.push_back(package);
    }
    DeleteOrders deleteOrders;
    if (!MergeDeleteOrders(options, previous ? previous->folder / kDeleteConfigFileName : fs::path(),
                           deleteOrders)) {
        return kExitUsage;
    }
    ReleaseLauncher launcher;
    if (!ChooseLauncher(options, previous, launcher)) {
        return kExitUsage;
    }

    if (options.dryRun) {
        return PrintDryRun(options, files, packages, packaged, deleteOrders, launcher, httpRoot);
    }

    boost::system::error_code failed;
    fs::create_directories(packageDir, failed);
    for (size_t i = 0; i < packages.size(); ++i) {
        if (!WritePackage(packages[i].source, packaged[options.packages[i]], error)) {
            PublishError(error);
            return kExitFailed;
        }
        files.push_back(packages[i]);
    }

    pt::ptree fileList;
    std::uintmax_t totalBytes = 0;
    std::map<std::string, std::string> downloads; // for a signed release: name -> SHA-256
    std::size_t mapsWritten = 0;
    for (PublishedFile& file : files) {
        if (!Describe(file, true) || !PlaceOnHost(httpRoot, file) ||
            !PlaceMapOnHost(httpRoot, file, mapsWritten)) {
            return kExitFailed;
        }
        if (!options.signing.keys.empty()) {
            downloads[file.name] = ComputeFileSha256(file.source);
        }
        pt::ptree entry;
        entry.put(kKeyName, file.name);
        entry.put(kKeyPath, ServerPath(file.sha1));
        entry.put(kKeySha1, file.sha1);
        entry.put(kKeySize, file.size);
        fileList.push_back({"file", entry});
        totalBytes += file.size;
    }

    pt::ptree hostList;
    for (const std::string& host : options.hosts) {
        hostList.push_back({"host", pt::ptree(host)});
    }
    pt::ptree updater;
    updater.push_back({kKeyHostList, hostList});
    std::string narrow;
    if (!ToNarrow(options.saveDir, "--save-dir", narrow)) {
        return kExitUsage;
    }
    updater.push_back({kKeySaveDir, pt::ptree(narrow)});
    updater.push_back({kKeyFileList, fileList});

    pt::ptree info;
    if (!ToNarrow(options.updaterName, "--updater", narrow)) {
        return kExitUsage;
    }
    info.push_back({kKeyUpdaterName, pt::ptree(narrow)});
    if (!ToNarrow(options.gameClientPath, "--gameclient", narrow)) {
        return kExitUsage;
    }
    info.push_back({kKeyGameClientPath, pt::ptree(narrow)});
    info.push_back({kKeyUpdater, updater});

    // The release's version files are written under a name no reader takes for a release, and
    // appear under its number whole. A folder of that name left by a publish cut short holds
    // nothing anybody serves.
    const std::uint64_t number = NextReleaseNumber(options.outDir);
    const fs::path releaseFolder = ReleaseFolder(options.outDir, number);
    const fs::path partial = releaseFolder.string() + ".partial";
    fs::remove_all(partial, failed);
    fs::create_directories(partial, failed);
    if (failed) {
        PublishError("cannot create " + partial.string() + ": " + failed.message());
        return kExitFailed;
    }
    const auto abandon = [&](int code) {
        boost::system::error_code ignored;
        fs::remove_all(partial, ignored);
        return code;
    };

    // The version server's list: where the launcher keeps each of its own files.
    pt::ptree list;
    list.push_back({kLauncherInfoFileName, pt::ptree(kUpdaterDir.string())});
    if (!deleteOrders.empty()) {
        pt::ptree orders;
        for (const auto& order : deleteOrders) {
            if (!ToNarrow(order.first, "--delete", narrow)) {
                return abandon(kExitUsage);
            }
            orders.push_back({narrow, pt::ptree(order.second)});
        }
        if (!WriteInfo(partial / kDeleteConfigFileName, orders)) {
            return abandon(kExitFailed);
        }
        list.push_back({kDeleteConfigFileName, pt::ptree()});
    }
    if (!launcher.source.empty()) {
        fs::copy_file(launcher.source, partial / kLauncherExeName, fs::copy_options::overwrite_existing,
                      failed);
        if (failed) {
            PublishError("cannot copy " + launcher.source.string() + ": " + failed.message());
            return abandon(kExitFailed);
        }
        list.push_back({kLauncherExeName, pt::ptree()});
    }
    if (!WriteInfo(partial / kLauncherInfoFileName, info) || !WriteInfo(partial / kUpdaterFileList, list)) {
        return abandon(kExitFailed);
    }
    SignatureContext signatureContext;
    signatureContext.channel = options.channel;
    signatureContext.previous = previous ? previous->folder : fs::path();
    if (options.channel != kLiveChannel && !options.signing.keys.empty()) {
        signatureContext.liveSequence = LiveSequence(options.outDir);
    }
    std::optional<std::uint64_t> sequence;
    std::string signedSummary;
    if (!WriteReleaseSignature(partial, options.signing, signatureContext, downloads, sequence,
                               signedSummary)) {
        return abandon(kExitFailed);
    }
    if (!SyncFolder(partial, error)) {
        PublishError(error);
        return abandon(kExitFailed);
    }
    // Another publish into the same directory at the same time may have taken the number.
    if (fs::exists(fs::symlink_status(releaseFolder, failed))) {
        PublishError(releaseFolder.string() + " appeared while this release was made: another publish took "
                                              "its number; publish again");
        return abandon(kExitFailed);
    }
    fs::rename(partial, releaseFolder, failed);
    if (failed) {
        PublishError("cannot place " + releaseFolder.string() + ": " + failed.message());
        return abandon(kExitFailed);
    }
    (void)FileManager::GetInstance().SyncDirectory(releaseFolder.parent_path());

    // The record, then the channel: a channel never names a release that is not whole.
    ChannelState channel;
    if (!ReadChannel(options.outDir, options.channel, channel)) {
        channel = ChannelState{options.channel, 0, ""}; // a channel's first release
    }
    channel.release = number;
    if (!WriteReleaseRecord(options.outDir, ReleaseRecord{number, options.channel, sequence}, error) ||
        !WriteChannel(options.outDir, channel, error) ||
        (options.channel == kLiveChannel && !MirrorLiveRelease(releaseFolder, versionRoot, error))) {
        PublishError(error);
        return kExitFailed;
    }

    std::cout << "published " << files.size() << " file(s) (" << options.packages.size() << " package(s)), "
              << totalBytes << " bytes, " << deleteOrders.size() << " deletion order(s), " << mapsWritten
              << " chunk map(s) written\n"
              << "  release " << number << " of channel " << options.channel << ": " << releaseFolder.string()
              << "\n"
              << "  download hosts serve: " << httpRoot.string() << "\n";
    if (options.channel == kLiveChannel) {
        std::cout << "  version server serves: " << versionRoot.string() << "\n";
    } else {
        std::cout << "  version-server --release-dir " << options.outDir.string()
                  << " serves it to launchers set to channel " << options.channel << "\n";
    }
    std::cout << signedSummary << std::flush;
    return kExitOk;
}
