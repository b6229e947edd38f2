// The response-head parser on its own: what counts as a status line and a usable total.

#include "net/HttpResponseHead.hpp"

#include <gtest/gtest.h>

#include <string>

using vodrin::HttpResponseHead;
using vodrin::ParseResponseHead;

namespace {

// A 200 gives a total of 0, because only Content-Range supplies a total. A 404 is refused, yet its
// status code is still stored. A Content-Range that comes after the empty line is body and leaves
// the total at 0.
TEST(HttpResponseHead, StatusLineFirstAndTotalFromContentRange)
{
    struct Case {
        const char* label;
        std::string head;
        bool accepted;
        std::uint32_t status;
        std::uint64_t total;
    };
    const Case cases[] = {
        {"partial content", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/100\r\n\r\n", true,
         206, 100},
        {"no reason phrase", "HTTP/1.0 206\r\nContent-Range: bytes 5-9/10\r\n\r\n", true, 206, 10},
        {"200 has no total", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", true, 200, 0},
        {"LF line ends", "HTTP/1.1 206 x\nContent-Range: bytes 0-0/1\n\n", true, 206, 1},
        {"empty lines before the status line", "\r\n\r\nHTTP/ 206:\r\n\r\n", false, 0, 0},
        {"blank before the version", " HTTP/1.1 206 x\r\n\r\n", false, 0, 0},
        {"status code on the next line", "HTTP/1.1\r\n206 x\r\n\r\n", false, 0, 0},
        {"not HTTP", "HTTX/1.1 206 x\r\n\r\n", false, 0, 0},
        {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", false, 404, 0},
        {"headers after the empty line are body", "HTTP/1.1 206 x\r\n\r\nContent-Range: bytes 0-1/2\r\n",
         true, 206, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case parses into a fresh head, so any nonzero field was written by this parse.
        HttpResponseHead head;
        std::string conversionError;
        EXPECT_EQ(ParseResponseHead(c.head, head, conversionError), c.accepted);
        EXPECT_EQ(head.statusCode, c.status);
        EXPECT_EQ(head.totalSize, c.total);
        // None of these cases fails a number conversion, so the conversion text stays empty.
        EXPECT_TRUE(conversionError.empty());
    }
}

// "*" is not a number, so converting the total fails and Boost's text for that failure comes back
// through conversionError.
TEST(HttpResponseHead, TotalThatIsNoNumberFailsWithTheConversionsText)
{
    HttpResponseHead head;
    std::string conversionError;
    EXPECT_FALSE(
        ParseResponseHead("HTTP/1.1 206 x\r\nContent-Range: bytes 0-19/*\r\n\r\n", head, conversionError));
    EXPECT_EQ(conversionError, "bad lexical cast: source type value could not be interpreted as target");
}

} // namespace
