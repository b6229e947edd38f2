#include "tools/version-server/FileService.hpp"

#include "support/Defaults.hpp"
#include "support/ServiceExtension.hpp"
#include "tools/version-server/KeyLimit.hpp"
#include "tools/version-server/KnownFiles.hpp"
#include "tools/version-server/PublishedFiles.hpp"
#include "tools/version-server/ReleaseChannels.hpp"
#include "tools/version-server/RequestParser.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string_view>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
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

// Content goes out in pieces of this size, so that one large file does not keep the thread from
// the other connections; where it has to be copied, through a buffer of kContentPiece.
constexpr std::size_t kSendfilePiece = 1024 * 1024;
constexpr std::size_t kContentPiece = 64 * 1024;
// A digest text of another length cannot equal a SHA-1, so the file need not be hashed.
constexpr std::size_t kDigestLength = 40;
// An answer's head: status, information length, information, content length.
constexpr std::size_t kAnswerHeadSize = 9;

std::string EndpointText(const tcp::endpoint& endpoint)
{
    const asio::ip::address address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

// An IPv4 address as a dual-stack socket reports it (::ffff:a.b.c.d) is the IPv4 address.
asio::ip::address Unmapped(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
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
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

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

std::size_t DescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1024;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace

struct FileService::Shared {
    Shared(const FileServiceOptions& options, asio::thread_pool& hashPool, ServiceLog& serviceLog)
        : stallLimit(options.stallLimit), proxyFrom(options.proxyFrom), cache(hashPool),
          known(KnownFilesCapacity(DescriptorLimit())), keyLimit(options.keyWindow), log(serviceLog)
    {
        if (options.releaseDir.empty()) {
            published = std::make_shared<const PublishedDirectory>(options.root);
            return;
        }
        channels = std::make_unique<ReleaseChannels>(options.releaseDir, serviceLog);
        offer = ComposeOffer({kHelloCapability});
        hellos[kLiveChannel] = 0;
        hellos[kOtherChannel] = 0;
    }

    void countHello(const ChannelChoice& choice)
    {
        std::lock_guard<std::mutex> lock(countsMutex);
        ++hellos[choice.counted];
        switch (choice.key) {
        case ChannelChoice::Key::Wrong:
            ++keysRefused;
            break;
        case ChannelChoice::Key::Missing:
            ++keysMissing;
            break;
        case ChannelChoice::Key::NotTried:
            ++keysNotTried;
            break;
        case ChannelChoice::Key::None:
        case ChannelChoice::Key::Right:
            break;
        }
    }

    std::string countsText()
    {
        std::lock_guard<std::mutex> lock(countsMutex);
        std::string text = "hellos by channel:";
        const char* separator = " ";
        for (const auto& [channel, count] : hellos) {
            text.append(separator).append(channel).append(" ").append(std::to_string(count));
            separator = ", ";
        }
        return text + "; channel keys refused " + std::to_string(keysRefused) + ", missing " +
               std::to_string(keysMissing) + ", not tried " + std::to_string(keysNotTried);
    }

    std::shared_ptr<const PublishedDirectory> published; // serving a plain directory
    std::unique_ptr<ReleaseChannels> channels;           // serving a release directory
    std::string offer;                                   // what the first answer carries, if any
    std::chrono::seconds stallLimit;
    std::optional<asio::ip::address> proxyFrom;
    DigestCache cache;
    KnownFiles known;
    KeyLimit keyLimit;
    ServiceLog& log;
    std::atomic<std::uint64_t> exchanges{0};

    // Hellos by the channel counted (only channels OUT holds, live and "other"), and how many
    // keys were not taken. In memory only: no id and no key is ever kept.
    std::mutex countsMutex;
    std::map<std::string, std::uint64_t> hellos;
    std::uint64_t keysRefused = 0;
    std::uint64_t keysMissing = 0;
    std::uint64_t keysNotTried = 0;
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
        m_peerAddress = Unmapped(peer.address());
        m_directory = m_shared.published;
        m_socket.set_option(tcp::no_delay(true), ec);
        // Content is written with sendfile, which must never block the thread.
        m_socket.native_non_blocking(true, ec);
    }

    void start()
    {
        if (m_shared.proxyFrom && m_peerAddress == *m_shared.proxyFrom) {
            readProxyHeader();
            return;
        }
        readGreeting();
    }

private:
    // One deadline per connection, moved before every operation. The timer is not reset each
    // time (that costs a cancelled wait per operation); when it fires early, it waits again
    // for the deadline as it now stands, and when the deadline has passed, it closes the socket,
    // which fails the pending operation.
    void arm()
    {
        m_deadline = Clock::now() + m_shared.stallLimit;
        if (!m_timerWaiting) {
            waitForDeadline();
        }
    }

    void disarm() { m_deadline = Clock::time_point::max(); }

    void waitForDeadline()
    {
        m_timerWaiting = true;
        m_timer.expires_at(m_deadline);
        m_timer.async_wait([self = shared_from_this()](const error_code& ec) { self->handleDeadline(ec); });
    }

    void handleDeadline(const error_code& ec)
    {
        m_timerWaiting = false;
        if (ec == asio::error::operation_aborted || !m_socket.is_open() ||
            m_deadline == Clock::time_point::max()) {
            return; // ended, or no operation pending: the next arm() starts a new wait
        }
        if (m_deadline > Clock::now()) {
            waitForDeadline();
            return;
        }
        m_timedOut = true;
        error_code ignored;
        m_socket.close(ignored);
    }

    // Calls next once at least count bytes are buffered, or with the error that ended the wait.
    // Requests are read through this buffer, so a request that arrives in one piece costs one
    // receive, and requests sent ahead are kept for their turn.
    template <typename Next> void fill(std::size_t count, Next next)
    {
        if (m_inEnd - m_inBegin >= count) {
            next(*this, error_code());
            return;
        }
        if (m_inBegin > 0) {
            std::memmove(m_in.data(), m_in.data() + m_inBegin, m_inEnd - m_inBegin);
            m_inEnd -= m_inBegin;
            m_inBegin = 0;
        }
        if (m_in.size() < count) {
            m_in.resize(count);
        }
        arm();
        m_socket.async_read_some(
            asio::buffer(m_in.data() + m_inEnd, m_in.size() - m_inEnd),
            [self = shared_from_this(), count, next](const error_code& ec, std::size_t got) {
                self->disarm();
                if (ec) {
                    next(*self, ec);
                    return;
                }
                self->m_inEnd += got;
                self->fill(count, next);
            });
    }

    const unsigned char* take(std::size_t count)
    {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(m_in.data() + m_inBegin);
        m_inBegin += count;
        return bytes;
    }

    void end()
    {
        disarm();
        m_timer.cancel();
        m_known.reset();
        error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }

    void log(std::string_view outcome) { m_shared.log.add({m_peer, " ", outcome}); }

    void logExchange(std::string_view outcome)
    {
        if (m_known) {
            m_shared.log.add({m_peer, " \"", m_known->logName(), "\" ", outcome});
            return;
        }
        const std::string name = NameForLog(m_name);
        m_shared.log.add({m_peer, " \"", name, "\" ", outcome});
    }

    std::string failureText(const error_code& ec) const { return m_timedOut ? "timed out" : ec.message(); }

    // The header's length shows only at its line end: one more byte at a time is asked for, and
    // whatever else arrived with it stays buffered for the greeting and the requests.
    void readProxyHeader()
    {
        fill(m_inEnd - m_inBegin + 1,
             [](Session& self, const error_code& ec) { self.handleProxyHeader(ec); });
    }

    void handleProxyHeader(const error_code& ec)
    {
        if (ec) {
            log("closed before the PROXY header: " + failureText(ec));
            end();
            return;
        }
        ProxyHeader header;
        switch (ParseProxyHeader(buffered(), header)) {
        case ProxyParse::Incomplete:
            readProxyHeader();
            return;
        case ProxyParse::Malformed:
            log("PROXY header refused, connection closed");
            end();
            return;
        case ProxyParse::Complete:
            (void)take(header.size);
            if (header.known) {
                m_peerAddress = Unmapped(header.source);
                m_peer = EndpointText(tcp::endpoint(header.source, header.sourcePort));
            }
            readGreeting();
            return;
        }
    }

    void readGreeting()
    {
        fill(kServiceToken.size(), [](Session& self, const error_code& ec) { self.handleGreeting(ec); });
    }

    void handleGreeting(const error_code& ec)
    {
        if (ec) {
            log("closed before the greeting: " + failureText(ec));
            end();
            return;
        }
        if (std::memcmp(take(kServiceToken.size()), kServiceToken.data(), kServiceToken.size()) != 0) {
            log("greeting refused");
            end();
            return;
        }
        if (m_shared.channels) {
            // One look at channels/ per connection: a publish is served from the next one on.
            m_table = m_shared.channels->current();
            m_directory = m_table->live->directory;
        }
        readRequestHead();
    }

    void readRequestHead()
    {
        fill(kRequestHeadSize, [](Session& self, const error_code& ec) { self.handleRequestHead(ec); });
    }

    std::string_view buffered() const
    {
        return std::string_view(m_in.data() + m_inBegin, m_inEnd - m_inBegin);
    }

    void handleRequestHead(const error_code& ec)
    {
        if (ec == asio::error::eof && m_inBegin == m_inEnd) {
            end(); // the launcher is done with its requests
            return;
        }
        if (ec) {
            log("connection ended while a request was awaited: " + failureText(ec));
            end();
            return;
        }
        ParsedRequest request;
        switch (ParseRequest(buffered(), request)) {
        case RequestParse::UnknownCommand: {
            char text[64];
            std::snprintf(text, sizeof(text), "unknown command 0x%02x, connection closed", request.command);
            log(text);
            end();
            return;
        }
        case RequestParse::TooLong:
            log("request text of " + std::to_string(request.textLength) +
                " bytes refused, connection closed");
            end();
            return;
        case RequestParse::Incomplete:
            fill(request.size, [](Session& self, const error_code& error) { self.handleRequestText(error); });
            return;
        case RequestParse::Complete:
            handleRequest(request);
            return;
        }
    }

    void handleRequestText(const error_code& ec)
    {
        if (ec) {
            log("connection ended inside a request: " + failureText(ec));
            end();
            return;
        }
        // fill() waited for every byte the head announced, so the request is whole now.
        ParsedRequest request;
        (void)ParseRequest(buffered(), request);
        handleRequest(request);
    }

    void handleRequest(const ParsedRequest& request)
    {
        (void)take(request.size);
        m_name = request.name;
        m_digest = request.digest;
        const bool first = m_requests++ == 0;
        if (m_shared.channels) {
            if (m_name == kHelloName) {
                handleHello(request.size - kRequestHeadSize);
                return;
            }
            m_offerDue = first;
        }
        if (!m_directory) {
            refuse("no release published to serve");
            return;
        }

        m_known = m_shared.known.find(m_directory.get(), m_name);
        if (!m_known && !openRequested()) {
            return;
        }
        m_size = m_known->stamp().size;
        if (m_digest.size() != kDigestLength) {
            sendContent("");
            return;
        }
        if (const std::string* digest = m_known->digest()) {
            answerDigest(*digest, DigestCache::Source::Cached);
            return;
        }
        // A cached digest comes back at once, on this strand; a computed one from the hashing
        // threads, and is carried over to the strand.
        m_shared.cache.get(
            m_known->path(), m_known->stamp(),
            [self = shared_from_this()](const std::string& digest, DigestCache::Source source) {
                asio::dispatch(self->m_socket.get_executor(),
                               [self, digest, source]() { self->handleDigest(digest, source); });
            });
    }

    // The hello of the extension; textSize: its whole request text. Only a hello in its place
    // is read at all.
    void handleHello(std::size_t textSize)
    {
        const char* misplaced = m_helloSeen                      ? "a second hello"
                                : m_requests > 2                 ? "a hello after file requests"
                                : textSize > kExtensionTextLimit ? "a hello too long"
                                                                 : nullptr;
        m_helloSeen = true;
        if (misplaced != nullptr) {
            m_closeAfterAnswer = true;
            refuse(std::string(misplaced) + ", connection closed");
            return;
        }
        ServiceHello hello;
        if (ParseHello(m_name, m_digest, hello) != HelloParse::Complete) {
            refuse("hello out of form");
            return;
        }
        const ChannelChoice choice = ChooseChannel(*m_table, hello, m_shared.keyLimit, m_peerAddress);
        m_shared.countHello(choice);
        m_directory = choice.release->directory;
        m_outcome.assign("hello: served ")
            .append(choice.channel)
            .append(" release ")
            .append(std::to_string(choice.release->number));
        if (!choice.refusal.empty()) {
            m_outcome.append(" (").append(choice.refusal).append(")");
        }
        answer(putHead(ComposeHelloAnswer({choice.channel, choice.release->number}), 0), false);
    }

    // The way of a name not met before, or whose file changed: finds the file below the
    // directory, opens it and remembers it. False when the request was refused.
    bool openRequested()
    {
        PublishedDirectory::Opened found = m_directory->open(m_name);
        FileDescriptor file;
        file.reset(found.fd);
        if (found.fd < 0) {
            refuse(found.refusal);
            return false;
        }
        struct stat info;
        if (::fstat(file.get(), &info) != 0) {
            refuse(std::strerror(errno));
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            refuse("not a regular file");
            return false;
        }
        if (static_cast<std::uint64_t>(info.st_size) > 0xFFFFFFFFu) {
            refuse("too large for a 32-bit content length");
            return false;
        }
        m_known = std::make_shared<const KnownFile>(file.release(), info, found.path, m_directory,
                                                    found.below, NameForLog(m_name));
        m_shared.known.remember(m_name, m_known);
        return true;
    }

    void handleDigest(const std::string& digest, DigestCache::Source source)
    {
        m_known->setDigest(digest);
        answerDigest(digest, source);
    }

    void answerDigest(const std::string& digest, DigestCache::Source source)
    {
        if (digest == m_digest) {
            m_outcome.assign("current, ").append(SourceText(source));
            answer(putHead(info(), 0), false);
            return;
        }
        sendContent(SourceText(source));
    }

    void refuse(const std::string& reason)
    {
        m_known.reset();
        m_header[0] = kStatusRefused;
        m_outcome.assign("refused: ").append(reason);
        answer(1, false);
    }

    // The information text of a 0x0A answer: the offer, in the first answer of a connection
    // served from a release directory; otherwise none.
    std::string_view info() const
    {
        return m_offerDue ? std::string_view(m_shared.offer) : std::string_view();
    }

    // Puts a 0x0A answer's head into m_header; returns its size.
    std::size_t putHead(std::string_view information, std::uint64_t contentLength)
    {
        m_header[0] = 0x0A;
        PutLength(&m_header[1], static_cast<std::uint32_t>(information.size()));
        if (!information.empty()) { // an empty view may hold no pointer at all, which memcpy must not get
            std::memcpy(&m_header[5], information.data(), information.size());
        }
        PutLength(&m_header[5 + information.size()], static_cast<std::uint32_t>(contentLength));
        return kAnswerHeadSize + information.size();
    }

    // source: how the digest was found, or empty when the launcher sent none to compare.
    void sendContent(std::string_view source)
    {
        const std::size_t headSize = putHead(info(), m_size);
        if (m_size == 0) {
            m_outcome.assign("empty file: answered without content");
        } else {
            m_outcome.assign("sent ").append(std::to_string(m_size)).append(" bytes");
        }
        if (!source.empty()) {
            m_outcome.append(", ").append(source);
        }
        answer(headSize, true);
    }

    // Sends the first headerSize bytes of m_header, then (withContent) the m_size bytes of the
    // file, and ends the exchange with m_outcome. Where the socket takes it all at once, as it
    // does for every short answer, the exchange ends here, on this thread.
    void answer(std::size_t headerSize, bool withContent)
    {
        m_headerSize = headerSize;
        m_headerLeft = headerSize;
        m_withContent = withContent;
        m_offset = 0;
        sendMore();
    }

    // Pushes the header and the content into the socket for as long as it takes them, the
    // content straight from the page cache; when the socket is full, waits until it takes more.
    // A large file never passes through the process's memory.
    void sendMore()
    {
        const int socket = m_socket.native_handle();
        for (;;) {
            ssize_t sent = 0;
            if (m_headerLeft > 0) {
                // MSG_MORE: the header leaves in one segment with the first content bytes.
                sent = ::send(socket, m_header.data() + m_headerSize - m_headerLeft, m_headerLeft,
                              MSG_NOSIGNAL | (m_withContent && m_size > 0 ? MSG_MORE : 0));
                if (sent > 0) {
                    m_headerLeft -= static_cast<std::size_t>(sent);
                    continue;
                }
            } else if (m_withContent && m_offset < m_size) {
                sent = sendContentPiece(socket);
                if (sent > 0) {
                    m_offset += static_cast<std::uint64_t>(sent);
                    continue;
                }
                if (sent == 0) {
                    // The length is on its way already: the only honest end is to cut.
                    logExchange("file shrank while it was sent; connection cut");
                    end();
                    return;
                }
            } else {
                contentSent();
                return;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                arm();
                m_socket.async_wait(tcp::socket::wait_write,
                                    [self = shared_from_this()](const error_code& ec) {
                                        self->disarm();
                                        if (ec) {
                                            self->contentCut(ec);
                                            return;
                                        }
                                        self->sendMore();
                                    });
                return;
            }
            contentCut(error_code(errno, boost::system::system_category()));
            return;
        }
    }

    // Sends what the socket takes of the content at m_offset: the count, 0 at a premature end of
    // the file, or -1 with errno.
    ssize_t sendContentPiece(int socket)
    {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(m_size - m_offset, kSendfilePiece));
        if (m_useSendfile) {
            off_t offset = static_cast<off_t>(m_offset);
            const ssize_t sent = ::sendfile(socket, m_known->fd(), &offset, want);
            if (sent >= 0 || (errno != EINVAL && errno != ENOSYS)) {
                return sent;
            }
            m_useSendfile = false; // a file system that cannot: copy through a small buffer
        }
        if (m_pieceBegin == m_pieceEnd) {
            m_piece.resize(kContentPiece);
            const ssize_t got = ::pread(m_known->fd(), m_piece.data(), std::min(want, m_piece.size()),
                                        static_cast<off_t>(m_offset));
            if (got <= 0) {
                return got;
            }
            m_pieceBegin = 0;
            m_pieceEnd = static_cast<std::size_t>(got);
        }
        const ssize_t sent =
            ::send(socket, m_piece.data() + m_pieceBegin, m_pieceEnd - m_pieceBegin, MSG_NOSIGNAL);
        if (sent > 0) {
            m_pieceBegin += static_cast<std::size_t>(sent);
        }
        return sent;
    }

    void contentCut(const error_code& ec)
    {
        if (m_withContent) {
            logExchange("cut after " + std::to_string(m_offset) + " of " + std::to_string(m_size) +
                        " bytes: " + failureText(ec));
        } else {
            logExchange("answer not delivered: " + failureText(ec));
        }
        end();
    }

    void contentSent()
    {
        if (!m_piece.empty()) {
            m_pieceBegin = m_pieceEnd = 0;
            std::vector<char>().swap(m_piece);
        }
        finishExchange();
    }

    void finishExchange()
    {
        ++m_shared.exchanges;
        logExchange(m_outcome);
        m_known.reset();
        if (m_closeAfterAnswer) {
            end();
            return;
        }
        if (m_inEnd > m_inBegin) {
            // A request sent ahead is here already. Its turn comes in a handler of its own: an
            // answer given at once must not nest one call deeper for every request a client
            // sends ahead, nor keep the thread from the other connections.
            asio::post(m_socket.get_executor(), [self = shared_from_this()]() { self->readRequestHead(); });
            return;
        }
        readRequestHead();
    }

    tcp::socket m_socket;
    asio::steady_timer m_timer;
    Clock::time_point m_deadline = Clock::time_point::max();
    bool m_timerWaiting = false;
    FileService::Shared& m_shared;
    std::string m_peer;
    asio::ip::address m_peerAddress; // the launcher's: from the PROXY header, behind a balancer
    bool m_timedOut = false;

    // Where this connection's names are looked up: the plain directory, or the release folder
    // of the channel it is served (live's until a hello chooses).
    std::shared_ptr<const PublishedDirectory> m_directory;
    std::shared_ptr<const ChannelTable> m_table; // the channels as they stood when it began
    std::uint64_t m_requests = 0;
    bool m_helloSeen = false;
    bool m_offerDue = false;
    bool m_closeAfterAnswer = false;

    std::vector<char> m_in = std::vector<char>(512);
    std::size_t m_inBegin = 0;
    std::size_t m_inEnd = 0;
    std::string m_name;
    std::string m_digest;

    // The file of the exchange in hand; the entry keeps its descriptor open until the end.
    std::shared_ptr<const KnownFile> m_known;
    std::uint64_t m_size = 0;
    std::uint64_t m_offset = 0;
    std::array<unsigned char, kAnswerHeadSize + kExtensionTextLimit> m_header{};
    std::size_t m_headerSize = 0;
    std::size_t m_headerLeft = 0;
    bool m_withContent = false;
    bool m_useSendfile = true;
    std::vector<char> m_piece; // only where sendfile cannot be used
    std::size_t m_pieceBegin = 0;
    std::size_t m_pieceEnd = 0;
    std::string m_outcome; // the exchange's log text once the answer is out
};

} // namespace

FileService::FileService(const FileServiceOptions& options, ServiceLog& log)
    : m_options(options), m_log(log), m_listenStrand(asio::make_strand(m_io)), m_acceptor(m_listenStrand),
      m_signals(m_listenStrand, SIGINT, SIGTERM), m_acceptRetry(m_listenStrand),
      m_shared(std::make_unique<Shared>(options, m_hashPool, log))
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
            m_log.add({"accept failed: ", ec.message()});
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
        m_log.add({"stopping on signal ", std::to_string(signal)});
        error_code ignored;
        m_acceptor.close(ignored);
        m_io.stop();
    });
    // A line asks for a flush once the work that is ready now has been done: deferred, it runs
    // on the thread that added the line, after the handlers already queued.
    m_log.setScheduler([this]() { asio::defer(m_io.get_executor(), [this]() { m_log.flush(); }); });
    accept();

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < m_options.threads; ++i) {
        threads.emplace_back([this]() { m_io.run(); });
    }
    m_io.run();
    for (std::thread& thread : threads) {
        thread.join();
    }
    m_log.setScheduler({});
    m_hashPool.stop();
    m_hashPool.join();
    const std::string stopped = "stopped after " + std::to_string(m_shared->exchanges.load()) +
                                " exchanges, " + std::to_string(m_shared->cache.hashCount()) +
                                " files hashed";
    m_log.add(m_shared->channels ? stopped + "; " + m_shared->countsText() : stopped);
}
