// Several ranges in one request: the multipart reader on hostile bodies fed in every cut, and
// RangeFetcher against real nginx and scripted hosts that merge, refuse or ignore ranges.

#include "net/MultiRangeReader.hpp"
#include "net/RangeFetcher.hpp"
#include "tests/common/Nginx.hpp"
#include "tests/common/ScriptedHttpServer.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace fs = boost::filesystem;
using vodrin::ByteRange;
using vodrin::MultiRangeReader;
using vodrin::RangeFetcher;
using vodrin::RangeFetchResult;

namespace {

// 62 distinct characters, so a copy of the stored bytes shows exactly which offsets were written.
const std::string kFile = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"; // 62 bytes

// Lays out one part of a multipart body: CRLF, "--" and the boundary, the part's headers, an empty
// line, then the data. No CRLF follows the data, because the next delimiter's leading CRLF ends
// it. Part("B0UND", 0, 4, 62, "01234") gives "\r\n--B0UND\r\nContent-Type:
// application/octet-stream\r\nContent-Range: bytes 0-4/62\r\n\r\n01234".
std::string Part(const std::string& boundary, std::uint64_t first, std::uint64_t last, std::uint64_t total,
                 const std::string& data)
{
    return "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
           std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total) + "\r\n\r\n" +
           data;
}

// Joins one part per range, with data taken from kFile, and ends with the closing delimiter; total
// lets a case announce a size other than the file's.
std::string Body(const std::vector<ByteRange>& ranges, std::uint64_t total = kFile.size())
{
    std::string body;
    for (const ByteRange& r : ranges) {
        body += Part("B0UND", r.first, r.last, total, kFile.substr(r.first, r.length()));
    }
    return body + "\r\n--B0UND--\r\n";
}

// What a feed ended with: the reader's state, the copy of the stored bytes, and how many ranges
// were completed.
struct Fed {
    MultiRangeReader::State state;
    std::string image; // the file with '.' where nothing was stored
    std::size_t done = 0;
};

// Feeds body in pieces of piece bytes.
Fed Feed(const std::string& body, const std::vector<ByteRange>& asked, std::size_t piece)
{
    Fed fed;
    fed.image.assign(kFile.size(), '.');
    // The reader is given the boundary, the ranges asked and the file's size; its callback
    // receives each run of stored bytes together with the file offset it belongs at.
    MultiRangeReader reader("B0UND", asked, kFile.size(),
                            [&](std::uint64_t offset, const char* d, std::size_t n) {
                                // Nothing outside the ranges asked is ever handed on.
                                bool inside = false;
                                for (const ByteRange& r : asked) {
                                    // A run passes only when it lies wholly within one range: for
                                    // {10, 19}, offset 10 with n 10 ends at 20 = 19 + 1 and
                                    // passes.
                                    inside = inside || (offset >= r.first && offset + n <= r.last + 1);
                                }
                                EXPECT_TRUE(inside) << offset << "+" << n;
                                if (inside) {
                                    fed.image.replace(offset, n, d, n);
                                }
                                return true;
                            });
    // Feeding stops once the reader leaves Reading, and the last piece is shortened to what is
    // left. finish is called whether or not the whole body was fed.
    for (std::size_t at = 0; at < body.size() && reader.state() == MultiRangeReader::State::Reading;
         at += piece) {
        (void)reader.feed(body.data() + at, std::min(piece, body.size() - at));
    }
    (void)reader.finish();
    fed.state = reader.state();
    fed.done = reader.rangesDone();
    return fed;
}

} // namespace

// Every body is fed in pieces of 1, 3 and 7 bytes and in one piece, so the reader must cope with a
// delimiter or header split at any point. done counts the ranges finished before the state
// settled: "a range that is not the one asked" finishes 0-4 and then meets 11-20, giving Mismatch
// with 1.
TEST(MultiRangeReader, ReadsPartsByTheirLengthsAndRefusesAnythingButTheRangesAsked)
{
    const std::vector<ByteRange> asked = {{0, 4}, {10, 19}, {60, 61}};
    using S = MultiRangeReader::State;
    struct Case {
        const char* name;
        std::string body;
        S state;
        std::size_t done;
    };
    // Each part's data looks like delimiter or closing-delimiter text, yet the reader must still
    // find all three parts.
    std::string withBoundaryInData = Part("B0UND", 0, 4, 62, "\r\n--B") +
                                     Part("B0UND", 10, 19, 62, "B0UND--\r\n") +
                                     Part("B0UND", 60, 61, 62, "YZ") + "\r\n--B0UND--";
    // Mismatch is expected where the parts are well formed but are not the ranges asked (merged,
    // reordered or shifted). Failed is expected where a part breaks the format, the file's total
    // or the number of parts.
    const Case cases[] = {
        {"the ranges asked, nginx's layout", Body(asked), S::Done, 3},
        {"a preamble and no CR",
         "preamble\n--B0UND\nContent-Range: bytes 0-4/62\n\n01234\n--B0UND\n"
         "content-range: bytes 10-19/62\n\nabcdefghij\r\n--B0UND\r\nContent-Range: bytes "
         "60-61/62\r\n\r\nYZ\r\n--B0UND--",
         S::Done, 3},
        {"the boundary inside the data", withBoundaryInData, S::Done, 3},
        {"merged ranges", Body({{0, 19}, {60, 61}}), S::Mismatch, 0},
        {"reordered ranges", Body({{10, 19}, {0, 4}, {60, 61}}), S::Mismatch, 0},
        {"a range that is not the one asked", Body({{0, 4}, {11, 20}, {60, 61}}), S::Mismatch, 1},
        {"another total", Body(asked, 63), S::Failed, 0},
        {"a range beyond its total", Part("B0UND", 0, 4, 62, "01234") + Part("B0UND", 10, 70, 62, "x"),
         S::Failed, 1},
        {"an end before the last range", Body({{0, 4}, {10, 19}}), S::Failed, 2},
        {"one part more", Body({{0, 4}, {10, 19}, {60, 61}, {61, 61}}), S::Failed, 3},
        {"a part longer than its range", Part("B0UND", 0, 4, 62, "012345") + "\r\n--B0UND", S::Failed, 1},
        {"no Content-Range", "\r\n--B0UND\r\nContent-Type: x\r\n\r\n01234", S::Failed, 0},
        {"two Content-Range lines",
         "\r\n--B0UND\r\nContent-Range: bytes 0-4/62\r\nContent-Range: bytes 0-4/62\r\n\r\n", S::Failed, 0},
        {"a signed number", "\r\n--B0UND\r\nContent-Range: bytes +0-4/62\r\n\r\n01234", S::Failed, 0},
        {"an unknown total", "\r\n--B0UND\r\nContent-Range: bytes 0-4/*\r\n\r\n01234", S::Failed, 0},
        {"a number beyond 64 bits", "\r\n--B0UND\r\nContent-Range: bytes 0-99999999999999999999/62\r\n\r\n",
         S::Failed, 0},
        {"first after last", "\r\n--B0UND\r\nContent-Range: bytes 4-0/62\r\n\r\n", S::Failed, 0},
        {"text after a part instead of the boundary", Part("B0UND", 0, 4, 62, "01234") + "\r\nnoise\r\n",
         S::Failed, 1},
        {"an endless part head", "\r\n--B0UND\r\n" + std::string(5000, 'h'), S::Failed, 0},
        {"an endless preamble", std::string(5000, '\n'), S::Failed, 0},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.body.size() + 1}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Fed fed = Feed(c.body, asked, piece);
            EXPECT_EQ(fed.state, c.state);
            EXPECT_EQ(fed.done, c.done);
            // The boundary case's data is not kFile's bytes, so its stored copy is not compared.
            if (c.state == S::Done && std::string(c.name) != "the boundary inside the data") {
                std::string expected(kFile.size(), '.');
                for (const ByteRange& r : asked) {
                    expected.replace(r.first, r.length(), kFile.substr(r.first, r.length()));
                }
                EXPECT_EQ(fed.image, expected);
            }
        }
    }
}

// The status line must come first. The boundary may be quoted, and the media type is matched
// without regard to case. A boundary over 70 characters or with a control character is refused,
// and so are two Content-Length lines. A single-part answer has no boundary.
TEST(MultiRangeReader, ReadsTheHeadOfAnAnswer)
{
    struct Case {
        const char* name;
        std::string head;
        bool ok;
        std::uint32_t status;
        std::string boundary;
    };
    const Case cases[] = {
        {"nginx multipart",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=00000000001\r\n\r\n",
         true, 206, "00000000001"},
        {"quoted boundary", "HTTP/1.1 206 x\r\ncontent-type: Multipart/Byteranges; boundary=\"a b\"\r\n\r\n",
         true, 206, "a b"},
        {"multipart without boundary", "HTTP/1.1 206 x\r\nContent-Type: multipart/byteranges\r\n\r\n", false,
         206, ""},
        {"boundary too long",
         "HTTP/1.1 206 x\r\nContent-Type: multipart/byteranges; boundary=" + std::string(71, 'a') +
             "\r\n\r\n",
         false, 206, ""},
        {"boundary with a control character",
         "HTTP/1.1 206 x\r\nContent-Type: multipart/byteranges; boundary=a\x01\r\n\r\n", false, 206, ""},
        {"single part", "HTTP/1.1 206 x\r\nContent-Range: bytes 1-2/62\r\nContent-Length: 2\r\n\r\n", true,
         206, ""},
        {"two lengths", "HTTP/1.1 200 x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", false, 200, ""},
        {"no status line", "\r\nHTTP/1.1 200 x\r\n\r\n", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vodrin::RangeAnswerHead head;
        std::string why;
        // why is printed when the outcome differs, to show the reason the parser gave.
        EXPECT_EQ(vodrin::ParseRangeAnswerHead(c.head, head, why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(head.statusCode, c.status);
            EXPECT_EQ(head.boundary, c.boundary);
        }
    }
}

class RangeFetch : public TestDir {
protected:
    // The bytes a fetch stored, as a copy of the file with '.' where nothing was stored.
    std::string Fetch(const std::string& host, const std::vector<ByteRange>& ranges, RangeFetchResult& result,
                      std::size_t& done)
    {
        std::string image(kFile.size(), '.');
        // The fetcher is given the file's size, 62 bytes.
        RangeFetcher fetcher(host, "f.bin", kFile.size());
        result = fetcher.fetch(
            ranges,
            [&](std::uint64_t offset, const char* d, std::size_t n) {
                EXPECT_LE(offset + n, image.size());
                image.replace(offset, n, d, n);
                return true;
            },
            done);
        return image;
    }
};

TEST_F(RangeFetch, GetsSeveralRangesFromNginxInOneRequest)
{
    fs::create_directories("www");
    std::ofstream("www/f.bin", std::ios::binary) << kFile;
    Nginx nginx("www");
    RangeFetchResult result{};
    std::size_t done = 0;
    // nginx receives the three ranges in one "bytes=0-0,5-9,61-61" header and answers 206; only
    // bytes 0, 5 to 9 and 61 are stored.
    const std::string image = Fetch(nginx.hostPort(), {{0, 0}, {5, 9}, {61, 61}}, result, done);
    EXPECT_EQ(result, RangeFetchResult::Done);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(image, "0....56789" + std::string(51, '.') + "Z");
    const std::string single = Fetch(nginx.hostPort(), {{10, 12}}, result, done);
    EXPECT_EQ(result, RangeFetchResult::Done);
    EXPECT_EQ(single.substr(10, 3), "abc");
    ASSERT_TRUE(nginx.waitForAccessLog("\"bytes=0-0,5-9,61-61\" 206"));
    EXPECT_TRUE(nginx.waitForAccessLog("\"bytes=10-12\" 206"));

    std::string map;
    RangeFetcher small(nginx.hostPort(), "f.bin", kFile.size());
    // fetchSmall takes a size limit: 100 holds the 62-byte file, while 61 does not and fails; a
    // path that nginx lacks gives NotFound.
    EXPECT_EQ(small.fetchSmall("f.bin", 100, map), vodrin::SmallFetchResult::Got);
    EXPECT_EQ(map, kFile);
    EXPECT_EQ(small.fetchSmall("f.bin", 61, map), vodrin::SmallFetchResult::Failed);
    EXPECT_EQ(small.fetchSmall("f.bin.map", 100, map), vodrin::SmallFetchResult::NotFound);
}

// Each scripted host answers the same request for 0-4 and 10-19 in its own way. A complete 200
// body is stored whole. A merged or refused answer gives SingleOnly with nothing stored. A wrong
// total, a short body or a body longer than the file gives HostFailed, keeping whatever arrived
// before the cut.
TEST_F(RangeFetch, HostsThatIgnoreMergeOrRefuseRangesAreToldApart)
{
    const std::vector<ByteRange> asked = {{0, 4}, {10, 19}};
    struct Case {
        const char* name;
        std::string answer;
        RangeFetchResult result;
        std::string image;
    };
    const std::string nothing(kFile.size(), '.');
    const Case cases[] = {
        {"the whole file (200)", HttpHead("HTTP/1.1 200 OK", {"Content-Length: 62"}) + kFile,
         RangeFetchResult::WholeFile, kFile},
        {"the whole file cut short", HttpHead("HTTP/1.1 200 OK", {}) + kFile.substr(0, 30),
         RangeFetchResult::HostFailed, kFile.substr(0, 30) + std::string(32, '.')},
        {"the whole file and more", HttpHead("HTTP/1.1 200 OK", {}) + kFile + "x",
         RangeFetchResult::HostFailed, ""},
        {"merged into one part",
         HttpHead("HTTP/1.1 206 P", {"Content-Range: bytes 0-19/62"}) + kFile.substr(0, 20),
         RangeFetchResult::SingleOnly, nothing},
        {"merged into a multipart",
         HttpHead("HTTP/1.1 206 P", {"Content-Type: multipart/byteranges; boundary=B0UND"}) + Body({{0, 19}}),
         RangeFetchResult::SingleOnly, nothing},
        {"refused", HttpHead("HTTP/1.1 416 No", {}), RangeFetchResult::SingleOnly, nothing},
        {"another total",
         HttpHead("HTTP/1.1 206 P", {"Content-Type: multipart/byteranges; boundary=B0UND"}) +
             Body(asked, 100),
         RangeFetchResult::HostFailed, nothing},
        {"multipart cut short",
         HttpHead("HTTP/1.1 206 P", {"Content-Type: multipart/byteranges; boundary=B0UND"}) +
             Part("B0UND", 0, 4, 62, "01234"),
         RangeFetchResult::HostFailed, "01234" + std::string(57, '.')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Close after the answer marks the end of the body for heads that carry no Content-Length.
        ScriptedHttpServer server({ScriptStep::Send(c.answer), ScriptStep::Close()});
        RangeFetchResult result{};
        std::size_t done = 0;
        const std::string image = Fetch(server.hostPort(), asked, result, done);
        // An empty image means the stored bytes are not checked for that case.
        if (!c.image.empty()) {
            EXPECT_EQ(image, c.image);
        }
        EXPECT_EQ(result, c.result);
        // Whatever the answer, the request asks for both ranges at once.
        EXPECT_NE(server.request().find("Range: bytes=0-4,10-19\r\n"), std::string::npos);
    }
}
