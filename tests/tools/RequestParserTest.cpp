// The version server's reading of one request from the bytes received so far.

#include "tools/version-server/RequestParser.hpp"
#include "tests/common/ServiceFrames.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// One row of the table: the bytes received, the verdict expected, and the fields ParseRequest
// should leave in the request.
struct RequestCase {
    const char* what;
    std::string bytes;
    RequestParse judged;
    std::size_t size; // bytes taken, or needed in all when Incomplete
    std::string name;
    std::string digest;
};

// Forty hex characters, the length of a hex SHA-1 digest.
const std::string kDigest = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";

class RequestParserTable : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestParserTable, JudgesTheRequestAtTheFront)
{
    const RequestCase& row = GetParam();
    ParsedRequest request;
    // The head is five bytes: one command byte and a four-byte length. For "digest", the text
    // data/a.pak: plus the 40-character digest is 51 bytes, so 56 bytes are taken in all.
    EXPECT_EQ(ParseRequest(row.bytes, request), row.judged);
    // The size field is checked on every verdict. When the request is Incomplete it is the total
    // still needed: "part of the text" has 9 of 22 bytes, which is 5 for the head plus 17 for the
    // text.
    EXPECT_EQ(request.size, row.size);
    EXPECT_EQ(request.name, row.name);
    EXPECT_EQ(request.digest, row.digest);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestParserTable,
    ::testing::Values(
        RequestCase{"digest", Request("data/a.pak:" + kDigest), RequestParse::Complete, 56, "data/a.pak", kDigest},
        RequestCase{"a second request stays for its turn", Request("a:unavailable") + Request("b:unavailable"),
                    RequestParse::Complete, 18, "a", "unavailable"},
        RequestCase{"a name may hold the separator", Request("a:b.txt:unavailable"), RequestParse::Complete, 24,
                    "a:b.txt", "unavailable"},
        RequestCase{"no separator: all name", Request("files.cfg"), RequestParse::Complete, 14, "files.cfg", ""},
        RequestCase{"empty text", Request(""), RequestParse::Complete, 5, "", ""},
        RequestCase{"text at the limit", Request(std::string(kRequestTextLimit, 'n')), RequestParse::Complete,
                    5 + kRequestTextLimit, std::string(kRequestTextLimit, 'n'), ""},
        RequestCase{"nothing yet", "", RequestParse::Incomplete, 5, "", ""},
        RequestCase{"part of the head", std::string("\x0a\x00\x00", 3), RequestParse::Incomplete, 5, "", ""},
        RequestCase{"part of the text", Request("a.txt:unavailable").substr(0, 9), RequestParse::Incomplete, 22,
                    "", ""},
        RequestCase{"unknown command", "\x0b" + Length(1) + "x", RequestParse::UnknownCommand, 0, "", ""},
        RequestCase{"text over the limit", "\x0a" + Length(kRequestTextLimit + 1), RequestParse::TooLong, 0, "",
                    ""}),
    [](const ::testing::TestParamInfo<RequestCase>& info) {
        // Test names may hold only letters, digits and underscores, so every other character of
        // the description becomes an underscore.
        std::string name;
        for (const char* c = info.param.what; *c != '\0'; ++c) {
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });
// clang-format on

TEST(RequestParser, RefusalsKeepWhatTheLogNames)
{
    ParsedRequest request;
    // An unknown command byte is refused from the head alone, and the byte is kept in
    // request.command.
    ASSERT_EQ(ParseRequest("\xff" + Length(0), request), RequestParse::UnknownCommand);
    EXPECT_EQ(request.command, 0xff);
    // The head alone is enough to refuse an oversized length, and the refused length stays in
    // textLength.
    ASSERT_EQ(ParseRequest("\x0a" + Length(1u << 30), request), RequestParse::TooLong);
    EXPECT_EQ(request.textLength, 1u << 30);
}

} // namespace
