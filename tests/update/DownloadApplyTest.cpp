// DownloadAndApply against a real nginx and scripted servers on loopback: download, digest check,
// package unpacking, which entries leave the pending map, continued temporary files, the
// fallback to the group's next host and several transfers at once.

#include "support/FileDigest.hpp"
#include "support/LocalDigests.hpp"
#include "support/Package.hpp"
#include "support/Text.hpp"
#include "tests/common/Nginx.hpp"
#include "tests/common/RecordingListener.hpp"
#include "tests/common/ScriptedHttpServer.hpp"
#include "tests/common/TestDir.hpp"
#include "update/Steps.hpp"
#include "update/UpdateController.hpp"

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <random>

namespace fs = boost::filesystem;

namespace {

const std::string kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// Bytes that no simple pattern reproduces, from a fixed seed.
std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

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

// A verified download is kept in the digest cache, so the next comparison does not read it; a
// failed one is not.
TEST_F(DownloadApply, VerifiedDownloadsGoIntoTheDigestCache)
{
    fs::create_directories("updater");
    Serve("a.bin", std::string(300000, 'a'));
    Serve("b.bin", "wrong", ComputeFileSha1("www/files/a.bin"));
    m_context.localDigests = std::make_shared<LocalDigests>();

    EXPECT_FALSE(DownloadAndApply(m_context, m_listener));

    LocalDigests saved;
    EXPECT_EQ(saved.loadedCount(), 1u);
    FileStatus status;
    ASSERT_TRUE(ReadFileStatus("game/a.bin", status));
    std::string digest;
    EXPECT_TRUE(saved.find("game/a.bin", status, digest));
    EXPECT_EQ(digest, ComputeFileSha1("game/a.bin"));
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

TEST_F(DownloadApply, AFailedHostGivesWayToTheNextInTheSamePassAndStaysLastForTheRun)
{
    // A host that answers, but without the file: nginx on an empty root answers 404.
    fs::create_directories("empty");
    Nginx without("empty");
    // A host that cuts the transfer after 40000 of the 100000 bytes: the next one continues.
    ScriptedHttpServer cutting(
        {ScriptStep::Send(HttpHead("HTTP/1.1 206 Partial Content", {"Content-Range: bytes 0-99999/100000"}) +
                          std::string(40000, 'f')),
         ScriptStep::Close()});
    struct Case {
        const char* name;
        std::string failingHost;
        const char* failureLine;
        const char* nextAsked; // what the next host is asked for, when not the whole file
    };
    const Case cases[] = {
        {"dead host", "127.0.0.1:" + std::to_string(UnusedLoopbackPort()), "连接到服务器失败：", nullptr},
        {"host answering 404", without.hostPort(), "解析头部信息失败", nullptr},
        {"host cutting the transfer", cutting.hostPort(), "连接断开：", "\"bytes=40000-\" 206 60000"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = "first-" + std::to_string(round) + ".bin";
        const std::string second = "second-" + std::to_string(round) + ".bin";
        ++round;
        m_group->hosts = {c.failingHost, m_nginx->hostPort()};
        Serve(first, std::string(100000, 'f'));
        m_context.transfers.transfers = 1; // one after the other: the second starts after the switch

        EXPECT_TRUE(DownloadAndApply(m_context, m_listener));
        Serve(second, "second");
        EXPECT_TRUE(DownloadAndApply(m_context, m_listener));

        EXPECT_TRUE(m_context.pendingUpdates.empty());
        EXPECT_EQ(ReadFile("game/" + first), std::string(100000, 'f'));
        EXPECT_EQ(ReadFile("game/" + second), "second");
        const std::string log = ReadLogUtf8();
        EXPECT_NE(log.find(c.failureLine), std::string::npos) << log;
        const std::string switchLine =
            "下载服务器失败:" + c.failingHost + " 改用下载服务器:" + m_nginx->hostPort() + "\n";
        // One switch: the failed host went to the back, so the second file went straight to the
        // host that works.
        EXPECT_NE(log.find(switchLine), std::string::npos) << log;
        EXPECT_EQ(log.find(switchLine), log.rfind(switchLine)) << log;
        if (c.nextAsked != nullptr) {
            EXPECT_TRUE(m_nginx->waitForAccessLog(first + " HTTP/1.0 " + c.nextAsked))
                << m_nginx->accessLog();
        }
    }
    EXPECT_EQ(cutting.connections(), 1);
    const std::string asked = without.accessLog();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 1) << asked;
}

TEST_F(DownloadApply, TemporaryFileOfAnEarlierRunIsContinued)
{
    const std::string content = RandomBytes(600000, 7);
    Serve("big.bin", content);
    const std::size_t kept = 250000;
    WriteFile("game/big.bin.tmp", content.substr(0, kept));

    EXPECT_TRUE(DownloadAndApply(m_context, m_listener));

    EXPECT_TRUE(m_context.pendingUpdates.empty());
    EXPECT_EQ(ReadFile("game/big.bin"), content);
    EXPECT_FALSE(fs::exists("game/big.bin.tmp"));
    EXPECT_EQ(m_listener.total(), content.size() - kept);
    EXPECT_TRUE(m_nginx->waitForAccessLog("\"bytes=250000-\" 206 350000"));
    EXPECT_EQ(m_nginx->accessLog().find("bytes=0-"), std::string::npos) << m_nginx->accessLog();
}

TEST_F(DownloadApply, ContinuedTemporaryFileOfStaleContentIsFetchedAnewOnceInTheSamePass)
{
    const std::string content = RandomBytes(400000, 8);
    struct Case {
        const char* name;
        std::string temporary;
        const char* firstRange;
    };
    // Wrong bytes before the rest, and a temporary file already as long as the file (the host
    // refuses the range with 416): either way one fresh fetch follows.
    const Case cases[] = {
        {"stale start", RandomBytes(100000, 9), "\"bytes=100000-\" 206"},
        {"as long as the file", RandomBytes(400000, 10), "\"bytes=400000-\" 416"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "stale-" + std::to_string(round++) + ".bin";
        Serve(name, content);
        WriteFile("game/" + name + ".tmp", c.temporary);

        EXPECT_TRUE(DownloadAndApply(m_context, m_listener));

        EXPECT_TRUE(m_context.pendingUpdates.empty());
        EXPECT_EQ(ReadFile("game/" + name), content);
        EXPECT_TRUE(m_nginx->waitForAccessLog(name + " HTTP/1.0 \"bytes=0-\" 206 400000"));
        const std::string log = m_nginx->accessLog();
        const std::string firstRequest = "GET /files/" + name + " HTTP/1.0 " + c.firstRange;
        EXPECT_NE(log.find(firstRequest), std::string::npos) << log;
        EXPECT_LT(log.find(firstRequest), log.find(name + " HTTP/1.0 \"bytes=0-\""));
        // Exactly two requests for the file.
        std::size_t requests = 0;
        for (std::size_t at = log.find("/files/" + name); at != std::string::npos;
             at = log.find("/files/" + name, at + 1)) {
            ++requests;
        }
        EXPECT_EQ(requests, 2u) << log;
    }
}

// Named for the driver: scripts/test runs the *Driver* tests under ThreadSanitizer, and this one
// has the pool's threads, the digest threads and the controller's counters at work at once.
class TransferDriver : public DownloadApply {};

TEST_F(TransferDriver, SeveralFilesInFlightGiveExactTotals)
{
    // Every connection sends its head and half its body, then waits until all four are there:
    // the pass only ends when four transfers were in flight at once.
    const std::string content = RandomBytes(1500000, 11);
    const std::size_t half = content.size() / 2;
    ScriptedHttpServer server(
        {ScriptStep::Send(HttpHead("HTTP/1.1 206 Partial Content",
                                   {"Content-Range: bytes 0-" + std::to_string(content.size() - 1) + "/" +
                                    std::to_string(content.size())}) +
                          content.substr(0, half)),
         ScriptStep::Barrier(4), ScriptStep::Send(content.substr(half)), ScriptStep::Close()});
    WriteFile("expected.bin", content);
    const std::string sha1 = ComputeFileSha1("expected.bin");

    UpdateController controller(nullptr);
    UpdateContext& context = controller.worker().context();
    auto group = std::make_shared<FileGroup>();
    group->saveDir = "game";
    group->hosts = {server.hostPort()};
    for (int i = 0; i < 4; ++i) {
        auto file = std::make_shared<FileInfo>(
            FileInfo{"f" + std::to_string(i), "any", sha1, static_cast<std::int64_t>(content.size())});
        context.pendingUpdates[file->name] = std::make_shared<UpdateFileInfo>(UpdateFileInfo{file, group});
    }
    const std::uint64_t total = 4 * content.size();
    WorkerEvent started{DownloadStarted, std::uint64_t{0}, total};
    controller.onEvent(started);

    EXPECT_TRUE(DownloadAndApply(context, controller.worker()));

    EXPECT_EQ(server.connections(), 4);
    EXPECT_EQ(context.doneBytes.load(), total);
    std::string text;
    std::int32_t percent = 0;
    controller.getStatus(text, percent);
    EXPECT_EQ(text, "正在更新:5.7/5.7MB");
    EXPECT_EQ(percent, 100);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ReadFile("game/f" + std::to_string(i)), content);
    }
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
