#pragma once
// A real nginx serving a document root on 127.0.0.1, on a port chosen at run time, for tests of
// HTTP range downloads. Its configuration, pid file, logs and temporary paths live in a
// directory of its own under the system's temporary directory, so it needs no root and leaves
// the system's nginx alone. It runs as one process (tests/common/UnixChild: in the Windows build
// too, where the test runs under Wine) that dies with the test; the destructor stops it and
// removes its directory.
//
//   Nginx server(m_dir / "www");
//   vodrin::HttpFileDownloader d(server.hostPort(), "file.bin", "file.bin", "out/file.bin");

#include "tests/common/LoopbackPort.hpp"
#include "tests/common/UnixChild.hpp"

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>

class Nginx {
public:
    // Starts serving docRoot (which must exist) and returns when the port accepts connections.
    // Throws std::runtime_error, with nginx's own error output, when it cannot be started.
    explicit Nginx(const boost::filesystem::path& docRoot);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    unsigned short port() const { return m_port; }
    // "127.0.0.1:PORT", as a manifest names a host with a port.
    std::string hostPort() const;
    // One line per request served so far: the request line, the Range header in quotes, the
    // status and the body bytes sent, e.g. GET /a.bin HTTP/1.0 "bytes=0-" 206 100
    std::string accessLog() const;
    // Waits until the access log holds text; false when five seconds passed first. nginx writes
    // the line when it finishes a request, which can be after a client that stopped reading early
    // (an error status) has already returned.
    bool waitForAccessLog(const std::string& text) const;
    // Where the configuration and logs are (for a look after a failure).
    const boost::filesystem::path& directory() const { return m_directory; }

private:
    bool startOn(unsigned short port, std::string& failure);
    void stop();

    boost::filesystem::path m_docRoot;
    boost::filesystem::path m_directory;
    unsigned short m_port = 0;
    std::unique_ptr<UnixChild> m_child;
};

