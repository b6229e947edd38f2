/*
 * Tests FileManager's file and directory operations in a scratch directory. Every error box is
 * caught by a handler installed in SetUp and removed in TearDown, so tests can count boxes.
 * FileManager is one shared instance reached through GetInstance, and narrow paths arrive in GBK
 * with either separator and become UTF-8 paths through PathFromNarrow. RecordingFile wraps a
 * duplicate of an opened file's handle, so WriteAll's calls to writeSome can be counted or cut
 * short while the FileHandle keeps the original, which CloseFile then releases.
 */
#include "support/FileManager.hpp"
#include "support/Alert.hpp"
#include "support/Text.hpp"
#include "tests/common/TestDir.hpp"
#include "tests/common/UnixChild.hpp"

#include <boost/filesystem/operations.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <set>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;

namespace {

constexpr int64_t kMiB = 1048576;

// Records every error box instead of writing it to standard error.
class FileManagerTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        // Stores each caption and text instead of showing them, so tests can assert that exactly
        // one box, or none, appeared.
        SetAlertHandler([this](const std::string& caption, const std::string& text) {
            m_alerts.emplace_back(caption, text);
        });
    }
    void TearDown() override
    {
        // Cleared before the fixture goes, since the handler captures this.
        SetAlertHandler({});
        TestDir::TearDown();
    }

    // Windows: the read-only attribute.
    static void MakeReadOnly(const fs::path& path)
    {
        // Removes every write bit. The tests treat this as read-only, and FileManager::IsReadOnly
        // must agree.
        fs::permissions(path, fs::owner_read | fs::group_read | fs::others_read);
    }

    // The same instance in every test.
    FileManager& m_files = FileManager::GetInstance();
    std::vector<std::pair<std::string, std::string>> m_alerts;
};

struct CreateCase {
    const char* narrowPath; // as it comes from outside: GBK, either separator
    std::vector<const char*> expectedDirectories;
};

TEST_F(FileManagerTest, CreateDirectoriesCreatesEveryLevelWhicheverSeparatorSplitsThem)
{
    const CreateCase cases[] = {
        {"one\\two/three", {"one", "one/two", "one/two/three"}},
        {"a//b\\\\c", {"a", "a/b", "a/b/c"}},
        {"trailing/slash/", {"trailing", "trailing/slash"}},
        {"\xC4\xBF\xC2\xBC\\\xD7\xD3", {"目录", "目录/子"}}, // 目录\子 in GBK
        {"one\\two/three", {"one/two/three"}},               // all there already
    };
    for (const CreateCase& c : cases) {
        EXPECT_TRUE(m_files.CreateDirectories(PathFromNarrow(c.narrowPath))) << c.narrowPath;
        for (const char* directory : c.expectedDirectories) {
            EXPECT_TRUE(fs::is_directory(directory)) << c.narrowPath << " -> " << directory;
        }
    }
    // An empty path has nothing to create and counts as success.
    EXPECT_TRUE(m_files.CreateDirectories(fs::path()));
    EXPECT_TRUE(m_alerts.empty());
}

TEST_F(FileManagerTest, CreateDirectoriesTakesAbsolutePaths)
{
    const fs::path absolute = m_dir / "abs" / "one" / "two";
    EXPECT_TRUE(m_files.CreateDirectories(absolute));
    EXPECT_TRUE(fs::is_directory(absolute));
    // The root alone already exists and succeeds.
    EXPECT_TRUE(m_files.CreateDirectories("/"));
}

TEST_F(FileManagerTest, CreateDirectoriesRefusesPathsStartingWithDotDotWithTheBox)
{
    fs::create_directories("inner");
    // Working inside inner makes ../x land in the test directory, where its absence afterwards
    // shows that nothing was created.
    fs::current_path("inner");
    const char* const refused[] = {"..", "../x", "..\\y", "../inner"};
    for (const char* path : refused) {
        m_alerts.clear();
        // Each refusal returns false and raises exactly one box with a fixed caption and text.
        EXPECT_FALSE(m_files.CreateDirectories(PathFromNarrow(path))) << path;
        ASSERT_EQ(m_alerts.size(), 1u) << path;
        EXPECT_EQ(m_alerts[0].first, "错误");
        EXPECT_EQ(m_alerts[0].second, "目前不支持该操作");
    }
    fs::current_path(m_dir);
    EXPECT_FALSE(fs::exists("x"));
    EXPECT_FALSE(fs::exists("y"));
    // A level that merely begins or ends with dots is an ordinary name, also the first one.
    m_alerts.clear();
    EXPECT_TRUE(m_files.CreateDirectories("a/..b/c.."));
    EXPECT_TRUE(m_files.CreateDirectories("..hidden/z"));
    EXPECT_TRUE(fs::is_directory("..hidden/z"));
    EXPECT_TRUE(m_alerts.empty());
}

TEST_F(FileManagerTest, CreateDirectoriesFailsWhenAPlainFileIsInTheWay)
{
    WriteFile("blocker", "data");
    // A file in the way fails both as a parent and as the final level, with no box and its content
    // untouched.
    EXPECT_FALSE(m_files.CreateDirectories("blocker/sub/deeper"));
    EXPECT_FALSE(m_files.CreateDirectories("blocker"));
    EXPECT_EQ(ReadFile("blocker"), "data");
    EXPECT_TRUE(m_alerts.empty());
}

TEST_F(FileManagerTest, RemoveFileKeepsReadOnlyFilesUnlessAskedToClearThem)
{
    // The tests run as root, who may unlink anything: the refusal must come from the rule itself.
    struct Case {
        bool readOnly;
        bool clearReadOnly;
        bool removed;
    };
    // Only a read-only file with clearReadOnly false is kept; clearing lets even read-only files
    // go.
    const Case cases[] = {
        {false, false, true}, {false, true, true}, {true, false, false}, {true, true, true}};
    for (const Case& c : cases) {
        WriteFile("victim", "bytes");
        if (c.readOnly) {
            MakeReadOnly("victim");
        }
        EXPECT_EQ(m_files.RemoveFile("victim", c.clearReadOnly), c.removed)
            << "readOnly " << c.readOnly << " clear " << c.clearReadOnly;
        EXPECT_EQ(fs::exists("victim"), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(ReadFile("victim"), "bytes");
            EXPECT_TRUE(FileManager::IsReadOnly("victim"));
        }
        // Write permission is put back and the file removed, errors ignored, so every case starts
        // with no file.
        boost::system::error_code ignored;
        fs::permissions("victim", fs::owner_write | fs::add_perms, ignored);
        fs::remove("victim", ignored);
    }
    // A missing file and a directory both give false, and the directory stays.
    EXPECT_FALSE(m_files.RemoveFile("missing", true));
    fs::create_directory("directory");
    EXPECT_FALSE(m_files.RemoveFile("directory", true));
    EXPECT_TRUE(fs::is_directory("directory"));
}

TEST_F(FileManagerTest, CopyAndRenameNeverReplaceAnExistingDestination)
{
    WriteFile("source", "new content");
    WriteFile("destination", "old content");
    // CopyFileTo takes the destination first and RenameFile the source first, so both calls here
    // aim at destination.
    EXPECT_FALSE(m_files.CopyFileTo("destination", "source"));
    EXPECT_FALSE(m_files.RenameFile("source", "destination"));
    EXPECT_EQ(ReadFile("destination"), "old content");
    EXPECT_EQ(ReadFile("source"), "new content");

    // A read-only destination is no different.
    MakeReadOnly("destination");
    EXPECT_FALSE(m_files.CopyFileTo("destination", "source"));
    EXPECT_FALSE(m_files.RenameFile("source", "destination"));
    EXPECT_EQ(ReadFile("destination"), "old content");

    // A free destination copies and renames, and the rename leaves no source behind.
    EXPECT_TRUE(m_files.CopyFileTo("copy", "source"));
    EXPECT_EQ(ReadFile("copy"), "new content");
    EXPECT_TRUE(m_files.RenameFile("source", "moved"));
    EXPECT_FALSE(fs::exists("source"));
    EXPECT_EQ(ReadFile("moved"), "new content");

    // A missing source fails without creating the destination.
    EXPECT_FALSE(m_files.CopyFileTo("copy2", "missing"));
    EXPECT_FALSE(fs::exists("copy2"));
    EXPECT_FALSE(m_files.RenameFile("missing", "moved2"));
}

// A second handle of an open file, for a RecordingFile beside the FileHandle.
NativeHandle Duplicate(NativeHandle handle)
{
#ifdef _WIN32
    HANDLE copy = INVALID_HANDLE_VALUE;
    (void)::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
    // INVALID_HANDLE_VALUE stays when duplication fails.
    return copy;
#else
    // The duplicate belongs to the RecordingFile while the FileHandle keeps the original.
    return ::dup(handle);
#endif
}

// Counts the pieces WriteAll hands to the system, and can simulate a short write.
class RecordingFile : public FileManager::OpenFile {
public:
    RecordingFile(NativeHandle fd, size_t shortAfter = SIZE_MAX)
        : OpenFile(NativeFile(fd)), m_shortAfter(shortAfter)
    {
    }
    int64_t writeSome(const char* data, size_t size) override
    {
        m_pieces.push_back(static_cast<int64_t>(size));
        // Pieces beyond the first shortAfter are written one byte short; SIZE_MAX never shortens
        // any.
        if (m_pieces.size() > m_shortAfter) {
            return OpenFile::writeSome(data, size - 1);
        }
        return OpenFile::writeSome(data, size);
    }
    std::vector<int64_t> m_pieces;

private:
    size_t m_shortAfter;
};

TEST_F(FileManagerTest, WriteAllWritesInPiecesOfAtMostOneMebibyte)
{
    struct Case {
        int64_t count;
        std::vector<int64_t> pieces;
    };
    // WriteAll splits count into pieces of 1 MiB and a remainder: 2.5 MiB gives 1, 1 and 0.5 MiB.
    // A count of zero or below makes no call and still succeeds.
    const Case cases[] = {
        {5 * kMiB / 2, {kMiB, kMiB, kMiB / 2}},
        {kMiB, {kMiB}},
        {kMiB + 1, {kMiB, 1}},
        {1, {1}},
        {0, {}},
        {-7, {}},
    };
    std::string data(3 * kMiB, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // Each byte depends on its offset, so a piece written from the wrong place changes the
        // file.
        data[i] = static_cast<char>(i * 7 + i / 4096);
    }
    for (const Case& c : cases) {
        // Reopened without append for each case, so the file holds only this case's bytes.
        FileManager::FileHandle opened = m_files.OpenForWrite("out.bin", false);
        ASSERT_TRUE(opened);
        {
            // Closed before the file is read: Windows shares it with no one while it is open.
            RecordingFile file(Duplicate(opened->file().get()));
            EXPECT_TRUE(m_files.WriteAll(file, data.data(), c.count)) << c.count;
            EXPECT_EQ(file.m_pieces, c.pieces) << c.count;
        }
        m_files.CloseFile(opened);
        // A negative count is expected to leave the file empty.
        EXPECT_EQ(ReadFile("out.bin"), data.substr(0, c.count > 0 ? c.count : 0)) << c.count;
    }
}

TEST_F(FileManagerTest, WriteAllFailsOnAShortWriteAndStops)
{
    FileManager::FileHandle opened = m_files.OpenForWrite("out.bin", false);
    ASSERT_TRUE(opened);
    RecordingFile file(Duplicate(opened->file().get()), 1);
    const std::string data(3 * kMiB, 'x');
    // With shortAfter 1 the second piece comes up a byte short: WriteAll fails and never asks for
    // a third piece of the three mebibytes.
    EXPECT_FALSE(m_files.WriteAll(file, data.data(), static_cast<int64_t>(data.size())));
    EXPECT_EQ(file.m_pieces.size(), 2u);
}

TEST_F(FileManagerTest, OpenForWriteRefusesReadOnlyFilesAndHonoursAppend)
{
    WriteFile("locked", "keep me");
    MakeReadOnly("locked");
    EXPECT_FALSE(m_files.OpenForWrite("locked", false));
    EXPECT_FALSE(m_files.OpenForWrite("locked", true));
    EXPECT_EQ(ReadFile("locked"), "keep me");

    WriteFile("log", "12345");
    FileManager::FileHandle appended = m_files.OpenForWrite("log", true);
    ASSERT_TRUE(appended);
    // Opened for append, the position starts at the end of the five existing bytes.
    EXPECT_EQ(m_files.TellPosition(*appended), 5);
    EXPECT_TRUE(m_files.WriteAll(*appended, "67", 2));
    m_files.CloseFile(appended);
    // CloseFile empties the handle it is given.
    EXPECT_FALSE(appended);
    EXPECT_EQ(ReadFile("log"), "1234567");

    FileManager::FileHandle truncated = m_files.OpenForWrite("log", false);
    ASSERT_TRUE(truncated);
    // Without append the file is truncated to nothing and the position is 0.
    EXPECT_EQ(m_files.TellPosition(*truncated), 0);
    m_files.CloseFile(truncated);
    EXPECT_EQ(ReadFile("log"), "");

#ifndef _WIN32
    struct stat info;
    ASSERT_EQ(::stat("log", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
#endif
    // Parent directories are not created.
    EXPECT_FALSE(m_files.OpenForWrite("no/such/dir/file", false));
}

TEST_F(FileManagerTest, CreateNewFileNeverReplacesOrFollowsAndKeepsAPrivateFileToItsOwner)
{
    struct Case {
        FileManager::Access access;
        mode_t mode;
    };
    for (const Case& c :
         {Case{FileManager::Access::OwnerOnly, 0600}, Case{FileManager::Access::Everyone, 0644}}) {
        SCOPED_TRACE(c.mode);
        (void)fs::remove("new");
        FileManager::FileHandle file = m_files.CreateNewFile("new", c.access);
        ASSERT_TRUE(file);
        EXPECT_TRUE(m_files.WriteAll(*file, "key", 3));
        EXPECT_TRUE(m_files.SyncFile(*file));
        m_files.CloseFile(file);
        EXPECT_EQ(ReadFile("new"), "key");
#ifndef _WIN32
        // Windows' owner-only access list is checked in tests/windows.
        struct stat info;
        ASSERT_EQ(::stat("new", &info), 0);
        EXPECT_EQ(info.st_mode & 0777, c.mode);
#endif
        // Whatever is there stays: a file, or a link, even one that leads nowhere yet.
        EXPECT_FALSE(m_files.CreateNewFile("new", c.access));
        EXPECT_EQ(ReadFile("new"), "key");
    }
    if (UnderWine()) {
        // Wine makes a Unix link, which its CreateFileW follows; Windows' own link exists, and a
        // file that must be new is refused there.
        return;
    }
    fs::create_symlink("elsewhere", "link");
    // A dangling link is refused rather than followed, so the place it names is not created.
    EXPECT_FALSE(m_files.CreateNewFile("link", FileManager::Access::OwnerOnly));
    EXPECT_FALSE(fs::exists("elsewhere"));
}

TEST_F(FileManagerTest, GbkNamesAreUtf8FilesOnDisk)
{
    // 更新\日志.txt: a GBK name with a backslash between its levels.
    const std::string narrow = "\xB8\xFC\xD0\xC2\\\xC8\xD5\xD6\xBE.txt";
    const fs::path path = PathFromNarrow(narrow);
    // The backslash in the narrow name separates levels, so the parent is a GBK directory name
    // stored as UTF-8 on disk.
    ASSERT_TRUE(m_files.CreateDirectories(path.parent_path()));
    FileManager::FileHandle file = m_files.OpenForWrite(path, false);
    ASSERT_TRUE(file);
    EXPECT_TRUE(m_files.WriteAll(*file, "x", 1));
    m_files.CloseFile(file);

    EXPECT_TRUE(fs::is_regular_file("更新/日志.txt"));
    EXPECT_TRUE(m_files.IsFile(path));
    EXPECT_TRUE(m_files.IsDirectory(PathFromNarrow("\xB8\xFC\xD0\xC2")));
    // Converting back gives GBK again, with the separator now a forward slash.
    EXPECT_EQ(NarrowFromPath(path), "\xB8\xFC\xD0\xC2/\xC8\xD5\xD6\xBE.txt");

    class Names : public FileManager::DirectoryVisitor {
    public:
        bool Visit(const std::string& name, bool) override
        {
            names.insert(name);
            return true;
        }
        std::set<std::string> names;
    } visitor;
    // The visitor receives UTF-8 names, which Utf8ToNarrow turns back into the GBK bytes.
    m_files.WalkDirectory("更新", "*", visitor);
    EXPECT_EQ(visitor.names, std::set<std::string>{"日志.txt"});
    EXPECT_EQ(Utf8ToNarrow(*visitor.names.begin()), "\xC8\xD5\xD6\xBE.txt");
}

TEST_F(FileManagerTest, AFileWhoseNameGbkCannotHoldIsOutOfReachOfItsNarrowName)
{
    WriteFile("x😀.txt", "emoji");
    const std::string narrow = NarrowFromPath("x😀.txt");
    // GBK cannot hold the emoji, so it becomes ? in the narrow name, which names no file. Removing
    // it therefore fails and the real file stays.
    EXPECT_EQ(narrow, "x?.txt");
    EXPECT_FALSE(m_files.IsFile(PathFromNarrow(narrow)));
    EXPECT_FALSE(m_files.RemoveFile(PathFromNarrow(narrow), true));
    EXPECT_EQ(ReadFile("x😀.txt"), "emoji");
}

TEST_F(FileManagerTest, WalkDirectoryMatchesThePatternAndStopsWhenTheVisitorSaysSo)
{
    WriteFile("walk/a.txt", "");
    WriteFile("walk/b.txt", "");
    WriteFile("walk/c.log", "");
    fs::create_directory("walk/d.txt");

    class Collect : public FileManager::DirectoryVisitor {
    public:
        explicit Collect(size_t limit) : m_limit(limit) {}
        bool Visit(const std::string& name, bool isDirectory) override
        {
            seen.emplace(name, isDirectory);
            // Returning false stops the walk, so Collect stops once it has limit names.
            return seen.size() < m_limit;
        }
        std::set<std::pair<std::string, bool>> seen;

    private:
        size_t m_limit;
    };

    Collect all(100);
    m_files.WalkDirectory("walk", "*.txt", all);
    const std::set<std::pair<std::string, bool>> expected = {
        {"a.txt", false}, {"b.txt", false}, {"d.txt", true}};
    // The pattern matches directories as well as files, and c.log is left out.
    EXPECT_EQ(all.seen, expected);

    Collect first(1);
    m_files.WalkDirectory("walk", "*", first);
    // With limit 1 the first visit already returns false, so exactly one entry is seen.
    EXPECT_EQ(first.seen.size(), 1u);

    Collect none(100);
    m_files.WalkDirectory("missing", "*", none);
    // A missing directory and a plain file both walk nothing.
    m_files.WalkDirectory("walk/a.txt", "*", none);
    EXPECT_TRUE(none.seen.empty());
}

} // namespace
