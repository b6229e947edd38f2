#pragma once
// A Linux program run for a test (nginx, the version server): started with its arguments, its
// standard output collected, its standard error going to the test's, and stopped with SIGTERM
// (SIGKILL after five seconds) when the object goes, or when the test's process dies.
//
// On Linux it is the test's own child. The Windows build's tests run under Wine, whose
// CreateProcessW starts a Unix program but hands back no handle to wait for it or signal it:
// there Wine starts tests/common/unix-child.sh, which runs the program and ties its life to two
// loopback connections back to the test (its output, and a control connection whose end stops
// it and brings its exit status back).
//
//   UnixChild server({UnixProgramDir() + "/version-server", "--root", UnixPath(root)});
//   server.waitForOutput([](const std::string& out) { return out.find('\n') != out.npos; }, 10s);

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// How a program ended: its exit status, or the signal that ended it.
struct UnixExit {
    bool exited = false; // false: ended by a signal (or never seen to end)
    int code = -1;       // the exit status, or the signal's number
};

class UnixChild {
public:
    // argv[0] is the program's absolute Unix path. Throws std::runtime_error when it cannot be
    // started at all; a program that starts and fails shows as ended().
    explicit UnixChild(const std::vector<std::string>& argv);
    ~UnixChild();
    UnixChild(const UnixChild&) = delete;
    UnixChild& operator=(const UnixChild&) = delete;

    // Everything the program printed on its standard output so far.
    std::string output() const;
    // Waits until done(output) holds or the output is closed (the program ended); returns
    // done(output) at that point. False when limit passed first.
    bool waitForOutput(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit) const;
    // The program closed its standard output (it ended, in practice).
    bool ended() const;
    // Sends SIGTERM, waits for the end (SIGKILL after five seconds) and returns it. Later calls
    // return the same.
    UnixExit stop();

    class Runner;

private:
    std::unique_ptr<Runner> m_runner;
};

// The Unix form of a path of this program's file system: under Wine, the file that a Windows
// path names (drive C: lives in the Wine prefix, Z: is the Unix root); absolute either way.
std::string UnixPath(const boost::filesystem::path& path);
// Whether a Unix program exists and may be run.
bool UnixProgramExists(const std::string& unixPath);
// The directory of the Linux build's programs (version-server): this build's own on Linux, the
// Linux build beside it (LAUNCHER_LINUX_BUILD_DIR) for the Windows build.
std::string UnixProgramDir();
// True when this Windows program runs under Wine (always false on Linux).
bool UnderWine();
