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

} // namespace
