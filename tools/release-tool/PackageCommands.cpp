// pack, list and unpack: the package subcommands of release-tool.

#include "tools/release-tool/Command.hpp"

#include "support/Package.hpp"
#include "support/PackageTree.hpp"
#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <iostream>

namespace fs = boost::filesystem;

namespace {

// A stored name for the terminal: UTF-8, or its bytes escaped when they are not valid GBK.
std::string PrintableName(const std::string& narrow)
{
    try {
        return NarrowToUtf8(narrow);
    } catch (const boost::system::system_error&) {
        std::string escaped;
        for (const char c : narrow) {
            const unsigned char byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7F) {
                escaped.push_back(c);
            } else {
                char hex[5];
                std::snprintf(hex, sizeof(hex), "\\x%02X", byte);
                escaped += hex;
            }
        }
        return escaped;
    }
}

} // namespace

int RunPack(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 2) {
        return ReportUsage("pack");
    }
    const fs::path package = arguments[0];
    const fs::path directory = arguments[1];
    std::vector<PackageEntry> entries;
    std::string error;
    // A package written into the tree it packs must not swallow itself, or an earlier copy.
    const std::vector<fs::path> skip = {package, package.string() + ".partial"};
    // What the tree holds is refused before anything is written, like any other bad input.
    if (!CollectPackageEntries(directory, entries, error, skip)) {
        ReportError(error);
        return kExitUsage;
    }
    if (!WritePackage(package, entries, error)) {
        ReportError(error);
        return kExitFailed;
    }
    std::cout << "packed " << entries.size() << " file(s) into " << package.string() << std::endl;
    return kExitOk;
}

int RunList(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1) {
        return ReportUsage("list");
    }
    std::vector<PackageListing> listing;
    std::string error;
    const bool complete = ListPackage(arguments[0], listing, error);
    uint64_t total = 0;
    for (const PackageListing& entry : listing) {
        fs::path path;
        std::string refusal;
        const bool accepted = PackageEntryPath(entry.name, path, refusal);
        std::cout << entry.size << "\t" << PrintableName(entry.name);
        if (!accepted) {
            std::cout << "\t(refused when unpacking: " << refusal << ")";
        }
        std::cout << "\n";
        total += entry.size;
    }
    // The totals describe a whole package; of one that is missing or cut short, only the entries
    // read before the fault are shown, then why it stopped.
    if (!complete) {
        std::cout.flush();
        ReportError(arguments[0] + ": " + error);
        return kExitFailed;
    }
    std::cout << listing.size() << " entr" << (listing.size() == 1 ? "y" : "ies") << ", " << total << " bytes"
              << std::endl;
    return kExitOk;
}

int RunUnpack(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 2) {
        return ReportUsage("unpack");
    }
    std::string error;
    if (!UnpackPackage(arguments[1], arguments[0], error)) {
        ReportError("cannot unpack " + arguments[0] + ": " + error);
        return kExitFailed;
    }
    return kExitOk;
}
