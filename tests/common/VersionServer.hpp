#pragma once
// The real version-server program, serving one directory (--root) or the channels of a release
// directory (--release-dir) on 127.0.0.1 at a port chosen at run time, for end-to-end tests of
// everything that talks to a version server.
//
//   VersionServer server(publishedDir);
//   VersionServer channels(kServeReleaseDir, outDir);
//   WriteFile("test.cfg", "starter_cfg_host " + server.hostPort() + "\n");
//
// The program is the Linux build's bin/version-server (UnixProgramDir; the Windows build's tests
// run it through Wine beside them). Its standard output (one line per exchange) is collected for
// assertions; its standard error goes to the test's. The server is stopped when the object goes,
// and also when the test's process ends (so a crashed test leaves no server behind).

#include "tests/common/UnixChild.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// Chooses the constructor that serves a release directory.
struct ServeReleaseDir {};
inline constexpr ServeReleaseDir kServeReleaseDir{};

class VersionServer {
public:
    // Starts the server and returns once it listens. Throws std::runtime_error when it exits or
    // has not printed its address within ten seconds. Further arguments (such as
    // "--stall-limit", "1") are passed on.
    explicit VersionServer(const boost::filesystem::path& root,
                           const std::vector<std::string>& arguments = {});
    // The same with --release-dir out.
    VersionServer(ServeReleaseDir, const boost::filesystem::path& out,
                  const std::vector<std::string>& arguments = {});
    ~VersionServer();
    VersionServer(const VersionServer&) = delete;
    VersionServer& operator=(const VersionServer&) = delete;

    // The program's Unix path.
    static std::string Program();

    // "127.0.0.1:PORT", as "test.cfg" and connectService take it.
    std::string hostPort() const;
    unsigned short port() const { return m_port; }

    // Everything the server printed so far.
    std::string output() const;
    // Waits until the output holds text; false when limit passed first.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // How often the output holds text.
    std::size_t countInOutput(const std::string& text) const;

    // Sends SIGTERM and waits for the exit (SIGKILL after five seconds); returns how it ended.
    // Later calls return the same.
    UnixExit stop();

private:
    void start(const std::string& option, const boost::filesystem::path& dir,
               const std::vector<std::string>& extraArguments);

    std::unique_ptr<UnixChild> m_child;
    unsigned short m_port = 0;
};
