// DownloadAndApply against a real nginx on loopback: download, digest check, package unpacking,
// and which entries leave the pending map.

#include "support/FileDigest.hpp"
#include "support/Package.hpp"
#include "support/Text.hpp"
#include "tests/common/Nginx.hpp"
#include "tests/common/RecordingListener.hpp"
#include "tests/common/TestDir.hpp"
#include "update/Steps.hpp"

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace fs = boost::filesystem;

namespace {

const std::string kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

std::vector<std::string> PendingNames(const UpdateContext& context)
{
    std::vector<std::string> names;
    for (const auto& entry : context.pendingUpdates) {
        names.push_back(entry.first);
    }
    return names;
}

class DownloadApply : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        fs::create_directories("www");
        m_nginx = std::make_unique<Nginx>("www");
        m_group = std::make_shared<FileGroup>();
        m_group->saveDir = "game";
        m_group->hosts = {m_nginx->hostPort()};
    }

    void TearDown() override
    {
        m_nginx.reset();
        TestDir::TearDown();
    }

    // Serves content under "files/<name>" and makes the file pending with the content's digest
    // (or the one given).
    std::shared_ptr<FileInfo> Serve(const std::string& name, const std::string& content,
                                    const std::string& sha1 = "")
    {
        WriteFile("www/files/" + name, content);
        return Pending(name, sha1.empty() ? ComputeFileSha1("www/files/" + name) : sha1,
                       static_cast<std::int64_t>(content.size()));
    }

    std::shared_ptr<FileInfo> Pending(const std::string& name, const std::string& sha1, std::int64_t size,
                                      std::shared_ptr<FileGroup> group = nullptr)
    {
        auto file = std::make_shared<FileInfo>(FileInfo{name, "files/" + name, sha1, size});
        group = group ? group : m_group;
        group->files.push_back(file);
        m_context.pendingUpdates[name] = std::make_shared<UpdateFileInfo>(UpdateFileInfo{file, group});
        return file;
    }

    std::unique_ptr<Nginx> m_nginx;
    std::shared_ptr<FileGroup> m_group;
    UpdateContext m_context;
    RecordingListener m_listener;
};

TEST_F(DownloadApply, VerifiedFilesLeaveThePendingMapAndProgressReachesTheListener)
{
    Serve("a.bin", std::string(300000, 'a'));
    Serve("sub/b.dat", "bee");
    bool heldDuringDownload = true;
    m_listener.onEach = [&](std::uint64_t) { heldDuringDownload &= m_context.currentDownload != nullptr; };

    EXPECT_TRUE(DownloadAndApply(m_context, m_listener));

    EXPECT_TRUE(m_context.pendingUpdates.empty());
    EXPECT_EQ(ReadFile("game/a.bin"), std::string(300000, 'a'));
    EXPECT_EQ(ReadFile("game/sub/b.dat"), "bee");
    EXPECT_EQ(m_listener.total(), 300003u);
    EXPECT_TRUE(heldDuringDownload);
    EXPECT_EQ(m_context.currentDownload, nullptr);
}

TEST_F(DownloadApply, FailedEntriesStayForTheNextPassAndDoNotStopTheOthers)
{
    Serve("a.bin", "right");
    Serve("b.bin", "wrong", ComputeFileSha1("www/files/a.bin"));
    Pending("c.bin", kEmptySha1.substr(1) + "0", 4); // not on the server
    auto hostless = std::make_shared<FileGroup>();
    hostless->saveDir = "game";
    Pending("d.bin", kEmptySha1, 4, hostless);

    // The outdated copy works; a download that does not match must not take its place.
    const std::string outdated = "outdated\0but working\r\n";
    WriteFile("game/b.bin", outdated);

    EXPECT_FALSE(DownloadAndApply(m_context, m_listener));

    EXPECT_EQ(PendingNames(m_context), (std::vector<std::string>{"b.bin", "c.bin", "d.bin"}));
    EXPECT_EQ(ReadFile("game/a.bin"), "right");
    EXPECT_EQ(ReadFile("game/b.bin"), outdated);
    EXPECT_FALSE(fs::exists("game/b.bin.tmp"));
    const std::string expectedLine = "下载文件校验失败:game/b.bin " + ComputeFileSha1("www/files/b.bin") +
                                     " " + ComputeFileSha1("www/files/a.bin") + "\n";
    EXPECT_NE(ReadLogUtf8().find(expectedLine), std::string::npos) << ReadLogUtf8();

    // Every pass logs the mismatch again and keeps the entry.
    EXPECT_FALSE(DownloadAndApply(m_context, m_listener));
    const std::string log = ReadLogUtf8();
    EXPECT_NE(log.find(expectedLine), log.rfind(expectedLine));
    EXPECT_EQ(PendingNames(m_context), (std::vector<std::string>{"b.bin", "c.bin", "d.bin"}));
}

TEST_F(DownloadApply, PackagesAreUnpackedIntoTheSaveDirectoryAndKept)
{
    WriteFile("parts/x.txt", "x content");
    WriteFile("parts/y.bin", std::string(70000, 'y'));
    fs::create_directories("www/files");
    struct Case {
        const char* name;
        bool unpacked;
    };
    // The extension is compared byte for byte: capitals make an ordinary file.
    const Case cases[] = {{"patch-1.zelt", true}, {"patch-2.ZELT", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("game");
        std::string error;
        ASSERT_TRUE(WritePackage(fs::path("www/files") / c.name,
                                 {{"data/x.txt", "parts/x.txt"}, {"y.bin", "parts/y.bin"}}, error))
            << error;
        Pending(c.name, ComputeFileSha1(fs::path("www/files") / c.name),
                static_cast<std::int64_t>(fs::file_size(fs::path("www/files") / c.name)));

        EXPECT_TRUE(DownloadAndApply(m_context, m_listener));

        EXPECT_TRUE(m_context.pendingUpdates.empty());
        EXPECT_TRUE(fs::is_regular_file(fs::path("game") / c.name));
        EXPECT_EQ(fs::exists("game/data/x.txt"), c.unpacked);
        if (c.unpacked) {
            EXPECT_EQ(ReadFile("game/data/x.txt"), "x content");
            EXPECT_EQ(ReadFile("game/y.bin"), std::string(70000, 'y'));
        }
    }
}

TEST_F(DownloadApply, PackageThatCannotBeUnpackedStaysPending)
{
    Serve("broken.zelt", "verified, but no zlib stream");

    EXPECT_FALSE(DownloadAndApply(m_context, m_listener));

    EXPECT_EQ(PendingNames(m_context), std::vector<std::string>{"broken.zelt"});
    EXPECT_NE(ReadLogUtf8().find("解压文件失败: game/broken.zelt\n"), std::string::npos) << ReadLogUtf8();
}

TEST_F(DownloadApply, EmptyFileOfTheManifestIsMadeWithoutADownload)
{
    Pending("empty.txt", kEmptySha1, 0);
    WriteFile("game/empty.txt", "stale");
    fs::permissions("game/empty.txt", fs::owner_read);
    Pending("new/empty2.txt", kEmptySha1, 0);

    EXPECT_TRUE(DownloadAndApply(m_context, m_listener));

    EXPECT_TRUE(m_context.pendingUpdates.empty());
    EXPECT_EQ(ReadFile("game/empty.txt"), "");
    EXPECT_TRUE(fs::is_regular_file("game/new/empty2.txt"));
    EXPECT_EQ(fs::file_size("game/new/empty2.txt"), 0u);
    EXPECT_EQ(m_nginx->accessLog(), "");
}

TEST_F(DownloadApply, OnlyTheFirstHostIsTried)
{
    Serve("a.bin", "content");
    m_group->hosts = {"127.0.0.1:" + std::to_string(UnusedLoopbackPort()), m_nginx->hostPort()};

    EXPECT_FALSE(DownloadAndApply(m_context, m_listener));

    EXPECT_EQ(PendingNames(m_context), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(m_nginx->accessLog(), "");
    EXPECT_NE(ReadLogUtf8().find("连接到服务器失败："), std::string::npos);
}

TEST_F(DownloadApply, InterruptionIsTakenBeforeTheNextEntry)
{
    Serve("a.bin", "content");
    std::promise<void> interruptRequested;
    bool interrupted = false;
    boost::thread worker([&] {
        interruptRequested.get_future().wait(); // not an interruption point
        try {
            (void)DownloadAndApply(m_context, m_listener);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    worker.interrupt();
    interruptRequested.set_value();
    worker.join();

    EXPECT_TRUE(interrupted);
    EXPECT_EQ(PendingNames(m_context), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(m_nginx->accessLog(), "");
}

} // namespace
