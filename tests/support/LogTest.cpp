/*
 * Tests of the log: LogFileNameFor turns a time into a 19-character local-time file name, and
 * LogLine and GetLogStream write entries under kLogDirectory. Each entry joins its parts with
 * spaces, holds GBK bytes, and ends with CR LF. Each run uses one file, named by its start time,
 * which is created on the first entry. UtcZone sets TZ so the expected names hold, and LogTest
 * lists the log directory. Further cases cover a plain file named "Log", which swallows entries,
 * and a restarted run in the same second, which truncates the earlier file.
 */
#include "support/Log.hpp"
#include "support/Defaults.hpp"
#include "support/Text.hpp"
#include "tests/common/Environment.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>

namespace fs = boost::filesystem;

namespace {

// Local time is whatever TZ says; the names below are written for UTC. "UTC0" is UTC in the
// POSIX form and in the Windows C runtime's.
class UtcZone {
public:
    // The member initializer has already set TZ when this body runs, so the call makes the C
    // runtime read the new zone.
    UtcZone() { Tzset(); }
    ~UtcZone()
    {
        // Ending the ScopedEnvironment first and only then calling Tzset makes the runtime read
        // the restored TZ. Left to member destruction, the reset would come after the body, and
        // the runtime would keep UTC.
        m_zone.reset();
        Tzset();
    }

private:
    static void Tzset()
    {
#ifdef _WIN32
        ::_tzset();
#else
        ::tzset();
#endif
    }

    // The object is held by pointer so that the destructor can end it before calling Tzset.
    std::unique_ptr<ScopedEnvironment> m_zone = std::make_unique<ScopedEnvironment>("TZ", "UTC0");
};

TEST(LogFileName, IsTheLocalStartTimeIn19ZeroPaddedCharacters)
{
    UtcZone utc;
    struct Case {
        std::int64_t when;
        const char* name;
    };
    const Case cases[] = {
        {1542965405, "20181123_093005.txt"},
        {946684799, "19991231_235959.txt"},
        {0, "19700101_000000.txt"},
        {2147483648, "20380119_031408.txt"}, // past the 32-bit time_t limit (32-bit Windows)
        {4102444800, "21000101_000000.txt"},
    };
    // Each name is checked for its exact text and for a length of 19, including the times past the
    // 32-bit limit.
    for (const Case& c : cases) {
        const std::string name = LogFileNameFor(c.when);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(name.size(), 19u);
    }
}

class LogTest : public TestDir {
protected:
    static std::vector<fs::path> LogFiles()
    {
        std::vector<fs::path> files;
        // A missing directory gives an empty list, instead of letting the iterator throw.
        if (fs::is_directory(kLogDirectory)) {
            for (const fs::directory_entry& entry : fs::directory_iterator(kLogDirectory)) {
                files.push_back(entry.path());
            }
        }
        return files;
    }
};

TEST_F(LogTest, EntriesAreGbkPartsJoinedBySpacesAndEndedByCrLf)
{
    // The expected bytes below are the GBK form of this message and of the file name, joined by
    // one space.
    const GbkText message{"准备下载："};
    LogLine("one");
    LogLine("a", "b", "c");
    // An empty last part still gets its separator, which gives "empty \r\n".
    LogLine("empty", "");
    LogLine(message, Gbk("文件.zelt"));
    // Writing to the stream directly adds no separator or line end of its own. The flush makes the
    // bytes visible to ReadLog.
    GetLogStream() << "direct" << kLogSeparator << "entry" << kLogLineEnd << std::flush;

    const std::string expected = "one\r\n"
                                 "a b c\r\n"
                                 "empty \r\n"
                                 "\xD7\xBC\xB1\xB8\xCF\xC2\xD4\xD8\xA3\xBA \xCE\xC4\xBC\xFE.zelt\r\n"
                                 "direct entry\r\n";
    EXPECT_EQ(ReadLog(), expected);
}

TEST_F(LogTest, TheFirstEntryCreatesLogAndOneFileNamedByTheStartTime)
{
    // A log left by an earlier run must keep its content and must not be reused as this run's
    // file.
    WriteFile("Log/20000101_000000.txt", "an older run\r\n");
    // The second may tick during the first entry, so the name is accepted for either the time
    // before or the time after.
    const std::time_t before = std::time(nullptr);
    LogLine("first");
    const std::time_t after = std::time(nullptr);
    LogLine("second");

    std::vector<fs::path> files = LogFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(ReadFile("Log/20000101_000000.txt"), "an older run\r\n");
    // The run's own file is whichever one is not the older log.
    const std::string name =
        files[0].filename() == "20000101_000000.txt" ? files[1].filename().string() : files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]{8}_[0-9]{6}\\.txt")));
    EXPECT_TRUE(name == LogFileNameFor(before) || name == LogFileNameFor(after)) << name;
    EXPECT_EQ(ReadFile(fs::path(kLogDirectory) / name), "first\r\nsecond\r\n");
}

TEST_F(LogTest, APlainFileNamedLogSwallowsEveryEntrySilently)
{
    // No directory can be made where this file stands: the entries must be dropped without
    // throwing, and the file must stay as it is.
    WriteFile("Log", "not a directory");
    EXPECT_NO_THROW({
        LogLine("lost");
        LogLine("lost", "too");
        LogLine("lost", "as", "well");
    });
    EXPECT_TRUE(fs::is_regular_file("Log"));
    EXPECT_EQ(ReadFile("Log"), "not a directory");
}

TEST_F(LogTest, ARunStartingInTheSameSecondTruncatesTheEarlierFile)
{
    // The second may turn between choosing the name and the first entry; try again then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::time_t now = std::time(nullptr);
        // The file already carries the name that the current second gives, with content longer
        // than what the restarted run writes.
        const fs::path file = fs::path(kLogDirectory) / LogFileNameFor(now);
        WriteFile(file, "earlier run, longer than the new content\r\n");
        RestartLog();
        LogLine("new");
        // If the second changed, the new run chose another name and proves nothing, so the loop
        // tries again.
        if (std::time(nullptr) == now) {
            EXPECT_EQ(ReadFile(file), "new\r\n");
            return;
        }
    }
    FAIL() << "the clock never stood still for one entry";
}

} // namespace
