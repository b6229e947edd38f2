#pragma once
// The private directory every harness keeps its files in.
//
// It is created once per process below $TMPDIR (scripts/fuzz points that at a directory of its
// own and removes it after each run, so even a harness that crashed leaves nothing behind) and
// removed at a normal exit. The current directory stays as it was: libFuzzer reads its corpus
// and writes its findings by the names it was given.
//
// The run log opens "Log/" below the current directory on its first entry and keeps that
// stream. It is opened once from inside the scratch directory, where a regular file named "Log"
// stands in the way: the log's entries are then dropped for the whole run, instead of growing a
// file by a line or two per input wherever the fuzzer was started.

#include "support/Log.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace fuzz {

// Stops the run as a finding: libFuzzer saves the input that got here.
[[noreturn]] inline void Fail(const std::string& why)
{
    std::fprintf(stderr, "harness check failed: %s\n", why.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void Require(bool condition, const std::string& why)
{
    if (!condition) {
        Fail(why);
    }
}

inline void RemoveScratch();

inline const boost::filesystem::path& Scratch()
{
    static const boost::filesystem::path directory = []() {
        namespace fs = boost::filesystem;
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/launcher-fuzz-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) {
            Fail("cannot create a scratch directory below " + pattern);
        }
        const fs::path made = fs::canonical(pattern);
        std::ofstream((made / kLogDirectory).string()).put('\n');
        const fs::path started = fs::current_path();
        fs::current_path(made);
        (void)GetLogStream();
        fs::current_path(started);
        return made;
    }();
    static const bool registered = std::atexit(RemoveScratch) == 0;
    (void)registered;
    return directory;
}

inline void RemoveScratch()
{
    boost::system::error_code ignored;
    boost::filesystem::remove_all(Scratch(), ignored);
}

// Replaces the file with exactly these bytes.
inline void WriteBytes(const boost::filesystem::path& path, const unsigned char* data, std::size_t size)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    Require(!out.fail(), "cannot write " + path.string());
}

inline std::string ReadBytes(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace fuzz
