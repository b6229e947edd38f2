/*
 * Tests of PruneLogFiles, which deletes the oldest log files in the "Log" directory until ten
 * remain, and of LogFileVisitor, which decides which directory entries count as logs. The fixture
 * makes logs whose names carry their hour and creates them in shuffled order, so the tests show
 * that age comes from the name and not from creation order. Other cases check that foreign files,
 * a directory with a log's name, an undeletable log, and a missing or plain-file "Log" are left
 * alone.
 */
#include "support/LogRetention.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <random>

namespace fs = boost::filesystem;

namespace {

class LogRetentionTest : public TestDir {
protected:
    // count log names, one hour apart, oldest first; created in a shuffled order so that the
    // directory order says nothing about age.
    static std::vector<std::string> MakeLogs(int count)
    {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            char name[32];
            // Example: i = 25 gives day 1 + 25 / 24 = 2 and hour 25 % 24 = 1, so
            // "20181102_010000.txt". The zero padding keeps every name 19 characters long, so
            // their text order is also their time order.
            std::snprintf(name, sizeof(name), "201811%02d_%02d0000.txt", 1 + i / 24, i % 24);
            names.push_back(name);
        }
        std::vector<std::string> order = names;
        // A fixed seed gives the same creation order on every run, so a failure can be repeated.
        std::shuffle(order.begin(), order.end(), std::mt19937(20181123));
        for (const std::string& name : order) {
            // Each log holds its own name as content.
            WriteFile(fs::path("Log") / name, name);
        }
        return names;
    }

    static bool Exists(const std::string& name) { return fs::exists(fs::path("Log") / name); }
};

TEST_F(LogRetentionTest, KeepsTheTenNewestLogs)
{
    // The counts cover an empty directory, fewer than ten, exactly ten, one over, and well over
    // the limit.
    for (int count : {0, 1, 10, 11, 25}) {
        fs::remove_all("Log");
        const std::vector<std::string> names = MakeLogs(count);
        PruneLogFiles();
        // Example: with 25 logs, 15 are too many, so names[0] to names[14] must be gone and
        // names[15] to names[24] must remain.
        const int deleted = std::max(0, count - 10);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(Exists(names[i]), i >= deleted) << count << " logs, " << names[i];
        }
    }
}

TEST_F(LogRetentionTest, OnlyPlainNineteenCharacterTxtFilesCount)
{
    const std::vector<std::string> names = MakeLogs(11);
    WriteFile("Log/notes.txt", "");
    WriteFile("Log/20000101_000000.log", ""); // the right length, the wrong pattern
    WriteFile("Log/2000101_000000.txt", "");  // one character short
    // A directory bearing a valid log name must be neither counted nor removed.
    fs::create_directories("Log/20000101_000000.txt");
    // Sorts after every real log (letters follow digits), so it takes one of the ten places.
    WriteFile("Log/A0181123_093005.txt", "");

    PruneLogFiles();

    // The eleven real logs plus "A0181123_093005.txt" make twelve counted names, so the two oldest
    // real logs are the ones deleted.
    EXPECT_FALSE(Exists(names[0]));
    EXPECT_FALSE(Exists(names[1]));
    for (size_t i = 2; i < names.size(); ++i) {
        EXPECT_TRUE(Exists(names[i])) << names[i];
    }
    for (const char* kept : {"notes.txt", "20000101_000000.log", "2000101_000000.txt", "A0181123_093005.txt"}) {
        EXPECT_TRUE(Exists(kept)) << kept;
    }
    EXPECT_TRUE(fs::is_directory("Log/20000101_000000.txt"));
}

TEST_F(LogRetentionTest, AnOldLogThatCannotBeDeletedStaysAndTheRestGoOn)
{
    const std::vector<std::string> names = MakeLogs(13);
    // Thirteen logs put three over the limit. The middle one of those three is made read-only and
    // is expected to survive, while the ones on either side are still deleted. names[3] is the
    // oldest of the ten that are kept.
    ASSERT_EQ(::chmod(("Log/" + names[1]).c_str(), 0444), 0);
    PruneLogFiles();
    EXPECT_FALSE(Exists(names[0]));
    EXPECT_TRUE(Exists(names[1]));
    EXPECT_FALSE(Exists(names[2]));
    EXPECT_TRUE(Exists(names[3]));
}

TEST_F(LogRetentionTest, NothingToDoWithoutALogDirectory)
{
    // With no "Log" directory, pruning must not create one.
    PruneLogFiles();
    EXPECT_FALSE(fs::exists("Log"));
    // A plain file named "Log" must be left with its content unchanged.
    WriteFile("Log", "a plain file");
    PruneLogFiles();
    EXPECT_EQ(ReadFile("Log"), "a plain file");
}

TEST(LogFileVisitor, CountsNamesInCharactersNotBytes)
{
    LogFileVisitor visitor;
    // The same name passed again with true as the second argument is accepted, but it does not
    // reach names().
    EXPECT_TRUE(visitor.Visit("20181123_093005.txt", false));
    EXPECT_TRUE(visitor.Visit("20181123_093005.txt", true));
    EXPECT_TRUE(visitor.Visit("日志日志日志日志日志日志日志日.txt", false)); // 19 characters, 49 bytes
    // Six characters is too short: Visit still returns true, but the name is left out of names().
    EXPECT_TRUE(visitor.Visit("日志.txt", false));
    const std::vector<std::string> expected = {"20181123_093005.txt", "日志日志日志日志日志日志日志日.txt"};
    EXPECT_EQ(visitor.names(), expected);
}

} // namespace
