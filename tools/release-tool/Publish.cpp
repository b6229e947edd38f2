// publish: turns a game build directory into a release: the manifest of the updater group, the
// packages, the download hosts' document tree and the version server's directory.

#include "tools/release-tool/Command.hpp"

#include "support/Confinement.hpp"
#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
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
};

// One line of the manifest's file list, with the file whose bytes the hosts serve for it.
struct PublishedFile {
    std::string name; // GBK
    fs::path source;
    std::string sha1;
    std::uintmax_t size = 0;
};

bool TakeValue(const std::vector<std::string>& arguments, size_t& index, std::string& value)
{
    if (index + 1 >= arguments.size()) {
        ReportError(arguments[index] + " needs a value (see release-tool publish --help)");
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
        ReportError(what + " \"" + utf8 + "\" holds characters that GBK cannot store");
        return false;
    }
    return true;
}

// A name the launcher will take as a path below its game directory: refused here, naming the
// option, when the launcher would refuse it, so that no release is published that players
// cannot apply.
bool ConfinedOption(const std::string& utf8, const std::string& what, NameUse use)
{
    std::string narrow;
    if (!ToNarrow(utf8, what, narrow)) {
        return false;
    }
    fs::path relative;
    NameFault fault = NameFault::None;
    if (!ConfineName(narrow, use, relative, fault)) {
        ReportError(what + " \"" + utf8 + "\" " + NameFaultText(fault) +
                    ": the launcher only works below its game directory");
        return false;
    }
    return true;
}

bool ParseOptions(const std::vector<std::string>& arguments, PublishOptions& options)
{
    std::vector<std::string> positional;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string value;
        if (argument == "--host" || argument == "--package" || argument == "--updater" ||
            argument == "--gameclient" || argument == "--save-dir" || argument == "--launcher" ||
            argument == "--delete") {
            if (!TakeValue(arguments, i, value)) {
                return false;
            }
        } else if (argument.compare(0, 2, "--") == 0) {
            ReportError("unknown option " + argument + " (see release-tool publish --help)");
            return false;
        } else {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--host") {
            if (!IsHost(value)) {
                ReportError("publish: --host \"" + value +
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
                    ReportError("publish: --delete " + value + "=" + stamp + ": \"" + stamp +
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
    if (options.hosts.empty()) {
        ReportError("at least one --host is needed: the launcher downloads from the first one");
        return false;
    }
    if (options.updaterName.empty()) {
        ReportError("--updater must name the updater program");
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
            ReportError("publish: --delete " + order.first + " is given twice");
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
            ReportError(std::string("publish: ") + option + " " + repeated + " is given twice");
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
        ReportError("cannot place " + file.source.string() + " in " + httpRoot.string() + ": " +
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
        ReportError("cannot write " + path.string() + ": " + error.what());
        return false;
    }
    return true;
}

bool Describe(PublishedFile& file)
{
    boost::system::error_code failed;
    file.size = fs::file_size(file.source, failed);
    if (failed) {
        ReportError("cannot read " + file.source.string() + ": " + failed.message());
        return false;
    }
    file.sha1 = ComputeFileSha1(file.source);
    return true;
}

} // namespace

int RunPublish(const std::vector<std::string>& arguments)
{
    PublishOptions options;
    if (!ParseOptions(arguments, options)) {
        return kExitUsage;
    }
    const fs::path httpRoot = options.outDir / "http";
    const fs::path versionRoot = options.outDir / "version";
    const fs::path packageDir = options.outDir / "packages";

    std::vector<PackageEntry> entries;
    std::string error;
    if (!CollectPackageEntries(options.gameDir, entries, error)) {
        ReportError(error);
        return kExitFailed;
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
            files.push_back({entry.name, entry.source, {}, 0});
        }
    }
    boost::system::error_code failed;
    fs::create_directories(packageDir, failed);
    for (const std::string& dir : options.packages) {
        const std::vector<PackageEntry>& content = packaged[dir];
        if (content.empty()) {
            ReportError("--package " + dir + ": no files below " + (options.gameDir / dir).string());
            return kExitFailed;
        }
        std::string flat = dir;
        std::replace(flat.begin(), flat.end(), '/', '_');
        PublishedFile package;
        if (!ToNarrow(flat + kPackageExtension, "package name", package.name)) {
            return kExitFailed;
        }
        package.source = packageDir / (flat + kPackageExtension);
        if (!WritePackage(package.source, content, error)) {
            ReportError(error);
            return kExitFailed;
        }
        files.push_back(package);
    }

    pt::ptree fileList;
    std::uintmax_t totalBytes = 0;
    for (PublishedFile& file : files) {
        if (!Describe(file) || !PlaceOnHost(httpRoot, file)) {
            return kExitFailed;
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
        return kExitFailed;
    }
    updater.push_back({kKeySaveDir, pt::ptree(narrow)});
    updater.push_back({kKeyFileList, fileList});

    pt::ptree info;
    if (!ToNarrow(options.updaterName, "--updater", narrow)) {
        return kExitFailed;
    }
    info.push_back({kKeyUpdaterName, pt::ptree(narrow)});
    if (!ToNarrow(options.gameClientPath, "--gameclient", narrow)) {
        return kExitFailed;
    }
    info.push_back({kKeyGameClientPath, pt::ptree(narrow)});
    info.push_back({kKeyUpdater, updater});

    // The version server's list: where the launcher keeps each of its own files.
    pt::ptree list;
    list.push_back({kLauncherInfoFileName, pt::ptree(kUpdaterDir.string())});
    fs::create_directories(versionRoot, failed);
    if (failed) {
        ReportError("cannot create " + versionRoot.string() + ": " + failed.message());
        return kExitFailed;
    }
    if (!options.deleteOrders.empty()) {
        pt::ptree orders;
        for (const auto& order : options.deleteOrders) {
            if (!ToNarrow(order.first, "--delete", narrow)) {
                return kExitFailed;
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
            ReportError("cannot copy " + options.launcher.string() + ": " + failed.message());
            return kExitFailed;
        }
        list.push_back({kLauncherExeName, pt::ptree()});
    }
    if (!WriteInfo(versionRoot / kLauncherInfoFileName, info) ||
        !WriteInfo(versionRoot / kUpdaterFileList, list)) {
        return kExitFailed;
    }

    std::cout << "published " << files.size() << " file(s) (" << options.packages.size() << " package(s)), "
              << totalBytes << " bytes\n"
              << "  download hosts serve: " << httpRoot.string() << "\n"
              << "  version server serves: " << versionRoot.string() << std::endl;
    return kExitOk;
}
