/*
 * Gives each file-system test a fresh temporary directory that is also the current directory, and
 * afterwards restores the previous directory and deletes the temporary one. SetUp and TearDown
 * both call RestartLog, and ReadLog looks for log files under m_dir. The file helpers write and
 * read raw bytes with no text conversion.
 */
#include "tests/common/TestDir.hpp"

#include "support/Log.hpp"
#include "support/Text.hpp"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

void TestDir::SetUp()
{
    m_previousDir = fs::current_path();
    // Each % in the pattern becomes a random hex digit, so repeated or parallel tests get separate
    // directories.
    m_dir = fs::temp_directory_path() / fs::unique_path("launcher-test-%%%%-%%%%-%%%%");
    fs::create_directories(m_dir);
    fs::current_path(m_dir);
    RestartLog();
}

void TestDir::TearDown()
{
    RestartLog();
    fs::current_path(m_previousDir);
    // The error_code overloads report failures here instead of throwing, so a cleanup that fails
    // does not become a second failure of the test.
    boost::system::error_code ignored;
    // Tests make read-only files on purpose; give the owner write access back so all goes.
    for (fs::recursive_directory_iterator it(m_dir, ignored), end; it != end; it.increment(ignored)) {
        fs::permissions(it->path(), fs::owner_all | fs::add_perms, ignored);
    }
    fs::remove_all(m_dir, ignored);
}

void TestDir::WriteFile(const fs::path& path, const std::string& bytes)
{
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    // The std::filesystem path is built from the native string so that wide Windows names pass
    // through unchanged; trunc drops any earlier content.
    std::ofstream out(std::filesystem::path(path.native()), std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string TestDir::ReadFile(const fs::path& path)
{
    std::ifstream in(std::filesystem::path(path.native()), std::ios::binary);
    std::ostringstream content;
    // A file that could not be opened gives no characters, so the result is an empty string rather
    // than an exception.
    content << in.rdbuf();
    return content.str();
}

std::string TestDir::ReadLog() const
{
    std::string all;
    const fs::path logDir = m_dir / kLogDirectory;
    if (!fs::is_directory(logDir)) {
        return all;
    }
    // Every file in the log directory is concatenated, in the order the file system lists them.
    for (const fs::directory_entry& entry : fs::directory_iterator(logDir)) {
        all += ReadFile(entry.path());
    }
    return all;
}

std::string TestDir::ReadLogUtf8() const
{
    std::string text = NarrowToUtf8(ReadLog());
    boost::algorithm::replace_all(text, "\r\n", "\n");
    return text;
}

std::string Gbk(const std::string& utf8)
{
    return Utf8ToNarrow(utf8);
}
