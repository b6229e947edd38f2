/*
 * Builds package entries from a directory tree: CollectPackageEntries walks it with a recursive
 * iterator, passes over directories and the paths in skip, and refuses anything that is not a
 * regular file. Each remaining file is named by its path relative to the tree, converted to GBK
 * through NarrowName, and the list is sorted by that name. IsSkipped matches by file identity, so
 * a skip path spelled differently still matches.
 */
#include "support/PackageTree.hpp"

#include "support/Text.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace fs = boost::filesystem;

namespace {

// The GBK name of a file, or false when the name would not come back as the same file.
bool NarrowName(const std::string& utf8, std::string& narrow, std::string& error)
{
    // A "\" would unpack as a directory level, so it is refused before conversion.
    if (utf8.find('\\') != std::string::npos) {
        error = "cannot pack " + utf8 + ": a \"\\\" in a name separates directory levels in a package";
        return false;
    }
    narrow = Utf8ToNarrow(utf8);
    // The name must survive the round trip to GBK and back unchanged; a character GBK cannot hold
    // comes back altered, and a failing conversion counts as not the same.
    bool same = false;
    try {
        same = NarrowToUtf8(narrow) == utf8;
    } catch (const boost::system::system_error&) {
        same = false;
    }
    if (!same) {
        error = "cannot pack " + utf8 + ": the name holds characters that GBK cannot store";
        return false;
    }
    return true;
}

bool IsSkipped(const fs::path& file, const std::vector<fs::path>& skip)
{
    boost::system::error_code failed;
    for (const fs::path& other : skip) {
        // A skip path that does not exist yet, such as a package not written so far, is passed
        // over; a failed comparison counts as no match.
        if (fs::exists(other, failed) && fs::equivalent(file, other, failed)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool CollectPackageEntries(const fs::path& directory, std::vector<PackageEntry>& entries, std::string& error,
                           const std::vector<fs::path>& skip)
{
    // Cleared first, so a failure leaves only the entries gathered before it.
    entries.clear();
    boost::system::error_code failed;
    if (!fs::is_directory(directory, failed)) {
        error = directory.string() + " is not a directory";
        return false;
    }
    fs::recursive_directory_iterator it(directory, failed);
    const fs::recursive_directory_iterator end;
    // The first listing error ends the loop and is reported after it.
    for (; !failed && it != end; it.increment(failed)) {
        const fs::path& path = it->path();
        // symlink_status does not follow a link, so a symbolic link shows as a link and is refused
        // below.
        const fs::file_status status = it->symlink_status(failed);
        if (failed) {
            break;
        }
        if (fs::is_directory(status)) {
            continue;
        }
        // generic_string puts "/" between levels, as package names require.
        const std::string relative = path.lexically_relative(directory).generic_string();
        if (!fs::is_regular_file(status)) {
            error = "cannot pack " + relative + ": not a regular file" +
                    (fs::is_symlink(status) ? " (a symbolic link)" : "");
            return false;
        }
        if (IsSkipped(path, skip)) {
            continue;
        }
        PackageEntry entry;
        if (!NarrowName(relative, entry.name, error)) {
            return false;
        }
        entry.source = path;
        entries.push_back(std::move(entry));
    }
    if (failed) {
        error = "cannot list " + directory.string() + ": " + failed.message();
        return false;
    }
    // Sorting by the GBK name makes one tree always give the same order.
    std::sort(entries.begin(), entries.end(),
              [](const PackageEntry& a, const PackageEntry& b) { return a.name < b.name; });
    return true;
}
