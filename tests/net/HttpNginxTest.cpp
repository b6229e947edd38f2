// HttpFileDownloader against a real nginx on loopback: ranged downloads, resumes, and the
// replacement of the target.

#include "net/HttpFileDownloader.hpp"
#include "support/Text.hpp"
#include "tests/common/Nginx.hpp"
#include "tests/common/RandomBytes.hpp"
#include "tests/common/RecordingListener.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace fs = boost::filesystem;
using vodrin::HttpFileDownloader;

namespace {

// Bytes that no simple pattern reproduces, from a fixed seed.
class HttpNginx : public TestDir {
protected:
    // nginx serves the "www" folder, so a file written to www/x is fetched under the remote path
    // "x".
    void SetUp() override
    {
        TestDir::SetUp();
        fs::create_directories("www");
        m_nginx = std::make_unique<Nginx>("www");
    }

    // nginx is stopped before the base teardown runs, the reverse of the order in SetUp.
    void TearDown() override
    {
        m_nginx.reset();
        TestDir::TearDown();
    }

    // The remote path doubles as the game-file name. Without a listener argument, progress goes to
    // m_listener, whose totals the tests check.
    bool Download(const std::string& remotePath, const fs::path& local, bool resume = false,
                  vodrin::FileDownloadListener* listener = nullptr)
    {
        HttpFileDownloader downloader(m_nginx->hostPort(), remotePath, remotePath, local);
        downloader.setListener(listener == nullptr ? &m_listener : listener);
        return downloader.download(resume);
    }

    std::unique_ptr<Nginx> m_nginx;
    RecordingListener m_listener;
};

TEST_F(HttpNginx, FreshDownloadLandsByteForByteAndReportsExactlyTheFileSize)
{
    // Larger than one read, so that the body arrives in many pieces.
    const std::string content = RandomBytes(5 * 1024 * 1024 + 17, 4);
    WriteFile("www/patch/big-file.bin", content);

    EXPECT_TRUE(Download("patch/big-file.bin", "save/deep/big.bin"));

    EXPECT_TRUE(ReadFile("save/deep/big.bin") == content);
    // After a success only the final file remains; the temporary ".tmp" file beside it is gone.
    EXPECT_FALSE(fs::exists("save/deep/big.bin.tmp"));
    EXPECT_EQ(m_listener.total(), content.size());
    // No progress report is empty.
    for (std::uint64_t count : m_listener.counts) {
        EXPECT_GT(count, 0u);
    }
    // Even a fresh download asks for a range starting at byte 0, which nginx answers with 206.
    EXPECT_TRUE(m_nginx->waitForAccessLog("GET /patch/big-file.bin HTTP/1.0 \"bytes=0-\" 206"))
        << m_nginx->accessLog();
    EXPECT_NE(ReadLogUtf8().find("准备下载： patch/big-file.bin\n"), std::string::npos);
}

TEST_F(HttpNginx, WithoutListenerTheFileIsStillStored)
{
    WriteFile("www/a.bin", "abc");
    HttpFileDownloader downloader(m_nginx->hostPort(), "a.bin", "a.bin", "a.bin");
    EXPECT_TRUE(downloader.download(false));
    EXPECT_EQ(ReadFile("a.bin"), "abc");
}

// An empty remote file fails just like a missing one, and neither leaves a local file or any
// reported progress behind.
TEST_F(HttpNginx, EmptyOrMissingRemoteFileFails)
{
    WriteFile("www/empty.bin", "");
    for (const char* name : {"empty.bin", "missing.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Download(name, name));
        EXPECT_FALSE(fs::exists(name));
    }
    EXPECT_EQ(m_listener.total(), 0u);
}

TEST_F(HttpNginx, MissingFileIsLoggedWithTheStatusLineTheAddressAndTheGameFile)
{
    // As a release names files on the hosts: by digest, not by the game's name.
    HttpFileDownloader downloader(m_nginx->hostPort(), "files/c5/c5f6", Gbk("地图/maps.zelt"),
                                  PathFromNarrow(Gbk("game/地图/maps.zelt")));

    EXPECT_FALSE(downloader.download(false));

    // Each detail line follows the line it explains, which stays as it always was.
    EXPECT_EQ(ReadLogUtf8(), "准备下载： files/c5/c5f6\n"
                             "游戏文件: 地图/maps.zelt 保存到: game/地图/maps.zelt\n"
                             "解析头部信息失败\n"
                             "服务器应答: HTTP/1.1 404 Not Found 地址: http://" +
                                 m_nginx->hostPort() + "/files/c5/c5f6\n");
}

// With write permission taken away from the existing target, the download still puts the new
// content in its place.
TEST_F(HttpNginx, ReadOnlyTargetIsReplaced)
{
    WriteFile("www/a.bin", "new content");
    WriteFile("a.bin", "old");
    fs::permissions("a.bin", fs::owner_read | fs::group_read | fs::others_read);

    EXPECT_TRUE(Download("a.bin", "a.bin"));

    EXPECT_EQ(ReadFile("a.bin"), "new content");
}

// The temporary file already holds all 1000 bytes, so the resume asks for "bytes=1000-". nginx
// answers 416, and the downloader deletes the temporary file and fails.
TEST_F(HttpNginx, ResumingACompleteTemporaryFileDeletesItAndFails)
{
    const std::string content = RandomBytes(1000, 7);
    WriteFile("www/a.bin", content);
    WriteFile("a.bin.tmp", content);

    EXPECT_FALSE(Download("a.bin", "a.bin", true));

    EXPECT_FALSE(fs::exists("a.bin.tmp"));
    EXPECT_FALSE(fs::exists("a.bin"));
    EXPECT_TRUE(m_nginx->waitForAccessLog("\"bytes=1000-\" 416")) << m_nginx->accessLog();
    EXPECT_NE(ReadLogUtf8().find("解析头部信息失败\n"), std::string::npos);

    // The next attempt starts from the beginning and succeeds.
    EXPECT_TRUE(Download("a.bin", "a.bin", true));
    EXPECT_TRUE(ReadFile("a.bin") == content);
}

// 123456 bytes are already present, so the request starts at byte 123456 and the listener sees
// only 300000 - 123456 = 176544 bytes.
TEST_F(HttpNginx, ResumingAPartialTemporaryFileFetchesOnlyTheRest)
{
    const std::string content = RandomBytes(300000, 9);
    WriteFile("www/a.bin", content);
    WriteFile("a.bin.tmp", content.substr(0, 123456));

    EXPECT_TRUE(Download("a.bin", "a.bin", true));

    EXPECT_TRUE(ReadFile("a.bin") == content);
    EXPECT_EQ(m_listener.total(), content.size() - 123456);
    EXPECT_TRUE(m_nginx->waitForAccessLog("\"bytes=123456-\" 206")) << m_nginx->accessLog();
}

} // namespace
