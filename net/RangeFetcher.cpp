/*
 * Fetches byte ranges of one remote file, or a whole small file, over HTTP/1.0 and hands the bytes
 * to a sink at their file offsets. Each fetch or fetchSmall call builds its own Connection, which
 * opens a socket, sends one request and reads the answer's head and body, every network step on a
 * private io_context bounded by kHttpIdleTimeout. fetch classifies the answer as a whole file
 * (200), one part (206 without boundary) or a multipart body read through MultiRangeReader, and
 * reports a RangeFetchResult with its reason in m_why and the completed ranges in rangesDone.
 * Range bytes pass through deliver, which counts them, honours thread interruption and informs the
 * optional listener and pace.
 */
#include "net/RangeFetcher.hpp"

#include "net/HostPort.hpp"
#include "net/HttpFileDownloader.hpp"
#include "support/Limits.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/thread.hpp>

#include <memory>
#include <vector>

using boost::asio::ip::tcp;
using boost::system::error_code;

namespace vodrin {

namespace {

constexpr std::uint32_t kStatusOk = 200;
constexpr std::uint32_t kStatusPartial = 206;
constexpr std::uint32_t kStatusNotFound = 404;

// The closing empty line is left off so fetch can add a Range header; fetchSmall adds the bare CR
// LF. HTTP/1.0 with Connection: close makes the end of the stream the end of the body, which
// readSome reports as size 0.
std::string RequestHead(const std::string& host, const std::string& remotePath)
{
    return "GET /" + remotePath + " HTTP/1.0\r\nHost: " + host + "\r\nAccept: */*\r\nConnection: close\r\n";
}

} // namespace

// One request and its answer, each step bounded by the idle limit: the step's completion runs
// inside run_for, and a step still pending when the limit ends is ended by closing the socket.
struct RangeFetcher::Connection {
    boost::asio::io_context io;
    tcp::socket socket{io};
    // The head buffer may not grow past kHttpHeadLimit, so a head whose empty line is not within
    // that many bytes fails the read.
    boost::asio::streambuf head{kHttpHeadLimit};
    // One body buffer serves every read: data returned by readSome points into it and holds only
    // until the next readSome.
    std::vector<char> piece = std::vector<char>(kHttpBodyReadSize);

    // start begins one asynchronous operation with a handler that writes done, result and count,
    // all owned by the caller's frame, so that handler must have run before step returns.
    template <typename Start> error_code step(Start start, std::size_t& count)
    {
        bool done = false;
        error_code result;
        start([&](const error_code& error, std::size_t transferred) {
            result = error;
            count = transferred;
            done = true;
        });
        // restart is needed because the previous run stopped once it ran out of work; run_for then
        // runs the handler on this thread or gives up after the idle limit.
        io.restart();
        (void)io.run_for(kHttpIdleTimeout);
        // On timeout, closing the socket aborts the pending operation and run drains its handler,
        // so nothing refers to these locals afterwards; timed_out replaces the operation's own
        // error.
        if (!done) {
            error_code ignored;
            (void)socket.close(ignored);
            io.restart();
            (void)io.run();
            return boost::asio::error::timed_out;
        }
        return result;
    }

    bool open(const std::string& host, const std::string& request, std::string& why)
    {
        // Resolution is synchronous and not bounded by the idle limit; numeric_service takes the
        // port as a number, never a service name.
        const HostPort target = SplitHostPort(host, kHttpDefaultPort);
        tcp::resolver resolver(io);
        error_code error;
        const tcp::resolver::results_type endpoints = resolver.resolve(
            target.name, target.port, tcp::resolver::numeric_service | tcp::resolver::all_matching, error);
        if (error) {
            why = "resolve: " + error.message();
            return false;
        }
        std::size_t ignored = 0;
        // async_connect tries the resolved endpoints in turn, all within one idle window; the
        // wrapper adapts its handler to the (error, count) form step expects.
        error = step(
            [&](auto handler) {
                boost::asio::async_connect(
                    socket, endpoints,
                    [handler](const error_code& e, const tcp::endpoint&) { handler(e, 0); });
            },
            ignored);
        if (error) {
            why = "connect: " + error.message();
            return false;
        }
        // async_write completes only when the whole request is sent or an error occurs.
        error = step(
            [&](auto handler) { boost::asio::async_write(socket, boost::asio::buffer(request), handler); },
            ignored);
        if (error) {
            why = "send: " + error.message();
            return false;
        }
        return true;
    }

    // The answer's head; what followed it stays in the head buffer.
    bool readHead(RangeAnswerHead& parsed, std::string& why)
    {
        // async_read_until may read beyond the empty line; length counts only through "\r\n\r\n",
        // so the parser sees the head alone and the bytes after it stay for readSome.
        std::size_t length = 0;
        const error_code error = step(
            [&](auto handler) { boost::asio::async_read_until(socket, head, "\r\n\r\n", handler); }, length);
        if (error) {
            why = "head: " + error.message();
            return false;
        }
        const std::string_view text(static_cast<const char*>(head.data().data()), length);
        const bool ok = ParseRangeAnswerHead(text, parsed, why);
        // The head is consumed even when it fails to parse.
        head.consume(length);
        return ok;
    }

    // The next bytes of the body: first what came with the head, then from the socket. 0 at
    // the end of the stream; false on an error.
    bool readSome(const char*& data, std::size_t& size, std::string& why)
    {
        // Body bytes that arrived with the head are copied into piece, at most one piece per call,
        // so callers always read from the same buffer.
        if (head.size() > 0) {
            size = std::min(head.size(), piece.size());
            std::memcpy(piece.data(), head.data().data(), size);
            head.consume(size);
            data = piece.data();
            return true;
        }
        std::size_t count = 0;
        const error_code error =
            step([&](auto handler) { socket.async_read_some(boost::asio::buffer(piece), handler); }, count);
        data = piece.data();
        size = count;
        // EOF ends the body as a success with size 0; whether it came too early is for the caller
        // to judge.
        if (error == boost::asio::error::eof) {
            size = 0;
            return true;
        }
        if (error) {
            why = "body: " + error.message();
            return false;
        }
        return true;
    }
};

RangeFetcher::RangeFetcher(std::string host, std::string remotePath, std::uint64_t total)
    : m_host(std::move(host)), m_remotePath(std::move(remotePath)), m_total(total)
{
}

bool RangeFetcher::deliver(const Sink& sink, std::uint64_t offset, const char* data, std::size_t size)
{
    // Empty pieces reach neither the sink nor the counters.
    if (size == 0) {
        return true;
    }
    // A refusing sink stops here, before the byte count, listener or pace see the piece.
    if (!sink(offset, data, size)) {
        return false;
    }
    m_received += size;
    // May throw boost::thread_interrupted out of fetch, also from inside the MultiRangeReader
    // sink, after the piece was stored and counted.
    boost::this_thread::interruption_point();
    if (m_listener != nullptr) {
        m_listener->onDataReceived(size);
    }
    if (m_pace != nullptr) {
        m_pace->pace(size);
    }
    return true;
}

RangeFetchResult RangeFetcher::fetch(const std::vector<ByteRange>& ranges, const Sink& sink,
                                     std::size_t& rangesDone)
{
    // rangesDone, m_why and m_answeringWhole describe this call only.
    rangesDone = 0;
    m_why.clear();
    m_answeringWhole = false;
    // Only the last range is checked against the total, which covers all of them only when ranges
    // are sorted as RangeHeaderValue requires.
    if (ranges.empty() || ranges.size() > kRangesPerRequest || ranges.back().last >= m_total) {
        m_why = "ranges outside the file";
        return RangeFetchResult::HostFailed;
    }
    // several decides whether an answer that does not serve the ranges as asked is SingleOnly or
    // HostFailed.
    const bool several = ranges.size() > 1;
    Connection connection;
    const std::string request =
        RequestHead(m_host, m_remotePath) + "Range: " + RangeHeaderValue(ranges) + "\r\n\r\n";
    RangeAnswerHead head;
    if (!connection.open(m_host, request, m_why) || !connection.readHead(head, m_why)) {
        return RangeFetchResult::HostFailed;
    }

    const char* data = nullptr;
    std::size_t size = 0;
    if (head.statusCode == kStatusOk) {
        // The host ignores ranges: this is the whole file, already under way.
        if (head.hasContentLength && head.contentLength != m_total) {
            m_why = "a whole answer of another length";
            return RangeFetchResult::HostFailed;
        }
        // Tells the caller that the sink got the whole file from offset 0, not the ranges asked.
        m_answeringWhole = true;
        std::uint64_t offset = 0;
        for (;;) {
            if (!connection.readSome(data, size, m_why)) {
                return RangeFetchResult::HostFailed;
            }
            if (size == 0) {
                break;
            }
            // Example: with m_total 1000 and 600 bytes delivered, a read of 500 fails here before
            // the sink sees it; an end of stream at 600 fails below as cut short.
            if (offset + size > m_total) {
                m_why = "a whole answer longer than the file";
                return RangeFetchResult::HostFailed;
            }
            if (!deliver(sink, offset, data, size)) {
                return RangeFetchResult::LocalFailed;
            }
            offset += size;
        }
        if (offset != m_total) {
            m_why = "the whole answer was cut short";
            return RangeFetchResult::HostFailed;
        }
        return RangeFetchResult::WholeFile;
    }
    // Any other status, such as 416, is HostFailed for one range and SingleOnly for several.
    if (head.statusCode != kStatusPartial) {
        m_why = "status " + std::to_string(head.statusCode);
        return several ? RangeFetchResult::SingleOnly : RangeFetchResult::HostFailed;
    }

    if (head.boundary.empty()) {
        // One part: it must be exactly the one range asked for.
        if (!head.hasContentRange || head.contentRangeTotal != m_total) {
            m_why = "a part without the file's total";
            return RangeFetchResult::HostFailed;
        }
        // When several ranges were asked, a single part fails even if it is exactly the first
        // range, since one part cannot carry the others.
        if (!(head.contentRange == ranges.front()) || several) {
            m_why = "one part for other ranges than asked";
            return several ? RangeFetchResult::SingleOnly : RangeFetchResult::HostFailed;
        }
        std::uint64_t offset = ranges.front().first;
        std::uint64_t left = ranges.front().length();
        // Reads exactly the range's length; a read bringing bytes past it fails whole, and after
        // the last byte the stream is not read further.
        while (left > 0) {
            if (!connection.readSome(data, size, m_why)) {
                return RangeFetchResult::HostFailed;
            }
            if (size == 0) {
                m_why = "the part was cut short";
                return RangeFetchResult::HostFailed;
            }
            if (size > left) {
                m_why = "a part longer than its range";
                return RangeFetchResult::HostFailed;
            }
            if (!deliver(sink, offset, data, size)) {
                return RangeFetchResult::LocalFailed;
            }
            offset += size;
            left -= size;
        }
        rangesDone = 1;
        return RangeFetchResult::Done;
    }

    // The reader reports a refused sink as Failed, like a malformed body; this flag tells the two
    // apart for LocalFailed.
    bool sinkRefused = false;
    MultiRangeReader reader(head.boundary, ranges, m_total,
                            [&](std::uint64_t offset, const char* bytes, std::size_t count) {
                                if (!deliver(sink, offset, bytes, count)) {
                                    sinkRefused = true;
                                    return false;
                                }
                                return true;
                            });
    while (reader.state() == MultiRangeReader::State::Reading) {
        if (!connection.readSome(data, size, m_why)) {
            // On a read error rangesDone still reports the ranges delivered in full before it.
            rangesDone = reader.rangesDone();
            return RangeFetchResult::HostFailed;
        }
        if (size == 0) {
            (void)reader.finish();
            break;
        }
        (void)reader.feed(data, size);
    }
    rangesDone = reader.rangesDone();
    switch (reader.state()) {
    case MultiRangeReader::State::Done:
        return RangeFetchResult::Done;
    case MultiRangeReader::State::Mismatch:
        m_why = reader.why();
        return RangeFetchResult::SingleOnly;
    case MultiRangeReader::State::Failed:
        m_why = reader.why();
        return sinkRefused ? RangeFetchResult::LocalFailed : RangeFetchResult::HostFailed;
    case MultiRangeReader::State::Reading:
        break;
    }
    m_why = "the multipart answer was cut short";
    return RangeFetchResult::HostFailed;
}

// A plain GET without Range: 404 is NotFound and any status but 200 Failed. limit bounds the body
// both through a Content-Length given up front and while reading, so body never holds more than
// limit bytes; on failure it may hold what arrived.
SmallFetchResult RangeFetcher::fetchSmall(const std::string& remotePath, std::size_t limit, std::string& body)
{
    m_why.clear();
    body.clear();
    Connection connection;
    RangeAnswerHead head;
    if (!connection.open(m_host, RequestHead(m_host, remotePath) + "\r\n", m_why) ||
        !connection.readHead(head, m_why)) {
        return SmallFetchResult::Failed;
    }
    if (head.statusCode == kStatusNotFound) {
        return SmallFetchResult::NotFound;
    }
    if (head.statusCode != kStatusOk) {
        m_why = "status " + std::to_string(head.statusCode);
        return SmallFetchResult::Failed;
    }
    // Example: limit 4096 with Content-Length 5000 fails before any body byte is read.
    if (head.hasContentLength && head.contentLength > limit) {
        m_why = "longer than " + std::to_string(limit) + " bytes";
        return SmallFetchResult::Failed;
    }
    const char* data = nullptr;
    std::size_t size = 0;
    for (;;) {
        if (!connection.readSome(data, size, m_why)) {
            return SmallFetchResult::Failed;
        }
        if (size == 0) {
            break;
        }
        if (body.size() + size > limit) {
            m_why = "longer than " + std::to_string(limit) + " bytes";
            return SmallFetchResult::Failed;
        }
        body.append(data, size);
    }
    // Without Content-Length any body up to limit that ends in EOF counts as complete.
    if (head.hasContentLength && body.size() != head.contentLength) {
        m_why = "cut short";
        return SmallFetchResult::Failed;
    }
    return SmallFetchResult::Got;
}

} // namespace vodrin
