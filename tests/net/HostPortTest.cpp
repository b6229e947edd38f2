#include "net/HostPort.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HostPort, SplitsWhatManifestsWrite)
{
    struct Case {
        const char* host;
        const char* name;
        const char* port;
    };
    const Case cases[] = {
        {"cdn.example.net", "cdn.example.net", "80"},
        {"127.0.0.1:8080", "127.0.0.1", "8080"},
        {"[::1]:8080", "::1", "8080"},
        {"[::1]", "::1", "80"},
        {"::1", "::1", "80"},
        {"host:", "host", "80"},
    };
    for (const Case& c : cases) {
        const HostPort split = SplitHostPort(c.host, "80");
        EXPECT_EQ(split.name, c.name) << c.host;
        EXPECT_EQ(split.port, c.port) << c.host;
    }
}

// The forms an IPv6 address takes in a manifest's "[...]", decided alike on every platform; the
// table follows what glibc's inet_pton answers for each.
TEST(HostPort, Ipv6LiteralsAreTheTextFormsOfTheAddress)
{
    struct Case {
        const char* text;
        bool address;
    };
    const Case cases[] = {
        {"::1", true},
        {"::", true},
        {"1::", true},
        {"2001:db8::8a2e:370:7334", true},
        {"2001:0DB8:0000:0000:0000:0000:1428:57ab", true},
        {"1:2:3:4:5:6:7:8", true},
        {"::ffff:192.0.2.1", true},
        {"1:2:3:4:5:6:1.2.3.4", true},
        {"::0.0.0.0", true},
        {"", false},
        {":", false},
        {":::", false},
        {":1::", false},
        {"1:", false},
        {"1::2::3", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1:2:3:4:5:6:7::8", false}, // "::" standing for no group at all
        {"1:2:3:4:5:6:7", false},
        {"12345::", false},
        {"g::1", false},
        {"fe80::1%eth0", false}, // a zone names a machine's interface, never a host to publish
        {"::1/128", false},
        {"[::1]", false},
        {" ::1", false},
        {"::1.2.3.04", false}, // a leading zero in the dotted tail
        {"::256.1.1.1", false},
        {"::1.2.3", false},
        {"::1.2.3.4.5", false},
        {"1:2:3:4:5:6:7:1.2.3.4", false},
        {"1.2.3.4", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.address, IsIpv6Literal(c.text)) << c.text;
    }
}

} // namespace
