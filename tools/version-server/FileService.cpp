#include "tools/version-server/FileService.hpp"

#include "support/Defaults.hpp"
#include "tools/version-server/PublishedFiles.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
namespace fs = boost::filesystem;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Longer than any path a file system takes; a longer request is not a launcher's.
constexpr std::uint32_t kRequestTextLimit = 8192;
// Content goes out in pieces of this size, so a large file never sits in memory whole.
constexpr std::size_t kContentPiece = 64 * 1024;
// A digest text of another length cannot equal a SHA-1, so the file need not be hashed.
constexpr std::size_t kDigestLength = 40;

std::string EndpointText(const tcp::endpoint& endpoint)
{
    const asio::ip::address address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

void PutLength(unsigned char* out, std::uint32_t value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

class FileDescriptor {
public:
    FileDescriptor() = default;
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            (void)::close(m_fd);
        }
        m_fd = fd;
    }
    int get() const { return m_fd; }

private:
    int m_fd = -1;
};

const char* SourceText(DigestCache::Source source)
{
    switch (source) {
    case DigestCache::Source::Computed:
        return "digest computed";
    case DigestCache::Source::Cached:
        return "digest cached";
    case DigestCache::Source::Shared:
        return "digest shared";
    }
    return "";
}

} // namespace

void ServiceLog(const std::string& line)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct FileService::Shared {
    Shared(const FileServiceOptions& options, asio::thread_pool& hashPool)
        : root(options.root), idleLimit(options.idleLimit), sendStallLimit(options.sendStallLimit),
          cache(hashPool)
    {
    }
    fs::path root;
    std::chrono::seconds idleLimit;
    std::chrono::seconds sendStallLimit;
    DigestCache cache;
    std::atomic<std::uint64_t> exchanges{0};
};

namespace {

// One launcher's connection. Every handler runs on the socket's strand; the session lives as
// long as an operation of it is pending.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, FileService::Shared& shared)
        : m_socket(std::move(socket)), m_timer(m_socket.get_executor()), m_shared(shared)
    {
        error_code ec;
        const tcp::endpoint peer = m_socket.remote_endpoint(ec);
        m_peer = ec ? "?" : EndpointText(peer);
        m_socket.set_option(tcp::no_delay(true), ec);
    }

    void start()
    {
        arm(m_shared.idleLimit);
        asio::async_read(m_socket, asio::buffer(m_greeting),
                         [self = shared_from_this()](const error_code& ec, std::size_t) {
                             self->handleGreeting(ec);
                         });
    }

private:
    // One deadline per connection, re-armed before every operation; when it passes, the socket
    // is closed and the pending operation fails.
    void arm(Clock::duration limit)
    {
        m_timer.expires_after(limit);
        m_timer.async_wait([self = shared_from_this()](const error_code&) { self->handleDeadline(); });
    }

    void disarm() { m_timer.expires_at(Clock::time_point::max()); }

    void handleDeadline()
    {
        // A wait that completes after the timer was re-armed or disarmed is stale.
        if (m_timer.expiry() > Clock::now()) {
            return;
        }
        m_timedOut = true;
        error_code ignored;
        m_socket.close(ignored);
    }

    void end()
    {
        disarm();
        m_file.reset();
        error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }

    void log(const std::string& outcome) { ServiceLog(m_peer + " " + outcome); }

    void logExchange(const std::string& outcome)
    {
        ServiceLog(m_peer + " \"" + NameForLog(m_name) + "\" " + outcome);
    }

    std::string failureText(const error_code& ec) const
    {
        return m_timedOut ? "timed out" : ec.message();
    }

    void handleGreeting(const error_code& ec)
    {
        disarm();
        if (ec) {
            log("closed before the greeting: " + failureText(ec));
            end();
            return;
        }
        if (std::memcmp(m_greeting.data(), kServiceToken.data(), m_greeting.size()) != 0) {
            log("greeting refused");
            end();
            return;
        }
        readRequestHead();
    }

    void readRequestHead()
    {
        arm(m_shared.idleLimit);
        asio::async_read(m_socket, asio::buffer(m_head),
                         [self = shared_from_this()](const error_code& ec, std::size_t) {
                             self->handleRequestHead(ec);
                         });
    }

    void handleRequestHead(const error_code& ec)
    {
        disarm();
        if (ec == asio::error::eof) {
            end(); // the launcher is done with its requests
            return;
        }
        if (ec) {
            log("connection ended while a request was awaited: " + failureText(ec));
            end();
            return;
        }
        if (m_head[0] != 0x0A) {
            char text[64];
            std::snprintf(text, sizeof(text), "unknown command 0x%02x, connection closed", m_head[0]);
            log(text);
            end();
            return;
        }
        const std::uint32_t length = (std::uint32_t(m_head[1]) << 24) | (std::uint32_t(m_head[2]) << 16) |
                                     (std::uint32_t(m_head[3]) << 8) | std::uint32_t(m_head[4]);
        if (length > kRequestTextLimit) {
            log("request text of " + std::to_string(length) + " bytes refused, connection closed");
            end();
            return;
        }
        m_text.resize(length);
        arm(m_shared.idleLimit);
        asio::async_read(m_socket, asio::buffer(m_text),
                         [self = shared_from_this()](const error_code& error, std::size_t) {
                             self->handleRequestText(error);
                         });
    }

    void handleRequestText(const error_code& ec)
    {
        disarm();
        if (ec) {
            log("connection ended inside a request: " + failureText(ec));
            end();
            return;
        }
        // Neither a digest nor "unavailable" holds the separator; a name may.
        const std::string::size_type separator = m_text.rfind(kServiceFieldSeparator);
        m_name = m_text.substr(0, separator);
        m_digest = separator == std::string::npos ? std::string() : m_text.substr(separator + 1);

        const PublishedLookup found = FindPublished(m_shared.root, m_name);
        if (found.path.empty()) {
            refuse(found.refusal);
            return;
        }
        m_file.reset(::open(found.path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info;
        if (m_file.get() < 0 || ::fstat(m_file.get(), &info) != 0) {
            refuse(std::strerror(errno));
            return;
        }
        if (!S_ISREG(info.st_mode)) {
            refuse("not a regular file");
            return;
        }
        if (static_cast<std::uint64_t>(info.st_size) > 0xFFFFFFFFu) {
            refuse("too large for a 32-bit content length");
            return;
        }
        m_size = static_cast<std::uint64_t>(info.st_size);
        if (m_digest.size() != kDigestLength) {
            sendContent("");
            return;
        }
        FileStamp stamp;
        stamp.size = m_size;
        stamp.modifiedSeconds = info.st_mtim.tv_sec;
        stamp.modifiedNanoseconds = info.st_mtim.tv_nsec;
        m_shared.cache.get(found.path, stamp,
                           [self = shared_from_this()](const std::string& digest, DigestCache::Source source) {
                               asio::post(self->m_socket.get_executor(),
                                          [self, digest, source]() { self->handleDigest(digest, source); });
                           });
    }

    void handleDigest(const std::string& digest, DigestCache::Source source)
    {
        if (digest == m_digest) {
            std::fill(m_header.begin(), m_header.end(), 0);
            m_header[0] = 0x0A;
            write(asio::buffer(m_header), std::string("current, ") + SourceText(source));
            return;
        }
        sendContent(std::string(", ") + SourceText(source));
    }

    void refuse(const std::string& reason)
    {
        m_file.reset();
        m_header[0] = kStatusRefused;
        write(asio::buffer(m_header.data(), 1), "refused: " + reason);
    }

    // Writes a whole short answer, then ends the exchange with the outcome.
    void write(asio::const_buffer buffer, const std::string& outcome)
    {
        arm(m_shared.sendStallLimit);
        asio::async_write(m_socket, buffer,
                          [self = shared_from_this(), outcome](const error_code& ec, std::size_t) {
                              self->disarm();
                              if (ec) {
                                  self->logExchange("answer not delivered: " + self->failureText(ec));
                                  self->end();
                                  return;
                              }
                              self->finishExchange(outcome);
                          });
    }

    void sendContent(const std::string& note)
    {
        m_note = note;
        m_header[0] = 0x0A;
        PutLength(&m_header[1], 0);
        PutLength(&m_header[5], static_cast<std::uint32_t>(m_size));
        m_offset = 0;
        m_headerSent = false;
        m_piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(m_size, kContentPiece)));
        sendNextPiece();
    }

    void sendNextPiece()
    {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(m_size - m_offset, kContentPiece));
        std::size_t got = 0;
        while (got < want) {
            const ssize_t count = ::pread(m_file.get(), m_piece.data() + got, want - got,
                                          static_cast<off_t>(m_offset + got));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            got += static_cast<std::size_t>(count);
        }
        if (got < want) {
            // The length is on its way already: the only honest end is to cut the connection.
            logExchange("file shrank or could not be read while it was sent; connection cut");
            end();
            return;
        }
        m_pieceSize = got;
        auto handler = [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->handlePieceWritten(ec);
        };
        arm(m_shared.sendStallLimit);
        if (m_headerSent) {
            asio::async_write(m_socket, asio::buffer(m_piece.data(), got), handler);
        } else {
            // The header and the first piece leave together: a small file is one write.
            m_headerSent = true;
            const std::array<asio::const_buffer, 2> buffers = {asio::buffer(m_header),
                                                               asio::buffer(m_piece.data(), got)};
            asio::async_write(m_socket, buffers, handler);
        }
    }

    void handlePieceWritten(const error_code& ec)
    {
        disarm();
        if (ec) {
            logExchange("cut after " + std::to_string(m_offset) + " of " + std::to_string(m_size) +
                        " bytes: " + failureText(ec));
            end();
            return;
        }
        m_offset += m_pieceSize;
        if (m_offset < m_size) {
            sendNextPiece();
            return;
        }
        const std::string outcome = m_size == 0
                                        ? "empty file: answered without content" + m_note
                                        : "sent " + std::to_string(m_size) + " bytes" + m_note;
        std::vector<char>().swap(m_piece);
        finishExchange(outcome);
    }

    void finishExchange(const std::string& outcome)
    {
        m_file.reset();
        ++m_shared.exchanges;
        logExchange(outcome);
        readRequestHead();
    }

    tcp::socket m_socket;
    asio::steady_timer m_timer;
    FileService::Shared& m_shared;
    std::string m_peer;
    bool m_timedOut = false;

    std::array<unsigned char, 4> m_greeting{};
    std::array<unsigned char, 5> m_head{};
    std::string m_text;
    std::string m_name;
    std::string m_digest;

    FileDescriptor m_file;
    std::uint64_t m_size = 0;
    std::uint64_t m_offset = 0;
    std::array<unsigned char, 9> m_header{};
    bool m_headerSent = false;
    std::vector<char> m_piece;
    std::size_t m_pieceSize = 0;
    std::string m_note;
};

} // namespace

FileService::FileService(const FileServiceOptions& options)
    : m_options(options), m_acceptor(m_io), m_signals(m_io, SIGINT, SIGTERM), m_acceptRetry(m_io),
      m_shared(std::make_unique<Shared>(options, m_hashPool))
{
    m_acceptor.open(options.listen.protocol());
    m_acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_acceptor.bind(options.listen);
    m_acceptor.listen(asio::socket_base::max_listen_connections);
}

FileService::~FileService() = default;

tcp::endpoint FileService::localEndpoint() const
{
    return m_acceptor.local_endpoint();
}

void FileService::accept()
{
    m_acceptor.async_accept(asio::make_strand(m_io), [this](const error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) {
            return; // stopping
        }
        if (ec) {
            // Out of descriptors, for example: the connections in service go on, and new ones
            // are taken again a moment later.
            ServiceLog("accept failed: " + ec.message());
            m_acceptRetry.expires_after(std::chrono::milliseconds(100));
            m_acceptRetry.async_wait([this](const error_code& error) {
                if (!error) {
                    accept();
                }
            });
            return;
        }
        std::make_shared<Session>(std::move(socket), *m_shared)->start();
        accept();
    });
}

void FileService::run()
{
    m_signals.async_wait([this](const error_code& ec, int signal) {
        if (ec) {
            return;
        }
        ServiceLog("stopping on signal " + std::to_string(signal));
        error_code ignored;
        m_acceptor.close(ignored);
        m_io.stop();
    });
    accept();

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < m_options.threads; ++i) {
        threads.emplace_back([this]() { m_io.run(); });
    }
    m_io.run();
    for (std::thread& thread : threads) {
        thread.join();
    }
    m_hashPool.stop();
    m_hashPool.join();
    ServiceLog("stopped after " + std::to_string(m_shared->exchanges.load()) + " exchanges, " +
               std::to_string(m_shared->cache.hashCount()) + " files hashed");
}
