#pragma once
// Update packages (".zelt"): one zlib stream holding the 13-byte signature kPackageMagic and
// then entries of (u32 LE name length, name in GBK, u32 LE content length, content).

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Writes every entry below destination (created when missing). Each entry is written beside its
// place (UnpackingPathFor) and then replaces the file there in one rename, so a failure or a cut
// at any moment leaves every file whole: old, or new. True only when every entry is in place and
// durable (synced to the disk). False on the first failure; entries replaced before it stay
// replaced, the one being written keeps its old file. An entry whose name is absolute, climbs out
// of destination with "..", leads through a symbolic link out of it or names the release key or
// state is refused before anything of it is written, and a package that ends inside an entry,
// whose zlib data are corrupt, or that holds bytes after its zlib stream, is a failure.
bool UnpackPackage(const boost::filesystem::path& destination, const boost::filesystem::path& package);
// The same, with the reason of a failure in error (English, for operator tools).
bool UnpackPackage(const boost::filesystem::path& destination, const boost::filesystem::path& package,
                   std::string& error);

// Where an entry for target is written before it replaces target.
inline const std::string kUnpackingSuffix = ".unpacking";
boost::filesystem::path UnpackingPathFor(const boost::filesystem::path& target);

// One file to put into a package: its name inside the package (GBK, "/" between levels) and
// the file on disk whose bytes become its content.
struct PackageEntry {
    std::string name;
    boost::filesystem::path source;
};

// Writes the package file; false (with nothing left at packagePath) when a source cannot be
// read or the package cannot be written. Names that UnpackPackage would refuse, and a name
// given twice, are refused here too, so no package is made that the launcher cannot apply.
// Contents are streamed: memory use does not grow with the size of the files.
bool WritePackage(const boost::filesystem::path& packagePath, const std::vector<PackageEntry>& entries);
bool WritePackage(const boost::filesystem::path& packagePath, const std::vector<PackageEntry>& entries,
                  std::string& error);

// One entry as stored in a package: its raw GBK name and the length of its content.
struct PackageListing {
    std::string name;
    uint32_t size = 0;
};

// Reads the whole package without writing anything. False with the reason in error when it is
// not a package or is cut short or corrupt; listing then holds the entries before the fault.
bool ListPackage(const boost::filesystem::path& package, std::vector<PackageListing>& listing,
                 std::string& error);

// How the files below a destination stand against a package's entries.
struct PackageFindings {
    std::size_t entries = 0;
    // Places (below the destination) with no regular file, and those whose size or content
    // differs from the entry's. Several entries of one name are each compared.
    std::vector<boost::filesystem::path> missing;
    std::vector<boost::filesystem::path> differing;
};

// Reads the whole package and compares every entry with the file at its place below
// destination, by size and then byte for byte; nothing is written. A place that leads through a
// symbolic link out of destination counts as differing. False with the reason in error when the
// package cannot be read to its end or an entry name is refused; findings then hold the entries
// before the fault.
bool ComparePackage(const boost::filesystem::path& destination, const boost::filesystem::path& package,
                    PackageFindings& findings, std::string& error);

// Where an entry name lands below the destination, by the launcher's one rule for names from
// outside (ConfineName, for a file). False with the reason in error when it is refused.
bool PackageEntryPath(const std::string& name, boost::filesystem::path& relative, std::string& error);
