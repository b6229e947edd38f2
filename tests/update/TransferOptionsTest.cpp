// The download-rate setting: the rates people write, and the settings file in the game directory.

#include "update/TransferOptions.hpp"
#include "tests/common/TestDir.hpp"
#include "update/BandwidthLimit.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(TransferOptions, RatesAreBytesPerSecondWithKAndMSuffixes)
{
    struct Case {
        const char* text;
        bool accepted;
        std::uint64_t rate;
    };
    // Plain digits are bytes per second; K multiplies by 1024 and M by 1048576 in either letter
    // case, so 0.5M is 524288. Signs, exponents, spaces, extra letters, a second point, 0.1
    // without a suffix and an overflowing value are rejected.
    const Case cases[] = {
        {"1", true, 1},
        {"250000", true, 250000},
        {"300K", true, 307200},
        {"300k", true, 307200},
        {"2M", true, 2097152},
        {"0.5M", true, 524288},
        {"0", true, 0},
        {"", false, 0},
        {"K", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1e6", false, 0},
        {"1 M", false, 0},
        {"2MB", false, 0},
        {"1.2.3", false, 0},
        {"0.1", false, 0},
        {"99999999999999999999M", false, 0},
    };
    for (const Case& c : cases) {
        std::uint64_t rate = 0;
        EXPECT_EQ(ParseRate(c.text, rate), c.accepted) << c.text;
        // Every rejected row expects the rate still at 0, the value it starts from.
        EXPECT_EQ(rate, c.rate) << c.text;
    }
}

class TransferSettings : public TestDir {};

TEST_F(TransferSettings, TheSettingsFileGivesTheLimitAndABadOneChangesNothing)
{
    struct Case {
        const char* content; // nullptr: no file
        bool accepted;
        std::uint64_t rate; // starts at 99
    };
    // The no-file row must stay first: each later row writes the same settings file, and nothing
    // removes it between rows.
    const Case cases[] = {
        {nullptr, true, 99},
        {"limit_rate 2M\n", true, 2097152},
        {"; a comment\nlimit_rate 300K\nother_key value\n", true, 307200},
        {"other_key value\n", true, 99},
        {"limit_rate lots\n", false, 99},
        {"limit_rate {\n", false, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content == nullptr ? "no file" : c.content);
        if (c.content != nullptr) {
            WriteFile(kSettingsFileName, c.content);
        }
        TransferOptions options;
        // A sentinel of 99 shows which rows leave the limit untouched: no file, no limit_rate key,
        // or a value or syntax that fails to read.
        options.rateLimit = 99;
        EXPECT_EQ(ReadTransferSettings(kSettingsFileName, options), c.accepted);
        EXPECT_EQ(options.rateLimit, c.rate);
        // Only the rate comes from the file here; the transfer count keeps its default in every
        // row.
        EXPECT_EQ(options.transfers, kDefaultTransfers);
    }
}

TEST(TransferOptions, ALowLimitReadsInSmallPieces)
{
    // Zero means no limit and an unbounded piece; otherwise these rows give half the rate (8192
    // gives 4096), capped at 1 MiB, since half of 8 MiB would be 4 MiB.
    EXPECT_EQ(BandwidthLimit(0).largestPiece(), std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(BandwidthLimit(8192).largestPiece(), 4096u);
    EXPECT_EQ(BandwidthLimit(8 * 1048576).largestPiece(), 1048576u);
}

} // namespace
