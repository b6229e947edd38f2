#pragma once
// The one fixture for tests that touch the file system: a fresh temporary directory that is
// also the current directory (the launcher works relative to it), and a fresh run log.

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include <string>

class TestDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes bytes to path (relative to the directory), creating parent directories.
    static void WriteFile(const boost::filesystem::path& path, const std::string& bytes);
    static std::string ReadFile(const boost::filesystem::path& path);
    // Everything logged so far in this test (GBK bytes, CR LF line ends); empty when no log.
    std::string ReadLog() const;
    // The same as UTF-8 with LF line ends, for readable assertions.
    std::string ReadLogUtf8() const;

    boost::filesystem::path m_dir;

private:
    boost::filesystem::path m_previousDir;
};

// Bytes of a UTF-8 literal in GBK, for assertions on logs and files.
std::string Gbk(const std::string& utf8);
