// The file service client against the real version server on loopback.

#include "net/ServiceClient.hpp"
#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/Log.hpp"
#include "tests/common/PublishedDir.hpp"
#include "tests/common/VersionServer.hpp"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace fs = boost::filesystem;

namespace {

// A size of several MiB: content is streamed through a temporary file, never held whole.
constexpr std::uint32_t kLargeContent = 4 * 1024 * 1024;

// Content that no shifted or truncated copy of itself matches; fixed seed.
std::string Bytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    // The string starts as size zero bytes, so a size of 0 gives an empty string and nothing is
    // drawn.
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        // Only the low byte of each 32-bit draw is kept; the same seed gives the same bytes on
        // every run.
        byte = static_cast<char>(random());
    }
    return bytes;
}

// The tests below rely on the base fixture's Publish, WriteFile, ReadFile and ReadLog helpers and
// share its working directory.
class ServiceClientTest : public PublishedDirTest {
protected:
    static std::unique_ptr<ServiceConnection> Connect(const VersionServer& server)
    {
        std::unique_ptr<ServiceConnection> connection = openServiceConnection();
        // EXPECT rather than ASSERT: a failed connect is reported, but the connection is still
        // returned and the test goes on.
        EXPECT_TRUE(connectService(*connection, server.hostPort()));
        return connection;
    }

    // Names in the working directory apart from the log and the published files.
    static std::vector<std::string> LocalNames()
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
            const std::string name = entry.path().filename().string();
            // Only the log directory and the published tree are skipped, so any temporary file the
            // client leaves behind shows up here.
            if (name != kLogDirectory && name != kPublished) {
                names.push_back(name);
            }
        }
        // Directory iteration order is unspecified, so the names are sorted before being compared
        // with an expected vector.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ServiceClientTest, ListWithoutLocalCopyIsFetchedAndLogged)
{
    const std::string list = "launcher_info.cfg updater\n";
    Publish(kUpdaterFileList, list);
    VersionServer server(kPublished);
    std::unique_ptr<ServiceConnection> connection = Connect(server);
    // The local target sits inside kUpdaterDir, so that directory must exist before the fetch.
    fs::create_directories(kUpdaterDir);

    // kUnavailableDigest matches no published digest, so the server sends the content.
    EXPECT_EQ(
        fetchServiceFile(*connection, kUpdaterDir / kUpdaterFileList, kUpdaterFileList, kUnavailableDigest),
        FetchResult::Fetched);
    closeServiceConnection(*connection);

    EXPECT_EQ(ReadFile(kUpdaterDir / kUpdaterFileList), list);
    // ReadLog returns the raw bytes, so the expected line is built in GBK and ends in CRLF.
    EXPECT_EQ(ReadLog(), "files.cfg " + Gbk(" 文件下载完成 原始sha1:") + " unavailable\r\n");
    // 26 is the size of list: 17 + 1 + 7 + 1 bytes.
    EXPECT_TRUE(server.waitForOutput("\"files.cfg\" sent 26 bytes"));
}

TEST_F(ServiceClientTest, MatchingDigestGivesNoContentAndLeavesTheLocalFileAlone)
{
    Publish("data.bin", "published copy");
    WriteFile("data.bin", "a local copy that differs");
    VersionServer server(kPublished);
    std::unique_ptr<ServiceConnection> connection = Connect(server);
    // The digest comes from the published copy, so the server sees a match however the local file
    // differs.
    const std::string publishedDigest = ComputeFileSha1(kPublished / "data.bin");

    // The server decides by the digest text alone: it matches, so nothing comes.
    EXPECT_EQ(fetchServiceFile(*connection, "data.bin", "data.bin", publishedDigest), FetchResult::NoContent);
    EXPECT_EQ(ReadFile("data.bin"), "a local copy that differs");
    // Also without a local file: nothing is created.
    EXPECT_EQ(fetchServiceFile(*connection, "absent.bin", "data.bin", publishedDigest),
              FetchResult::NoContent);
    EXPECT_FALSE(fs::exists("absent.bin"));
    closeServiceConnection(*connection);

    EXPECT_EQ(ReadLog(), "");
    EXPECT_TRUE(server.waitForOutput("\"data.bin\" current"));
}

TEST_F(ServiceClientTest, NewContentReplacesTheLocalFileCompletely)
{
    // Small and large content, each written through a temporary file.
    const std::size_t sizes[] = {1, 10, kLargeContent, kLargeContent + 1, 5 * 1024 * 1024 + 123};
    VersionServer server(kPublished);
    std::unique_ptr<ServiceConnection> connection = Connect(server);
    // Each size gets its own seed, so no round's content equals the one before it.
    unsigned seed = 1;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string content = Bytes(size, seed++);
        Publish("data.bin", content);
        // The local file is longer than each of the first four sizes, so a replacement that only
        // overwrote in place would leave trailing 'x' bytes and fail the ReadFile check.
        WriteFile("data.bin", std::string(kLargeContent + 1000, 'x'));

        // The local file's digest differs from the published one, so content is sent.
        EXPECT_EQ(fetchServiceFile(*connection, "data.bin", "data.bin", ComputeFileSha1("data.bin")),
                  FetchResult::Fetched);
        EXPECT_EQ(ReadFile("data.bin"), content);
        EXPECT_EQ(LocalNames(), std::vector<std::string>{"data.bin"}); // no temporary file left
    }
    closeServiceConnection(*connection);
}

TEST_F(ServiceClientTest, NameTheServerLacksFailsAndTheConnectionGoesOn)
{
    Publish("present.txt", "here");
    VersionServer server(kPublished);
    std::unique_ptr<ServiceConnection> connection = Connect(server);

    EXPECT_EQ(fetchServiceFile(*connection, "missing.txt", "missing.txt", kUnavailableDigest),
              FetchResult::Failed);
    EXPECT_FALSE(fs::exists("missing.txt"));
    // The refusal is logged once, in UTF-8 as ReadLogUtf8 decodes it.
    EXPECT_EQ(ReadLogUtf8(), "服务器返回错误文件下载信息\n");

    // The same connection still answers after the refused name.
    EXPECT_EQ(fetchServiceFile(*connection, "present.txt", "present.txt", kUnavailableDigest),
              FetchResult::Fetched);
    EXPECT_EQ(ReadFile("present.txt"), "here");
    closeServiceConnection(*connection);
    EXPECT_TRUE(server.waitForOutput("\"missing.txt\" refused: not found"));
}

TEST_F(ServiceClientTest, GbkNamesFindTheirUtf8FilesWithEitherSeparator)
{
    Publish(fs::path("子目录") / "文件.txt", "中文内容");
    VersionServer server(kPublished);
    std::unique_ptr<ServiceConnection> connection = Connect(server);

    for (const char* name : {"子目录\\文件.txt", "子目录/文件.txt"}) {
        SCOPED_TRACE(name);
        // Removing the local file first makes each round prove its own fetch; fs::remove on a
        // missing file just returns false.
        fs::remove("local.txt");
        EXPECT_EQ(fetchServiceFile(*connection, "local.txt", Gbk(name), kUnavailableDigest),
                  FetchResult::Fetched);
        EXPECT_EQ(ReadFile("local.txt"), "中文内容");
    }
    closeServiceConnection(*connection);
    EXPECT_TRUE(server.waitForOutput("\"子目录\\文件.txt\" sent"));
}

TEST_F(ServiceClientTest, ReadOnlyTargetIsNotReplacedAndTheConnectionStaysInStep)
{
    // Small or large, the content is refused at the rename; either way the whole
    // response was read, so the next exchange on the connection works.
    const std::size_t sizes[] = {100, kLargeContent + 100};
    Publish("next.txt", "next");
    VersionServer server(kPublished);
    std::unique_ptr<ServiceConnection> connection = Connect(server);
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        Publish("locked.bin", Bytes(size, 7));
        WriteFile("locked.bin", "old");
        // Only read bits are left, so the client's replacement of the target is refused, as the
        // expected log lines show.
        fs::permissions("locked.bin", fs::owner_read | fs::group_read | fs::others_read);
        // The log is captured first so that only the lines this round adds are compared.
        const std::string logBefore = ReadLogUtf8();

        EXPECT_EQ(fetchServiceFile(*connection, "locked.bin", "locked.bin", kUnavailableDigest),
                  FetchResult::Failed);
        EXPECT_EQ(ReadFile("locked.bin"), "old");
        EXPECT_EQ(ReadLogUtf8().substr(logBefore.size()),
                  "locked.bin  文件下载完成 原始sha1: unavailable\n打开文件失败: locked.bin\n");
        // No temporary file is left even though the replacement failed.
        EXPECT_EQ(LocalNames(), std::vector<std::string>{"locked.bin"});

        EXPECT_EQ(fetchServiceFile(*connection, "next.txt", "next.txt", kUnavailableDigest),
                  FetchResult::Fetched);
        EXPECT_EQ(ReadFile("next.txt"), "next");
        // Removing next.txt lets the next round's fetch create it afresh.
        fs::remove("next.txt");
        // add_perms restores owner write on top of the read bits, so the next round's WriteFile
        // can overwrite the file.
        fs::permissions("locked.bin", fs::owner_write | fs::add_perms);
    }
    closeServiceConnection(*connection);
}

} // namespace
