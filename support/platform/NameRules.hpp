#pragma once
// What the file system adds to the one confinement rule for names from outside (Confinement):
// nothing on Linux; on Windows the names it gives another meaning, and its case-insensitive
// comparison of names.

#include "support/Confinement.hpp"

#include <boost/filesystem/path.hpp>

#include <string>

// The fault of one plain level of a confined name (UTF-8, no separator, not "." or ".."), or
// NameFault::None.
NameFault PlatformLevelFault(const std::string& level);

// Whether two levels name the same entry of a directory.
bool SameLevel(const boost::filesystem::path& a, const boost::filesystem::path& b);

// A key under which two confined paths name the same file: the path itself on Linux, its
// upper-cased form on Windows, whose names differ in case only for the eye.
std::string PlaceKey(const boost::filesystem::path& relative);
