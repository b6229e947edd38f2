#pragma once
// Update packages (".zelt"): one zlib stream holding the 13-byte signature kPackageMagic and
// then entries of (u32 LE name length, name in GBK, u32 LE content length, content).

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

// Writes every entry below destination (created when missing). False on the first failure;
// files written before it stay. An entry whose name is absolute or climbs out of destination
// with ".." is refused before anything of it is written, and a package that ends inside an
// entry, or whose zlib data are corrupt, is a failure.
bool UnpackPackage(const boost::filesystem::path& destination, const boost::filesystem::path& package);

// One file to put into a package: its name inside the package (GBK, "/" between levels) and
// the file on disk whose bytes become its content.
struct PackageEntry {
    std::string name;
    boost::filesystem::path source;
};

// Writes the package file; false (with nothing left at packagePath) when a source cannot be
// read or the package cannot be written.
bool WritePackage(const boost::filesystem::path& packagePath, const std::vector<PackageEntry>& entries);
