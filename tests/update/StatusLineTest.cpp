// The controller's handling of each event and the status line the window's timer shows.

#include "tests/common/TestDir.hpp"
#include "tests/update/Recorders.hpp"
#include "update/UpdateController.hpp"

#include <gtest/gtest.h>

#include <locale>

namespace {

// Binary units: kMiB is 1024 × 1024, and kGiB is 1024 of those, so 6 * kGiB is 6442450944 bytes,
// well past 32 bits.
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// Builds a worker event by hand; the second value defaults to a zero count, so single-value events
// need only one argument.
WorkerEvent Event(std::int32_t kind, EventValue first, EventValue second = std::uint64_t{0})
{
    WorkerEvent event;
    event.kind = kind;
    event.first = first;
    event.second = second;
    return event;
}

WorkerEvent StartPass(std::uint64_t total)
{
    // A pass start carries zero in first and the expected total in second; each start replaces the
    // previous pass's unit and counts, as the second-pass row shows.
    return Event(DownloadStarted, std::uint64_t{0}, total);
}

WorkerEvent Bytes(std::uint64_t count)
{
    // The received count goes in first, and the controller adds it to a running sum, so Bytes(200)
    // then Bytes(300) shows 500.
    return Event(BytesReceived, count);
}

// The controller's worker makes its directories in the current directory.
class StatusLine : public TestDir {};

// One table row: the events fed in order, then the exact text and percent getStatus must give.
struct StatusCase {
    const char* name;
    std::vector<WorkerEvent> events;
    const char* text;
    std::int32_t percent;
};

TEST_F(StatusLine, ShowsTheReceivedAndExpectedBytesInTheUnitOfTheTotal)
{
    // A total of at most 1024 shows plain bytes. Above that it shows whole KiB, truncated: 1023 of
    // 1025 shows 0 at 99 percent. 2 MiB shows MB with one rounded decimal: 47815066 / 1048576
    // gives 45.6, and 1048575 bytes round to 1.0 at 2 percent. A zero total leaves the total empty
    // at 0 percent.
    const StatusCase cases[] = {
        {"500 bytes, nothing yet", {StartPass(500)}, "正在更新:0/500", 0},
        {"500 bytes, all of them", {StartPass(500), Bytes(200), Bytes(300)}, "正在更新:500/500", 100},
        {"exactly 1024 bytes stay bytes", {StartPass(1024), Bytes(1024)}, "正在更新:1024/1024", 100},
        {"1025 bytes: whole KiB, 1023 shows 0", {StartPass(1025), Bytes(1023)}, "正在更新:0/1KB", 99},
        {"exactly 1 MiB stays KiB", {StartPass(kMiB), Bytes(kMiB / 2)}, "正在更新:512/1024KB", 50},
        {"exactly 2 MiB", {StartPass(2 * kMiB)}, "正在更新:0.0/2.0MB", 0},
        {"50 MiB with 3 MiB received", {StartPass(50 * kMiB), Bytes(3 * kMiB)}, "正在更新:3.0/50.0MB", 6},
        {"one decimal, rounded", {StartPass(47815066), Bytes(kMiB - 1)}, "正在更新:1.0/45.6MB", 2},
        {"a second pass switches the unit",
         {StartPass(50 * kMiB), Bytes(3 * kMiB), StartPass(800), Bytes(400)},
         "正在更新:400/800",
         50},
        {"sums past 2^32 stay exact",
         {StartPass(6 * kGiB), Bytes(2 * kGiB), Bytes(2 * kGiB), Bytes(2 * kGiB)},
         "正在更新:6144.0/6144.0MB",
         100},
        {"more than expected goes past 100", {StartPass(500), Bytes(1000)}, "正在更新:1000/500", 200},
        {"a pass that expects nothing", {StartPass(0)}, "正在更新:0/", 0},
        {"a pass that expects nothing but receives", {StartPass(0), Bytes(10)}, "正在更新:10/", 0},
        {"an unknown kind changes nothing",
         {StartPass(500), Bytes(100), Event(7, std::uint64_t{400}, std::uint64_t{400})},
         "正在更新:100/500",
         20},
        {"the end of the run keeps the last numbers",
         {StartPass(500), Bytes(100), Event(Finished, std::int32_t{1})},
         "正在更新:100/500",
         20},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh window and controller for each row, so no counts carry over from the previous
        // case.
        RecordingWindow window;
        UpdateController controller(&window);
        for (WorkerEvent event : c.events) {
            controller.onEvent(event);
        }
        std::string text;
        // Starts at -1 so that a getStatus which never writes the percent cannot pass a row
        // expecting 0.
        std::int32_t percent = -1;
        controller.getStatus(text, percent);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(percent, c.percent);
    }
}

TEST_F(StatusLine, OnlyPassStartsAndTheResultReachTheWindow)
{
    RecordingWindow window;
    UpdateController controller(&window);
    // Only the pass start and each Finished should post a message; the byte event and the unknown
    // kind 7 post none, and Finished's result becomes the parameter after the message id.
    std::vector<WorkerEvent> events{StartPass(500),
                                    Bytes(500),
                                    Event(7, std::uint64_t{1}),
                                    Event(Finished, std::int32_t{0}),
                                    Event(Finished, std::int32_t{1}),
                                    Event(Finished, std::int32_t{2})};
    for (WorkerEvent& event : events) {
        controller.onEvent(event);
    }
    const std::vector<SeenMessage> expected{{WM_UPDATE_STARTED, 0, 0},
                                            {WM_UPDATE_FINISHED, 0, 0},
                                            {WM_UPDATE_FINISHED, 1, 0},
                                            {WM_UPDATE_FINISHED, 2, 0}};
    EXPECT_EQ(window.messages(), expected);
    // Pins the two message numbers themselves, so renumbering them fails here.
    EXPECT_EQ(WM_UPDATE_STARTED, 0x464u);
    EXPECT_EQ(WM_UPDATE_FINISHED, 0x465u);
}

// A user locale with a decimal comma and digit grouping, as the worker may set process-wide
// while it reads the version server's lists.
struct CommaNumbers : std::numpunct<char> {
    // Comma decimals and dot grouping in threes, so a formatter following this locale would write
    // 5000.0 as 5.000,0.
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST_F(StatusLine, IgnoresTheProcessWideLocale)
{
    RecordingWindow window;
    UpdateController controller(&window);
    // Installs the comma locale for the whole process and keeps the old one to restore.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
    std::string megabytes;
    std::string bytes;
    std::int32_t percent = 0;
    WorkerEvent start = StartPass(5000 * kMiB);
    WorkerEvent received = Bytes(1234 * kMiB);
    controller.onEvent(start);
    controller.onEvent(received);
    controller.getStatus(megabytes, percent);
    WorkerEvent small = StartPass(1000);
    controller.onEvent(small);
    WorkerEvent some = Bytes(1000);
    controller.onEvent(some);
    controller.getStatus(bytes, percent);
    // Restores the previous locale before the checks, so later tests run under it whatever the
    // results.
    std::locale::global(previous);

    EXPECT_EQ(megabytes, "正在更新:1234.0/5000.0MB");
    EXPECT_EQ(bytes, "正在更新:1000/1000");
}

} // namespace
