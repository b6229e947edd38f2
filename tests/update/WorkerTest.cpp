// The worker object apart from its loop: construction, listener calls, pauses, platform flag.

#include "tests/common/TestDir.hpp"
#include "tests/update/Recorders.hpp"
#include "update/StarterWorker.hpp"

#include <boost/filesystem.hpp>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace fs = boost::filesystem;

namespace {

class Worker : public TestDir {};

TEST_F(Worker, ConstructionPreparesTheContextAndDirectories)
{
    RecordingSink sink;
    StarterWorker worker(&sink);
    const UpdateContext& context = worker.context();
    EXPECT_TRUE(fs::is_directory("Log"));
    EXPECT_TRUE(fs::is_directory("updater"));
    // The updater path is relative and uses a forward slash, whatever the platform.
    EXPECT_EQ(context.updaterProgram, "updater/Updater.exe");
    EXPECT_EQ(context.eventSink, &sink);
    EXPECT_FALSE(context.launcherReplaced);
    // Construction starts no thread: the worker's loop has not run yet.
    EXPECT_FALSE(context.workerThread);
    EXPECT_TRUE(context.fileGroup);
#ifdef _WIN32
    // A 64-bit program runs on 64-bit Windows only (a 32-bit one asks IsWow64Process).
    if (sizeof(void*) == 8) {
        EXPECT_TRUE(context.is64BitSystem);
    }
#else
    struct utsname name;
    ASSERT_EQ(::uname(&name), 0);
    // Elsewhere the flag must match IsMachine64Bit applied to the kernel's own machine name, which
    // is printed on failure.
    EXPECT_EQ(context.is64BitSystem, IsMachine64Bit(name.machine)) << name.machine;
#endif
    // Constructing the worker sends nothing to the sink.
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(Worker, ConstructionToleratesExistingAndBlockedDirectories)
{
    fs::create_directories("Log");
    // A regular file named "updater" stands where the directory would go: construction must still
    // succeed and leave that file as it was.
    WriteFile("updater", "a file in the way");
    StarterWorker worker(nullptr);
    EXPECT_TRUE(fs::is_regular_file("updater"));
}

TEST_F(Worker, ListenerCallsCountBytesAndLog)
{
    RecordingSink sink;
    StarterWorker worker(&sink);
    worker.onDataReceived(5);
    // 1 << 32 is 4294967296, one past the 32-bit range, so the count must travel as 64 bits both
    // to the sink and into doneBytes.
    worker.onDataReceived(std::uint64_t{1} << 32);
    worker.onMessage("plain message");
    worker.onDownloadDone("first", "second");

    // Only the two byte counts reach the sink; onMessage and onDownloadDone write to the log
    // alone.
    const std::vector<SeenEvent> expected{Received(5), Received(std::uint64_t{1} << 32)};
    EXPECT_EQ(sink.events(), expected);
    // 4294967296 + 5 = 4294967301: every call adds to the running total.
    EXPECT_EQ(worker.context().doneBytes, (std::uint64_t{1} << 32) + 5);
    // The download line puts its second argument before its first.
    EXPECT_EQ(ReadLogUtf8(), "plain message\n下载完成 second first\n");
}

TEST(RetryDelay, DoublesFromOneSecondUpToThirty)
{
    RetryDelay delay;
    std::vector<long> seconds;
    for (int i = 0; i < 8; ++i) {
        seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay.next()).count());
    }
    // 1, 2, 4, 8 and 16 double in turn; the next 32 would pass the cap, so 30 holds from then on.
    EXPECT_EQ(seconds, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
    delay.reset();
    EXPECT_EQ(delay.next(), std::chrono::seconds(1));
}

TEST(Machine64Bit, KnowsTheKernelsOfBothWidths)
{
    for (const char* machine : {"x86_64", "aarch64", "ppc64", "ppc64le", "s390x", "riscv64", "mips64",
                                "sparc64", "loongarch64", "alpha", "ia64"}) {
        EXPECT_TRUE(IsMachine64Bit(machine)) << machine;
    }
    // The empty machine name counts as not 64-bit.
    for (const char* machine : {"i386", "i686", "armv7l", "armv6l", "mips", "ppc", "s390", "riscv32", ""}) {
        EXPECT_FALSE(IsMachine64Bit(machine)) << machine;
    }
}

} // namespace
