// The console's speed and time left: a moving average over the last seconds, fed with made-up
// reading times.

#include "app/TransferRate.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(TransferRate, SpeedIsTheAverageOverTheLastSecondsAndGivesTheTimeLeft)
{
    const TransferRate::Clock::time_point start{};
    struct Reading {
        std::chrono::milliseconds at;
        std::uint64_t received;
        double speed;          // expected after this reading
        const char* described; // with 10 MiB expected
    };
    // 1 MiB/s for eight seconds, then 2 MiB/s. The average reaches back to the latest reading at
    // least five seconds old: at 9 s that is the one at 1 s, at 13 s the one at 8 s, so then
    // only the faster part counts.
    const Reading readings[] = {
        {0ms, 0, 0, ""},
        {200ms, 209715, 0, " --B/s 剩余 --:--"},
        {1000ms, 1048576, 1048576, " 1.0MB/s 剩余 0:09"},
        {8000ms, 8388608, 1048576, " 1.0MB/s 剩余 0:02"},
        {9000ms, 10485760, 1179648, " 1.1MB/s 剩余 0:00"},
        {13000ms, 18874368, 2097152, " 2.0MB/s 剩余 0:00"},
    };
    TransferRate rate;
    for (const Reading& r : readings) {
        SCOPED_TRACE(r.at.count());
        rate.add(start + r.at, r.received);
        EXPECT_NEAR(rate.bytesPerSecond(), r.speed, 1.0);
        EXPECT_EQ(rate.describe(r.received, 10485760), r.described);
    }
    // A new pass counts from 0 again: the average starts anew.
    rate.add(start + 14000ms, 100);
    EXPECT_EQ(rate.bytesPerSecond(), 0);
}

TEST(TransferRate, SpeedsAndTimesAreWrittenShort)
{
    EXPECT_EQ(TransferRate::FormatSpeed(0), "0B/s");
    EXPECT_EQ(TransferRate::FormatSpeed(1023), "1023B/s");
    EXPECT_EQ(TransferRate::FormatSpeed(1536), "1.5KB/s");
    EXPECT_EQ(TransferRate::FormatSpeed(52428800), "50.0MB/s");
    // Reused bytes: nothing said for none, GB only from 10 GB on (the MB figure is still short).
    EXPECT_EQ(TransferRate::DescribeReused(0), "");
    EXPECT_EQ(TransferRate::DescribeReused(512), " 已复用 512B");
    EXPECT_EQ(TransferRate::DescribeReused(1016315), " 已复用 992.5KB");
    EXPECT_EQ(TransferRate::DescribeReused(1065353216), " 已复用 1016.0MB");
    EXPECT_EQ(TransferRate::DescribeReused(std::uint64_t{12} << 30), " 已复用 12.0GB");
    EXPECT_EQ(TransferRate::FormatTimeLeft(0), "0:00");
    EXPECT_EQ(TransferRate::FormatTimeLeft(41.2), "0:42");
    EXPECT_EQ(TransferRate::FormatTimeLeft(725), "12:05");
    EXPECT_EQ(TransferRate::FormatTimeLeft(3723), "1:02:03");
    EXPECT_EQ(TransferRate::FormatTimeLeft(1e12), "99:59:59");
}

} // namespace
