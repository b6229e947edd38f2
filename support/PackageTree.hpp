#pragma once
// The files of a directory tree as package entries, for the tools that build packages.

#include "support/Package.hpp"

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

// Every regular file below directory, named by its path relative to directory with "/" between
// levels and converted to GBK, sorted by name so that the same tree always gives the same
// package. Files equal to one of the paths in skip (for example the package being written
// into the tree) are left out. False with the reason in error, naming the file, when a name
// cannot be stored: a character GBK cannot hold (it would come back as "?"), a "\" (it would
// unpack as a directory level), or an entry that is neither a file nor a directory (a symbolic
// link, a device). Empty directories are not kept: a package holds only files.
bool CollectPackageEntries(const boost::filesystem::path& directory, std::vector<PackageEntry>& entries,
                           std::string& error, const std::vector<boost::filesystem::path>& skip = {});
