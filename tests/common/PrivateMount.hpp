#pragma once
// Runs a piece of a test with a small tmpfs mounted over a directory: a full file system without
// touching the machine's. The test program moves into a mount namespace of its own as it starts,
// while it has one thread (a namespace entered later would hold the calling thread alone, and
// the transfer and hashing threads would write to the real disk); the mount is made there and
// undone after the body. The tests run as root in a namespace of their own
// (scripts/lib/netns.sh); where the namespace or the mount is refused, the test is skipped.
//
//   const ChildResult result = RunWithTmpfs("game", 1 << 20, [] { ...; return failures; });
//   if (result.skipped) GTEST_SKIP() << result.text;
//   EXPECT_EQ(result.text, "");
//
// The body returns the text of its failed checks (empty: all held). It runs in the test's own
// process: a forked child would inherit the bookkeeping of threads it does not have (the spare
// threads that hash downloads) and wait for them forever. Windows has no such mount for a test:
// there the test is skipped.

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <functional>
#include <string>

struct ChildResult {
    bool skipped = false;
    std::string text; // the body's failures, or why it was skipped
};

#ifdef _WIN32

inline ChildResult RunWithTmpfs(const boost::filesystem::path&, std::size_t,
                                const std::function<std::string()>&)
{
    return {true, "Windows has no private small file system for a test: a full disk is tested on Linux"};
}

#else

ChildResult RunWithTmpfs(const boost::filesystem::path& directory, std::size_t bytes,
                         const std::function<std::string()>& body);

#endif
