#pragma once
// Which file below the served directory a requested name means.
//
// Names arrive as GBK bytes with "/" or "\" between levels and are looked up as UTF-8 names, the
// same conversion the launcher uses for its own paths. A name never reaches outside the
// directory: absolute names, ".." levels and symbolic links that lead out are refused.

#include <boost/filesystem/path.hpp>

#include <string>

struct PublishedLookup {
    boost::filesystem::path path; // canonical path of the file; empty when refused
    std::string refusal;          // why the name was refused, for the log
};

// root must be canonical (boost::filesystem::canonical). The result is not yet known to be a
// regular file: the caller checks that on the descriptor it opens.
PublishedLookup FindPublished(const boost::filesystem::path& root, const std::string& narrowName);

// The name as UTF-8 for the log; bytes that are not GBK are written as \xNN.
std::string NameForLog(const std::string& narrowName);
