#pragma once
// The version file service: answers launchers' requests for the files of one directory.
//
// Per connection: the greeting "zelt" (anything else closes the connection), then any number of
// requests (0x0A, 32-bit length, "name:digest"). A file whose SHA-1 equals the digest text is
// answered with status 0x0A and no content; any other digest text (such as "unavailable") gets
// the content, streamed in pieces. A name that is missing or would leave the directory gets
// status kStatusRefused and the connection stays open. Every exchange writes one log line.
//
// Serving a release directory (releaseDir), the service also speaks the extension of
// support/ServiceExtension.hpp: the answer to a connection's first request offers it, and a
// hello, taken as the first request or as the second after a file request, chooses the channel
// whose release the connection is served from then on; before a hello, and for launchers that
// send none, it is live's. A hello anywhere else, a second one or one over kExtensionTextLimit
// is refused and the connection closed. Serving a plain directory (root), a hello is a name
// like any other and no byte differs from a server without the extension.
//
// A connection from proxyFrom (a load balancer) must begin with a PROXY protocol header, whose
// source stands for the launcher in the log and the limit on channel keys; from anywhere else
// such a header is no greeting.
//
// Connections are independent and run on the threads that call run(); digests come from a
// DigestCache whose hashing has its own threads, and names asked for before from KnownFiles.

#include "tools/version-server/DigestCache.hpp"
#include "tools/version-server/ServiceLog.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/filesystem/path.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

inline constexpr unsigned char kStatusRefused = 0x01;

struct FileServiceOptions {
    boost::filesystem::path root;       // canonical; the directory served, when releaseDir is empty
    boost::filesystem::path releaseDir; // canonical; a release directory whose channels are served
    boost::asio::ip::tcp::endpoint listen;
    std::optional<boost::asio::ip::address> proxyFrom;
    // The window of the limit on wrong channel keys (KeyLimit): a minute but in its own tests.
    std::chrono::milliseconds keyWindow{60000};
    unsigned threads = 1;
    // A connection that sends nothing of its next request, or takes nothing of a response, for
    // this long is closed. Launchers ask one request after the other without pause.
    std::chrono::seconds stallLimit{60};
};

class FileService {
public:
    // Binds and listens; throws boost::system::system_error when the address cannot be used.
    // Events go to log, which must outlive the service; while run() serves, its lines are
    // written in batches by the serving threads.
    FileService(const FileServiceOptions& options, ServiceLog& log);
    ~FileService();
    FileService(const FileService&) = delete;
    FileService& operator=(const FileService&) = delete;

    boost::asio::ip::tcp::endpoint localEndpoint() const;

    // Serves until SIGINT or SIGTERM; returns after every thread has ended.
    void run();

    struct Shared;

private:
    void accept();

    FileServiceOptions m_options;
    ServiceLog& m_log;
    boost::asio::io_context m_io;
    // The acceptor, its retry timer and the signals share one strand: stopping never races an
    // accept that completes at the same time.
    boost::asio::strand<boost::asio::io_context::executor_type> m_listenStrand;
    boost::asio::thread_pool m_hashPool{2};
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::signal_set m_signals;
    boost::asio::steady_timer m_acceptRetry;
    std::unique_ptr<Shared> m_shared;
};
