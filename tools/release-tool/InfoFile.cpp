/*
 * Reads INFO text into a property tree from a file no larger than kInfoFileLimit, and writes a
 * tree back through FileManager. Every failure, whether opening, the size cap, parsing or writing,
 * becomes an info_parser_error that names the path, so a caller catches one exception type.
 */
#include "tools/release-tool/InfoFile.hpp"

#include "support/FileManager.hpp"
#include "support/Limits.hpp"

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <string>

namespace pt = boost::property_tree;

void ReadInfoFile(const boost::filesystem::path& path, pt::ptree& tree)
{
    std::string text;
    if (!FileManager::ReadSmallFile(path, kInfoFileLimit, text)) {
        throw pt::info_parser_error("cannot open file (missing, not a file, or larger than " +
                                        std::to_string(kInfoFileLimit) + " bytes)",
                                    path.string(), 0);
    }
    std::istringstream in(text);
    try {
        pt::read_info(in, tree);
    } catch (const pt::info_parser_error& error) {
        // Parsing a string stream names no file, so the error is thrown again with the path and
        // the parser's line.
        throw pt::info_parser_error(error.message(), path.string(), error.line());
    }
}

void WriteInfoFile(const boost::filesystem::path& path, const pt::ptree& tree)
{
    std::ostringstream out;
    pt::write_info(out, tree, pt::info_writer_settings<char>(' ', 4));
    const std::string bytes = out.str();
    FileManager& files = FileManager::GetInstance();
    FileManager::FileHandle file = files.OpenForWrite(path, false);
    if (!file) {
        throw pt::info_parser_error("cannot open file", path.string(), 0);
    }
    const bool written = files.WriteAll(*file, bytes.data(), static_cast<int64_t>(bytes.size()));
    // The handle is closed before the result is checked, so a failed write still releases it.
    files.CloseFile(file);
    if (!written) {
        throw pt::info_parser_error("write error", path.string(), 0);
    }
}
