#pragma once
// A link to a directory, of the kind an ordinary user can make: a symbolic link on Linux, a
// junction (a mount-point reparse point, as "mklink /j" makes it) on Windows, where symbolic
// links need a privilege. False when this system cannot make one.

#include <boost/filesystem/path.hpp>

bool MakeDirectoryLink(const boost::filesystem::path& link, const boost::filesystem::path& target);
