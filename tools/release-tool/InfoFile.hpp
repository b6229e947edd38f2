#pragma once
// The INFO files of a release, read and written through the platform layer: the same bytes on
// every system ("\n" line ends, never the text mode of a Windows stream) under a path of any
// name (a narrow file stream would take it in the system's code page).

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

// As boost::property_tree::read_info, throwing its info_parser_error, named after path, when
// the file is missing, larger than an INFO file the launcher takes, or not INFO text.
void ReadInfoFile(const boost::filesystem::path& path, boost::property_tree::ptree& tree);

// As boost::property_tree::write_info with four blanks per level, replacing the file; throws
// info_parser_error, named after path, when it cannot be written.
void WriteInfoFile(const boost::filesystem::path& path, const boost::property_tree::ptree& tree);
