// publish: turns a game build directory into a release: the manifest of the updater group, the
// packages, the download hosts' document tree and the version server's directory.

#include "tools/release-tool/Command.hpp"
#include "tools/release-tool/ReleaseHistory.hpp"
#include "tools/release-tool/Signing.hpp"

#include "support/ChunkMap.hpp"
#include "support/Confinement.hpp"
#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/FileManager.hpp"
#include "support/Limits.hpp"
#include "support/Package.hpp"
#include "support/PackageTree.hpp"
#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <arpa/inet.h>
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
        const std::string address = name.substr(1, close - 1);
        in6_addr parsed;
        if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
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
            argument == "--delete") {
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
    if (!CheckSigning(options.signing, options.outDir / "version")) {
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
        pt::write_info(path.string(), tree, std::locale(), pt::info_writer_settings<char>(' ', 4));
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
        pt::read_info(path.string(), tree);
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

// What publish would do, worked out from the build alone: files are hashed, packages are not
// made, and nothing is written anywhere.
int PrintDryRun(const PublishOptions& options, std::vector<PublishedFile>& files,
                const std::vector<PublishedFile>& packages,
                std::map<std::string, std::vector<PackageEntry>>& packaged, const DeleteOrders& orders,
                const fs::path& httpRoot)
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
    if (!options.launcher.empty()) {
        std::cout << "  new launcher: " << options.launcher.string() << "\n";
    }
    for (const auto& order : orders) {
        std::cout << "  deletion order: " << order.first << (order.second.empty() ? "" : "=" + order.second)
                  << "\n";
    }
    std::cout << "would publish " << files.size() + packages.size() << " file(s) (" << packages.size()
              << " package(s)), " << totalBytes << " bytes outside packages, " << newOnHosts
              << " of those files new on the hosts, " << orders.size() << " deletion order(s)" << std::endl;
    return kExitOk;
}

} // namespace

int RunPublish(const std::vector<std::string>& arguments)
{
    PublishOptions options;
    if (!ParseOptions(arguments, options) || !CheckBuild(options)) {
        return kExitUsage;
    }
    const fs::path httpRoot = options.outDir / "http";
    const fs::path versionRoot = options.outDir / "version";
    const fs::path packageDir = options.outDir / "packages";

    std::vector<PackageEntry> entries;
    std::string error;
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
    if (!MergeDeleteOrders(options, versionRoot / kDeleteConfigFileName, deleteOrders)) {
        return kExitUsage;
    }

    if (options.dryRun) {
        return PrintDryRun(options, files, packages, packaged, deleteOrders, httpRoot);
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

    // The version server's list: where the launcher keeps each of its own files.
    pt::ptree list;
    list.push_back({kLauncherInfoFileName, pt::ptree(kUpdaterDir.string())});
    fs::create_directories(versionRoot, failed);
    if (failed) {
        PublishError("cannot create " + versionRoot.string() + ": " + failed.message());
        return kExitFailed;
    }
    if (!deleteOrders.empty()) {
        pt::ptree orders;
        for (const auto& order : deleteOrders) {
            if (!ToNarrow(order.first, "--delete", narrow)) {
                return kExitUsage;
            }
            orders.push_back({narrow, pt::ptree(order.second)});
        }
        if (!WriteInfo(versionRoot / kDeleteConfigFileName, orders)) {
            return kExitFailed;
        }
        list.push_back({kDeleteConfigFileName, pt::ptree()});
    } else {
        fs::remove(versionRoot / kDeleteConfigFileName, failed);
    }
    if (!options.launcher.empty()) {
        fs::copy_file(options.launcher, versionRoot / kLauncherExeName, fs::copy_options::overwrite_existing,
                      failed);
        if (failed) {
            PublishError("cannot copy " + options.launcher.string() + ": " + failed.message());
            return kExitFailed;
        }
        list.push_back({kLauncherExeName, pt::ptree()});
    }
    if (!WriteInfo(versionRoot / kLauncherInfoFileName, info) ||
        !WriteInfo(versionRoot / kUpdaterFileList, list)) {
        return kExitFailed;
    }
    if (!RecordRelease(options.outDir, versionRoot / kLauncherInfoFileName, error)) {
        PublishError(error);
        return kExitFailed;
    }

    std::cout << "published " << files.size() << " file(s) (" << options.packages.size() << " package(s)), "
              << totalBytes << " bytes, " << deleteOrders.size() << " deletion order(s), " << mapsWritten
              << " chunk map(s) written\n"
              << "  download hosts serve: " << httpRoot.string() << "\n"
              << "  version server serves: " << versionRoot.string() << std::endl;
    return WriteReleaseSignature(versionRoot, options.signing, downloads) ? kExitOk : kExitFailed;
}
