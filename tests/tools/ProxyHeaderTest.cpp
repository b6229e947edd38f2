// The version server's reading of the PROXY protocol header a load balancer puts before a
// launcher's bytes; which connections must send one is tested on the program
// (tests/net/ServiceVersionServerTest.cpp).

#include "tools/version-server/RequestParser.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// One row of the table: the input bytes, the expected verdict, and, for Complete rows, how many
// bytes the header takes and the source it names.
struct ProxyCase {
    const char* what;
    std::string bytes;
    ProxyParse judged;
    std::size_t size = 0;    // bytes taken, when Complete
    // Left empty for headers that name no source, such as UNKNOWN; the test derives the expected
    // known flag from this.
    std::string source = ""; // the launcher's address and port, when the header names one
};

class ProxyHeaderTable : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyHeaderTable, JudgesTheHeaderAtTheFront)
{
    const ProxyCase& row = GetParam();
    ProxyHeader header;
    EXPECT_EQ(ParseProxyHeader(row.bytes, header), row.judged);
    // Size and source are only meaningful for a complete header, so other verdicts stop here.
    if (row.judged != ProxyParse::Complete) {
        return;
    }
    EXPECT_EQ(header.size, row.size);
    // Exactly the rows with a source expect known to be set.
    EXPECT_EQ(header.known, !row.source.empty());
    if (header.known) {
        EXPECT_EQ(header.source.to_string() + " " + std::to_string(header.sourcePort), row.source);
    }
}

// The taken size is the whole line including its CR LF, which the rows that expect kTcp4.size()
// rely on.
const std::string kTcp4 = "PROXY TCP4 203.0.113.7 192.0.2.1 40000 7455\r\n";
// The bytes a launcher sends first. Appended after a header, they must be left untaken; on their
// own they must be judged Malformed, not Incomplete.
const std::string kGreeting = std::string("zelt\x0a\x00\x00\x00\x15", 9) + "files.cfg:unavailable";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Headers, ProxyHeaderTable,
    ::testing::Values(
        ProxyCase{"TCP4", kTcp4, ProxyParse::Complete, kTcp4.size(), "203.0.113.7 40000"},
        ProxyCase{"the launcher's bytes stay after it", kTcp4 + kGreeting, ProxyParse::Complete, kTcp4.size(),
                  "203.0.113.7 40000"},
        ProxyCase{"TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 65535 7455\r\n", ProxyParse::Complete, 47,
                  "2001:db8::1 65535"},
        ProxyCase{"TCP6 of an IPv4 client", "PROXY TCP6 ::ffff:203.0.113.7 ::ffff:192.0.2.1 0 7455\r\n",
                  ProxyParse::Complete, 55, "::ffff:203.0.113.7 0"},
        ProxyCase{"UNKNOWN", "PROXY UNKNOWN\r\n", ProxyParse::Complete, 15},
        ProxyCase{"UNKNOWN with the rest of a line", "PROXY UNKNOWN ffff:f...f:ffff 65535 65535\r\n",
                  ProxyParse::Complete, 43},
        ProxyCase{"the longest a header may be",
                  "PROXY UNKNOWN " + std::string(kProxyHeaderLimit - 16, 'x') + "\r\n", ProxyParse::Complete,
                  kProxyHeaderLimit},
        ProxyCase{"nothing yet", "", ProxyParse::Incomplete},
        ProxyCase{"part of the word", "PRO", ProxyParse::Incomplete},
        ProxyCase{"part of the line", kTcp4.substr(0, 30), ProxyParse::Incomplete},
        ProxyCase{"all but the line feed", kTcp4.substr(0, kTcp4.size() - 1), ProxyParse::Incomplete},
        ProxyCase{"a greeting", kGreeting, ProxyParse::Malformed},
        ProxyCase{"lower case", "proxy TCP4 203.0.113.7 192.0.2.1 40000 7455\r\n", ProxyParse::Malformed},
        ProxyCase{"the binary version 2", std::string("\r\n\r\n\0\r\nQUIT\n", 12), ProxyParse::Malformed},
        ProxyCase{"a line over the bound",
                  "PROXY UNKNOWN " + std::string(kProxyHeaderLimit - 15, 'x') + "\r\n", ProxyParse::Malformed},
        ProxyCase{"no line end within the bound", "PROXY UNKNOWN " + std::string(200, 'x'), ProxyParse::Malformed},
        ProxyCase{"a line feed alone", "PROXY TCP4 203.0.113.7 192.0.2.1 40000 7455\n" + std::string(100, 'x'),
                  ProxyParse::Malformed},
        ProxyCase{"another protocol", "PROXY UDP4 203.0.113.7 192.0.2.1 40000 7455\r\n", ProxyParse::Malformed},
        ProxyCase{"an IPv6 source in TCP4", "PROXY TCP4 2001:db8::1 192.0.2.1 40000 7455\r\n",
                  ProxyParse::Malformed},
        ProxyCase{"an IPv4 source in TCP6", "PROXY TCP6 203.0.113.7 2001:db8::2 40000 7455\r\n",
                  ProxyParse::Malformed},
        ProxyCase{"an address out of range", "PROXY TCP4 203.0.113.256 192.0.2.1 40000 7455\r\n",
                  ProxyParse::Malformed},
        ProxyCase{"a name for an address", "PROXY TCP4 localhost 192.0.2.1 40000 7455\r\n", ProxyParse::Malformed},
        ProxyCase{"a scoped IPv6 address", "PROXY TCP6 fe80::1%eth0 fe80::2 40000 7455\r\n", ProxyParse::Malformed},
        ProxyCase{"a port out of range", "PROXY TCP4 203.0.113.7 192.0.2.1 65536 7455\r\n", ProxyParse::Malformed},
        ProxyCase{"a port with a leading zero", "PROXY TCP4 203.0.113.7 192.0.2.1 04000 7455\r\n",
                  ProxyParse::Malformed},
        ProxyCase{"a signed port", "PROXY TCP4 203.0.113.7 192.0.2.1 +4000 7455\r\n", ProxyParse::Malformed},
        ProxyCase{"a field missing", "PROXY TCP4 203.0.113.7 192.0.2.1 40000\r\n", ProxyParse::Malformed},
        ProxyCase{"a field more", "PROXY TCP4 203.0.113.7 192.0.2.1 40000 7455 1\r\n", ProxyParse::Malformed},
        ProxyCase{"two spaces", "PROXY TCP4  203.0.113.7 192.0.2.1 40000 7455\r\n", ProxyParse::Malformed},
        ProxyCase{"a space before the line end", "PROXY TCP4 203.0.113.7 192.0.2.1 40000 7455 \r\n",
                  ProxyParse::Malformed}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) {
        // gtest accepts only letters, digits and underscores in parameter names, so each other
        // character becomes '_', e.g. "a field missing" gives "a_field_missing"; the what texts
        // must therefore stay distinct after this mapping.
        std::string name;
        for (const char* c = info.param.what; *c != '\0'; ++c) {
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });
// clang-format on

} // namespace
