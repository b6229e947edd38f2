#pragma once
// Runs a piece of a test in a child process with a small tmpfs mounted over a directory, in a
// mount namespace of the child's own: a full file system without touching the machine's. The
// tests run as root in a namespace of their own (scripts/lib/netns.sh); where a mount namespace
// or the mount is refused, the child says so and the test is skipped.
//
//   const ChildResult result = RunWithTmpfs("game", 1 << 20, [] { ...; return failures; });
//   if (result.skipped) GTEST_SKIP() << result.text;
//   EXPECT_EQ(result.text, "");
//
// The body returns the text of its failed checks (empty: all held); gtest's own assertions do
// not reach the parent from the child. Windows has no such mount for a test: there the test is
// skipped.

#include <boost/filesystem/operations.hpp>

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

#include <cerrno>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

inline ChildResult RunWithTmpfs(const boost::filesystem::path& directory, std::size_t bytes,
                                const std::function<std::string()>& body)
{
    constexpr int kSkip = 77;
    int channel[2];
    if (::pipe(channel) != 0) {
        return {false, "pipe failed"};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string text;
        int code = 0;
        boost::system::error_code ignored;
        boost::filesystem::create_directories(directory, ignored);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            text = std::string("no private tmpfs can be mounted here: ") + std::strerror(errno);
            code = kSkip;
        } else {
            text = body();
        }
        (void)!::write(channel[1], text.data(), text.size());
        ::_exit(code);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(channel[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) {
        return {false, "the child ended abnormally: " + text};
    }
    return {WEXITSTATUS(status) == kSkip, text};
}

#endif
