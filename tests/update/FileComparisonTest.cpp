// Which files of the updater group the comparison finds out of date, and what it logs.

#include "support/FileDigest.hpp"
#include "support/LocalDigests.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"
#include "tests/common/TestDir.hpp"
#include "update/Steps.hpp"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>

namespace fs = boost::filesystem;

namespace {

// The digest the tests pair with the bytes "abc" that they write. NeedsUpdate reports a file
// holding "abc" as current only against this exact lowercase string.
const std::string kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
// The same digits in upper case. The cases below expect it to count as a mismatch, so the digest
// comparison ignores no case.
const std::string kAbcSha1Upper = "A9993E364706816ABA3E25717850C26C9CD0D89D";

class FileComparison : public TestDir {
protected:
    // Builds a shared FileInfo whose download path is "files/" plus the name. The size given is
    // what CompareFiles adds to totalBytes when the file is out of date; it is never checked
    // against the file on disk.
    static std::shared_ptr<FileInfo> File(const std::string& name, const std::string& sha1, std::int64_t size)
    {
        auto file = std::make_shared<FileInfo>();
        file->name = name;
        file->path = "files/" + name;
        file->sha1 = sha1;
        file->size = size;
        return file;
    }
};

// Each row gives a save directory, a name and the place expected. Backslashes in the name come out
// as "/", a trailing "/" on the save directory is not doubled, an empty name leaves the save
// directory as it is, and two empty parts give an empty path.
TEST_F(FileComparison, LocalPlaceJoinsSaveDirAndName)
{
    struct Case {
        const char* saveDir;
        const char* name; // narrow
        const char* place;
    };
    const Case cases[] = {
        {"", "a.txt", "a.txt"},
        {"", "dir\\sub/a.txt", "dir/sub/a.txt"},
        {"game", "a.txt", "game/a.txt"},
        {"game/", "a.txt", "game/a.txt"},
        {"/abs/game", "a.txt", "/abs/game/a.txt"},
        {"game", "", "game"},
        {"", "", ""},
        {"游戏", "\x95\x5C.pak", "游戏/昞.pak"},
    };
    for (const Case& c : cases) {
        // A fresh group for each row, so no saveDir carries over from the row before.
        FileGroup group;
        group.saveDir = c.saveDir;
        FileInfo file;
        file.name = c.name;
#ifdef _WIN32
        // Windows joins with "\\"; the places above are written with "/".
        EXPECT_EQ(LocalPlace(group, file).generic_string(), c.place) << c.saveDir << " + " << c.name;
#else
        // On POSIX, string() keeps the "/" separators, so the result compares directly with the
        // rows.
        EXPECT_EQ(LocalPlace(group, file).string(), c.place) << c.saveDir << " + " << c.name;
#endif
    }
}

// False with an empty log only when the file's digest equals the expected string exactly. A
// missing path, a directory, a FIFO or a link logs the missing-file line. Any other digest string,
// including an empty one or one with a trailing space, logs the file's lowercase digest and then
// the server's string as given.
TEST_F(FileComparison, NeedsUpdateUnlessTheDigestMatchesExactly)
{
    WriteFile("right.txt", "abc");
    WriteFile("游戏/right.txt", "abc");
    fs::create_directories("dir.txt");
#ifndef _WIN32
    // A FIFO would block a read for ever: it is replaced like a missing file, never read.
    ASSERT_EQ(::mkfifo("fifo.txt", 0644), 0);
    // A link at the place is a file to replace, whatever it leads to: never read for its digest.
    // (Windows has no FIFO, and its links at a place are tests/windows's.)
    WriteFile("elsewhere/right.txt", "abc");
    // An absolute target outside the working directory. link-in.txt below has a relative target, a
    // file with the right bytes, and must still count as missing.
    fs::create_symlink(fs::absolute("elsewhere/right.txt"), "link-out.txt");
    fs::create_symlink("right.txt", "link-in.txt");
#endif
    struct Case {
        const char* path;
        std::string expected;
        bool result;
        std::string log; // UTF-8, LF
    };
    const Case cases[] = {
        {"right.txt", kAbcSha1, false, ""},
        {"游戏/right.txt", kAbcSha1, false, ""},
        {"missing.txt", kAbcSha1, true, "missing.txt 不存在，加入更新列表\n"},
        {"dir.txt", kAbcSha1, true, "dir.txt 不存在，加入更新列表\n"},
#ifndef _WIN32
        {"fifo.txt", kAbcSha1, true, "fifo.txt 不存在，加入更新列表\n"},
        {"link-out.txt", kAbcSha1, true, "link-out.txt 不存在，加入更新列表\n"},
        {"link-in.txt", kAbcSha1, true, "link-in.txt 不存在，加入更新列表\n"},
#endif
        {"游戏/missing.txt", kAbcSha1, true, "游戏/missing.txt 不存在，加入更新列表\n"},
        {"right.txt", kAbcSha1Upper, true,
         "right.txt " + kAbcSha1 + " 校验失败，加入更新列表:服务器sha1:" + kAbcSha1Upper + "\n"},
        {"right.txt", "", true, "right.txt " + kAbcSha1 + " 校验失败，加入更新列表:服务器sha1:\n"},
        {"right.txt", kAbcSha1 + " ", true,
         "right.txt " + kAbcSha1 + " 校验失败，加入更新列表:服务器sha1:" + kAbcSha1 + " \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // RestartLog and removing "Log" give each case an empty log, so ReadLogUtf8 returns only
        // that case's line.
        RestartLog();
        fs::remove_all("Log");
        EXPECT_EQ(NeedsUpdate(c.path, c.expected), c.result);
        EXPECT_EQ(ReadLogUtf8(), c.log);
    }
}

TEST_F(FileComparison, CollectsOutOfDateFilesAndSumsTheirSizes)
{
    WriteFile("save/current.txt", "abc");
    WriteFile("save/changed.txt", "abd");
    UpdateContext context;
    context.fileGroup->saveDir = "save";
    // current.txt matches, changed.txt holds other bytes, z-missing.txt is absent, and dup.txt is
    // listed twice and absent both times.
    context.fileGroup->files = {File("current.txt", kAbcSha1, 1000), File("z-missing.txt", kAbcSha1, 10),
                                File("changed.txt", kAbcSha1, 20), File("dup.txt", kAbcSha1, 5),
                                File("dup.txt", kAbcSha1, 7)};
    // Kept to show which of the two dup.txt entries the map holds: the first one listed.
    const auto firstDup = context.fileGroup->files[3];
    // Nonzero starting values prove that CompareFiles sets totalBytes afresh and resets doneBytes,
    // rather than adding to them.
    context.totalBytes = 99;
    context.doneBytes = 42;

    CompareFiles(context);

    std::vector<std::string> names;
    for (const auto& [name, entry] : context.pendingUpdates) {
        names.push_back(name);
        EXPECT_EQ(entry->group, context.fileGroup);
    }
    // pendingUpdates iterates in key order, so the names come sorted whatever the list order.
    EXPECT_EQ(names, (std::vector<std::string>{"changed.txt", "dup.txt", "z-missing.txt"}));
    EXPECT_EQ(context.pendingUpdates["dup.txt"]->file, firstDup);
    // Both dup.txt sizes count although the map keeps one entry: 10 + 20 + 5 + 7 = 42. The 1000 of
    // current.txt is left out.
    EXPECT_EQ(context.totalBytes, 10u + 20u + 5u + 7u);
    EXPECT_EQ(context.doneBytes, 0u);
}

// A second run keeps entries that are already pending, even for a file that is now current, and
// sets totalBytes only from what that run finds out of date.
TEST_F(FileComparison, ALaterComparisonKeepsEarlierEntriesAndCountsOnlyItsOwnFinds)
{
    UpdateContext context;
    context.fileGroup->files = {File("a.txt", kAbcSha1, 3), File("b.txt", kAbcSha1, 4)};
    CompareFiles(context);
    ASSERT_EQ(context.pendingUpdates.size(), 2u);
    const auto firstEntry = context.pendingUpdates["a.txt"];

    // a.txt arrived but its entry was not finished; b.txt is still missing.
    WriteFile("a.txt", "abc");
    CompareFiles(context);

    EXPECT_EQ(context.pendingUpdates.size(), 2u);
    EXPECT_EQ(context.pendingUpdates["a.txt"], firstEntry);
    // Only b.txt is out of date in the second run, so the total is 4, not 3 + 4.
    EXPECT_EQ(context.totalBytes, 4u);
}

TEST_F(FileComparison, EveryFileIsLoggedAndCollectedInListOrderWhateverCoreHashedIt)
{
    // More files than cores, listed against their byte order, in all three states.
    UpdateContext context;
    context.fileGroup->saveDir = "save";
    std::string expectedLog;
    std::vector<std::string> expectedPending;
    std::uint64_t expectedTotal = 0;
    // Counting down from 299 lists the names against their sorted order. i % 3 makes one file in
    // three current, one missing and one holding other bytes.
    for (int i = 299; i >= 0; --i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        if (i % 3 == 0) {
            WriteFile("save/" + name, "abc");
        } else if (i % 3 == 1) {
            expectedLog += "save/" + name + " 不存在，加入更新列表\n";
        } else {
            // i bytes of 'x' give each wrong file its own digest. i is also its listed size, so
            // the expected total sums i over the missing and wrong files.
            WriteFile("save/" + name, std::string(static_cast<std::size_t>(i), 'x'));
            expectedLog += "save/" + name + " " + ComputeFileSha1("save/" + name) +
                           " 校验失败，加入更新列表:服务器sha1:" + kAbcSha1 + "\n";
        }
        if (i % 3 != 0) {
            expectedPending.push_back(name);
            expectedTotal += static_cast<std::uint64_t>(i);
        }
        context.fileGroup->files.push_back(File(name, kAbcSha1, i));
    }
    // Sorted because pendingUpdates iterates by name, while the log follows list order.
    std::sort(expectedPending.begin(), expectedPending.end());

    CompareFiles(context);

    // The log must match list order line for line.
    EXPECT_EQ(ReadLogUtf8(), expectedLog);
    std::vector<std::string> names;
    for (const auto& entry : context.pendingUpdates) {
        names.push_back(entry.first);
    }
    EXPECT_EQ(names, expectedPending);
    EXPECT_EQ(context.totalBytes, expectedTotal);
}

TEST_F(FileComparison, KeptDigestsSpareTheReadingUntilAVerifyingRun)
{
    fs::create_directories("updater");
    WriteFile("save/current.txt", "abc");
    WriteFile("save/changed.txt", "abd");
    const auto group = [] {
        auto made = std::make_shared<FileGroup>();
        made->saveDir = "save";
        made->files = {File("current.txt", kAbcSha1, 3), File("changed.txt", kAbcSha1, 3),
                       File("missing.txt", kAbcSha1, 3)};
        return made;
    };
    // Tests hash what they have just written: no settle time.
    const auto cache = [] {
        // A settle time of zero lets files written just before be recorded. The cache lives under
        // the "updater" directory created above.
        return std::make_shared<LocalDigests>(kDigestCachePath, std::chrono::seconds(0));
    };
    {
        UpdateContext first;
        first.fileGroup = group();
        first.localDigests = cache();
        CompareFiles(first);
        EXPECT_EQ(first.pendingUpdates.size(), 2u);
    }
    // The comparison kept what it read; missing files have nothing to keep.
    EXPECT_EQ(cache()->loadedCount(), 2u);

    // Planted so that a run that trusts it takes the changed file for current without reading.
    {
        auto planted = cache();
        // A digest for changed.txt that equals the listed one, although the file's bytes differ.
        ASSERT_TRUE(planted->record(fs::path("save") / "changed.txt", kAbcSha1)); // as the step names it
        ASSERT_TRUE(planted->save());
    }
    struct Case {
        bool verifyAll;
        std::vector<std::string> pending;
    };
    // Without verifyAll the planted digest is trusted, so only missing.txt is pending. With
    // verifyAll changed.txt is read and found out of date.
    const Case cases[] = {{false, {"missing.txt"}}, {true, {"changed.txt", "missing.txt"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verifyAll);
        UpdateContext context;
        context.fileGroup = group();
        context.localDigests = cache();
        context.verifyAll = c.verifyAll;
        CompareFiles(context);
        std::vector<std::string> names;
        for (const auto& entry : context.pendingUpdates) {
            names.push_back(entry.first);
        }
        EXPECT_EQ(names, c.pending);
    }
    // The verifying run put what it read in place of the planted digest.
    UpdateContext after;
    after.fileGroup = group();
    after.localDigests = cache();
    CompareFiles(after);
    // Two pending without verifyAll shows that the planted digest was overwritten by the one read.
    EXPECT_EQ(after.pendingUpdates.size(), 2u);
}

TEST_F(FileComparison, EmptyGroupLeavesNothingPending)
{
    UpdateContext context;
    context.totalBytes = 5;
    // An empty group resets totalBytes to zero and logs nothing.
    CompareFiles(context);
    EXPECT_TRUE(context.pendingUpdates.empty());
    EXPECT_EQ(context.totalBytes, 0u);
    EXPECT_EQ(ReadLog(), "");
}

} // namespace
