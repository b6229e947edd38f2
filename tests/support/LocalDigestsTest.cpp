// The digest cache of local files: what it trusts, what it refuses to trust, and which files it
// ignores.

#include "support/LocalDigests.hpp"
#include "support/FileDigest.hpp"
#include "support/platform/FileStatus.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <fstream>
#include <functional>

namespace fs = boost::filesystem;

namespace {

const fs::path kCache = "updater/digest_cache.dat";
// Not the digest of the content: a cache that answers with it was trusted, the file not read.
const std::string kPlanted = "0123456789abcdef0123456789abcdef01234567";

class LocalDigestsTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        fs::create_directories("updater");
    }

    // Tests write files and read them at once: no settle time, or nothing would be recorded.
    static std::unique_ptr<LocalDigests> Open()
    {
        return std::make_unique<LocalDigests>(kCache, std::chrono::seconds(0));
    }

    // Records kPlanted for path under its present status and saves the cache.
    static void Plant(const fs::path& path)
    {
        auto cache = Open();
        ASSERT_TRUE(cache->record(path, kPlanted));
        ASSERT_TRUE(cache->save());
    }

    static std::string Hash(const fs::path& path, LocalDigests& cache, bool trust = true)
    {
        std::string digest;
        EXPECT_TRUE(HashLocalFile(path, &cache, trust, digest));
        return digest;
    }

    // The cache text with its seal made anew, so that only what else is wrong with it counts.
    static std::string Reseal(const std::string& text)
    {
        const std::string body = text.substr(0, text.rfind("end "));
        std::size_t records = 0;
        for (std::size_t i = body.find('\n') + 1; i < body.size(); i = body.find('\n', i) + 1) {
            ++records;
        }
        return body + "end " + std::to_string(records) + " " + ComputeBytesSha1(body.data(), body.size()) +
               "\n";
    }

    // The last modification, in nanoseconds since 1970.
    static std::int64_t ModificationTime(const fs::path& path)
    {
        FileStatus status;
        EXPECT_TRUE(ReadFileStatus(path, status));
        return status.modifiedNs;
    }

    static void PutModificationTimeBack(const fs::path& path, std::int64_t modifiedNs)
    {
#ifdef _WIN32
        const HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        // FILETIME counts 100 ns from 1601-01-01.
        const std::int64_t ticks = modifiedNs / 100 + 116444736000000000LL;
        FILETIME time;
        time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
        time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        const BOOL set = ::SetFileTime(file, nullptr, nullptr, &time);
        ::CloseHandle(file);
        ASSERT_TRUE(set);
#else
        const struct timespec modified = {static_cast<time_t>(modifiedNs / 1000000000),
                                          static_cast<long>(modifiedNs % 1000000000)};
        const struct timespec times[2] = {modified, modified};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
#endif
    }
};

TEST_F(LocalDigestsTest, AFileWhoseStatusMatchesIsNotReadAgain)
{
    WriteFile("game/a.bin", "content");
    Plant("game/a.bin");

    auto cache = Open();
    EXPECT_EQ(cache->loadedCount(), 1u);
    EXPECT_EQ(Hash("game/a.bin", *cache), kPlanted);
    // A verifying run reads the file whatever the cache says, and records what it read.
    EXPECT_EQ(Hash("game/a.bin", *cache, false), ComputeFileSha1("game/a.bin"));
    EXPECT_EQ(Hash("game/a.bin", *cache), ComputeFileSha1("game/a.bin"));

    // A cache distrusted answers no one, and still takes what is read.
    Plant("game/a.bin");
    auto distrusted = Open();
    distrusted->distrust();
    EXPECT_EQ(Hash("game/a.bin", *distrusted), ComputeFileSha1("game/a.bin"));
    ASSERT_TRUE(distrusted->save());
    EXPECT_EQ(Hash("game/a.bin", *Open()), ComputeFileSha1("game/a.bin"));
}

TEST_F(LocalDigestsTest, AChangedFileIsReadAgainEvenWithItsModificationTimePutBack)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"same size, rewritten in place",
         [](const fs::path& path) {
             std::fstream file(path.string(), std::ios::in | std::ios::out | std::ios::binary);
             ASSERT_TRUE(file.is_open());
             file.seekp(0);
             ASSERT_TRUE(file.write("X", 1).flush());
         }},
        {"replaced by another file of the same size",
         [](const fs::path& path) {
             WriteFile(path.string() + ".new", "Xontent");
             fs::rename(path.string() + ".new", path);
         }},
        {"only its mode changed", [](const fs::path& path) { fs::permissions(path, fs::owner_read); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("game");
        WriteFile("game/a.bin", "content");
        Plant("game/a.bin");
        const std::int64_t modified = ModificationTime("game/a.bin");

        c.change("game/a.bin");
        PutModificationTimeBack("game/a.bin", modified);
        ASSERT_EQ(ModificationTime("game/a.bin"), modified);

        auto cache = Open();
        EXPECT_EQ(Hash("game/a.bin", *cache), ComputeFileSha1("game/a.bin"));
    }
}

TEST_F(LocalDigestsTest, ACacheThatCannotBeTrustedIsIgnoredAndRebuilt)
{
    WriteFile("game/a.bin", "content");
    WriteFile("game/b.bin", "other");
    Plant("game/a.bin");
    const std::string good = ReadFile(kCache);
    const std::string::size_type trailer = good.rfind("end ");
    ASSERT_NE(trailer, std::string::npos);

    std::string flipped = good;
    flipped[good.find("game/a.bin")] = 'G';
    std::string otherDirectory = good;
    otherDirectory.replace(0, good.find('\n'), "launcher-digest-cache 1 1 1");
    std::string version2 = good;
    version2.replace(0, std::string("launcher-digest-cache 1").size(), "launcher-digest-cache 2");
    std::string upper = good;
    upper[good.find('\n') + 1] = 'A';
    std::string noName = good;
    noName.replace(noName.find(" 10 game/a.bin"), std::string(" 10 game/a.bin").size(), " 0 ");
    ASSERT_EQ(Reseal(good), good);
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"empty", [] { WriteFile(kCache, ""); }},
        {"cut short", [&] { WriteFile(kCache, good.substr(0, good.size() / 2)); }},
        {"without its last byte", [&] { WriteFile(kCache, good.substr(0, good.size() - 1)); }},
        {"a byte changed", [&] { WriteFile(kCache, flipped); }},
        {"garbage", [] { WriteFile(kCache, std::string(5000, '\xff')); }},
        {"another game directory's", [&] { WriteFile(kCache, Reseal(otherDirectory)); }},
        {"another format", [&] { WriteFile(kCache, Reseal(version2)); }},
        {"a digest in capitals", [&] { WriteFile(kCache, Reseal(upper)); }},
        {"a name of zero bytes", [&] { WriteFile(kCache, Reseal(noName)); }},
        {"a record after the seal",
         [&] { WriteFile(kCache, good + good.substr(good.find('\n') + 1, trailer)); }},
        {"a directory", [] { fs::create_directories(kCache); }},
        {"larger than its bound",
         [] {
             WriteFile(kCache, "");
             fs::resize_file(kCache, 64u * 1024 * 1024 + 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(kCache);
        c.spoil();

        auto cache = Open();
        EXPECT_EQ(cache->loadedCount(), 0u);
        EXPECT_EQ(Hash("game/a.bin", *cache), ComputeFileSha1("game/a.bin"));
        if (fs::is_directory(kCache)) {
            continue; // nothing can be written where a directory stands
        }
        EXPECT_EQ(Hash("game/b.bin", *cache), ComputeFileSha1("game/b.bin"));
        EXPECT_TRUE(cache->save());
        EXPECT_FALSE(fs::exists(kCache.string() + ".tmp"));
        EXPECT_EQ(Open()->loadedCount(), 2u);
    }
}

TEST_F(LocalDigestsTest, OnlyFilesOfThisRunAreKept)
{
    WriteFile("game/a.bin", "a");
    WriteFile("game/b.bin", "b");
    {
        auto cache = Open();
        (void)Hash("game/a.bin", *cache);
        (void)Hash("game/b.bin", *cache);
        ASSERT_TRUE(cache->save());
    }
    // A run that finds every record again and changes none leaves the file as it is.
    const auto inode = [] {
        FileStatus status;
        EXPECT_TRUE(ReadFileStatus(kCache, status));
        return status.inode;
    };
    const auto written = inode();
    {
        auto unchanged = Open();
        (void)Hash("game/a.bin", *unchanged);
        (void)Hash("game/b.bin", *unchanged);
        ASSERT_TRUE(unchanged->save());
    }
    EXPECT_EQ(inode(), written);

    auto cache = Open();
    ASSERT_EQ(cache->loadedCount(), 2u);
    (void)Hash("game/b.bin", *cache);
    // Deleted and gone from the list: a record for it would only grow the file.
    fs::remove("game/a.bin");
    std::string digest;
    EXPECT_FALSE(HashLocalFile("game/a.bin", cache.get(), true, digest));
    ASSERT_TRUE(cache->save());
    EXPECT_EQ(Open()->loadedCount(), 1u);
}

TEST_F(LocalDigestsTest, AFileChangedJustBeforeItWasReadIsNotRecorded)
{
    WriteFile("game/a.bin", "content");
    // The real settle time: the file was written an instant ago, its status may not yet stand
    // for its bytes.
    LocalDigests cache(kCache);
    EXPECT_EQ(Hash("game/a.bin", cache), ComputeFileSha1("game/a.bin"));
    EXPECT_EQ(cache.size(), 0u);
    // A download the launcher has just verified and moved into place is recorded all the same.
    EXPECT_TRUE(cache.record("game/a.bin", ComputeFileSha1("game/a.bin")));
    EXPECT_EQ(cache.size(), 1u);
    // Not a regular file, or not a digest: nothing to record.
    fs::create_directories("game/dir");
    EXPECT_FALSE(cache.record("game/dir", ComputeFileSha1("game/a.bin")));
    EXPECT_FALSE(cache.record("game/missing", ComputeFileSha1("game/a.bin")));
    cache.record("game/a.bin", FileStatus{}, "not a digest");
    EXPECT_EQ(cache.size(), 1u);
}

} // namespace
