// DownloadAndApply against a real nginx and scripted servers on loopback: download, digest check,
// package unpacking, which entries leave the pending map, continued temporary files, the
// fallback to the group's next host and several transfers at once.

#include "support/FileDigest.hpp"
#include "support/LocalDigests.hpp"
#include "support/Package.hpp"
#include "support/Text.hpp"
#include "tests/common/Nginx.hpp"
#include "tests/common/PrivateMount.hpp"
#include "tests/common/RandomBytes.hpp"
#include "tests/common/RecordingListener.hpp"
#include "tests/common/ScriptedHttpServer.hpp"
#include "tests/common/TestDir.hpp"
#include "tests/update/HostedGroup.hpp"
#include "update/Steps.hpp"
#include "update/UpdateController.hpp"

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <sstream>

namespace fs = boost::filesystem;

namespace {

const std::string kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// Bytes that no simple pattern reproduces, from a fixed seed.
std::vector<std::string> PendingNames(const UpdateContext& context)
{
    std::vector<std::string> names;
    for (const auto& entry : context.pendingUpdates) {
        names.push_back(entry.first);
    }
    return names;
}

class DownloadApply : public HostedGroupTest {
protected:
    // Serves content under "files/<name>" and makes the file pending with the content's digest
    // (or the one given).
    std::shared_ptr<FileInfo> Serve(const std::string& name, const std::string& content,
                                    const std::string& sha1 = "")
    {
        WriteFile("www/files/" + name, content);
        return Pending(name, sha1.empty() ? ComputeFileSha1("www/files/" + name) : sha1,
                       static_cast<std::int64_t>(content.size()));
    }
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
    // The place as the step names it ("game\\a.bin" on Windows).
    EXPECT_TRUE(saved.find(fs::path("game") / "a.bin", status, digest));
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

        EXPECT_TRUE(DownloadAndApply(m_context, m_listener)) << ReadLogUtf8();

        EXPECT_TRUE(m_context.pendingUpdates.empty());
        EXPECT_TRUE(fs::is_regular_file(fs::path("game") / c.name));
        EXPECT_EQ(fs::exists("game/data/x.txt"), c.unpacked);
        if (c.unpacked) {
            EXPECT_EQ(ReadFile("game/data/x.txt"), "x content");
            EXPECT_EQ(ReadFile("game/y.bin"), std::string(70000, 'y'));
        }
    }
}

// A package's unpack ends with a sync of the disk: started first, both run while the other
// files still arrive instead of after the pass's last byte.
TEST_F(DownloadApply, PackagesStartBeforeTheOtherFilesWhichKeepTheirOrder)
{
    WriteFile("parts/x.txt", "x content");
    fs::create_directories("www/files");
    for (const char* name : {"b.zelt", "m.zelt"}) {
        std::string error;
        const fs::path package = fs::path("www/files") / name;
        ASSERT_TRUE(WritePackage(package, {{std::string(name) + ".txt", "parts/x.txt"}}, error)) << error;
        Pending(name, ComputeFileSha1(package), static_cast<std::int64_t>(fs::file_size(package)));
    }
    Serve("a.bin", "a");
    Serve("c.bin", "c");
    Serve("z.bin", "z");
    m_context.transfers.transfers = 1;

    EXPECT_TRUE(DownloadAndApply(m_context, m_listener)) << ReadLogUtf8();

    // nginx runs as one process and logs a request as it sends its last byte, before it takes
    // the next connection: the log's order is the order of the requests.
    std::vector<std::string> asked;
    std::istringstream log(m_nginx->accessLog());
    for (std::string line; std::getline(log, line);) {
        asked.push_back(line.substr(0, line.find(" HTTP/")));
    }
    const std::vector<std::string> expected = {"GET /files/b.zelt", "GET /files/m.zelt", "GET /files/a.bin",
                                               "GET /files/c.bin", "GET /files/z.bin"};
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(ReadFile("game/m.zelt.txt"), "x content");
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

    EXPECT_TRUE(DownloadAndApply(m_context, m_listener)) << ReadLogUtf8();

    EXPECT_TRUE(m_context.pendingUpdates.empty());
    EXPECT_EQ(ReadFile("game/big.bin"), content);
    EXPECT_FALSE(fs::exists("game/big.bin.tmp"));
    EXPECT_EQ(m_listener.total(), content.size() - kept) << ReadLogUtf8();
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

// Hosts that frame their answers correctly and still must not keep the file: more bytes than
// the manifest's size (announced or only sent), a trickle below the floor rate, the right length
// of the wrong bytes. Each gives way to the next host in the same pass and goes to the back.
TEST_F(DownloadApply, AHostThatServesTooMuchTooSlowlyOrWrongBytesGivesWayToTheNextInTheSamePass)
{
    const std::string content = RandomBytes(1000, 21);
    const std::string range = "Content-Range: bytes 0-999/1000";
    std::vector<ScriptStep> trickle{ScriptStep::Send(HttpHead("HTTP/1.1 206 Partial Content", {range}))};
    for (int i = 0; i < 200; ++i) {
        trickle.push_back(ScriptStep::Send("t"));
        trickle.push_back(ScriptStep::Pause(std::chrono::milliseconds(50)));
    }
    struct Case {
        const char* name;
        std::vector<ScriptStep> script;
        const char* failureLine;
    };
    const Case cases[] = {
        {"a terabyte announced for a 1000-byte file",
         {ScriptStep::Send(HttpHead("HTTP/1.1 206 Partial Content",
                                    {"Content-Range: bytes 0-1099511627775/1099511627776"}) +
                           std::string(1 << 20, 'x')),
          ScriptStep::HoldOpen()},
         "服务器声明的文件长度与清单不符: 1099511627776 1000"},
        {"1000 bytes announced, more sent",
         {ScriptStep::Send(HttpHead("HTTP/1.1 206 Partial Content", {range}) + std::string(300000, 'x')),
          ScriptStep::HoldOpen()},
         "收到的数据超过Content-Range声明的总长度"},
        {"a byte every 50 ms", trickle, "下载速度低于下限"},
        {"the right length of the wrong bytes",
         {ScriptStep::Send(HttpHead("HTTP/1.1 206 Partial Content", {range}) + RandomBytes(1000, 22)),
          ScriptStep::Close()},
         "下载文件校验失败:"},
    };
    // The floor as the launcher sets it, on a shorter clock: 1 KiB/s over half a second.
    m_context.transfers.floorBytes = 512;
    m_context.transfers.floorWindow = std::chrono::milliseconds(500);
    m_context.transfers.transfers = 1;
    int round = 0;
    // Every round's host stays until the end: a later one must not get the port of an earlier
    // one, which the run's host order has already put last.
    std::vector<std::unique_ptr<ScriptedHttpServer>> badHosts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        badHosts.push_back(std::make_unique<ScriptedHttpServer>(c.script));
        ScriptedHttpServer& bad = *badHosts.back();
        m_group->hosts = {bad.hostPort(), m_nginx->hostPort()};
        const std::string first = "first-" + std::to_string(round) + ".bin";
        const std::string second = "second-" + std::to_string(round) + ".bin";
        ++round;
        Serve(first, content);
        Serve(second, "second");

        EXPECT_TRUE(DownloadAndApply(m_context, m_listener));

        EXPECT_TRUE(m_context.pendingUpdates.empty());
        EXPECT_EQ(ReadFile("game/" + first), content);
        EXPECT_EQ(ReadFile("game/" + second), "second");
        EXPECT_FALSE(fs::exists("game/" + first + ".tmp"));
        // Asked once: the second file went straight to the host that works.
        EXPECT_EQ(bad.connections(), 1);
        const std::string log = ReadLogUtf8();
        EXPECT_NE(log.find(c.failureLine), std::string::npos) << log;
        EXPECT_NE(
            log.find("下载服务器失败:" + bad.hostPort() + " 改用下载服务器:" + m_nginx->hostPort() + "\n"),
            std::string::npos)
            << log;
        EXPECT_TRUE(m_nginx->waitForAccessLog(first + " HTTP/1.0 \"bytes=0-\" 206 1000"));
    }
}

TEST_F(DownloadApply, AFileStaysPendingOnlyWhenEveryHostServedWrongBytes)
{
    const std::string range = "Content-Range: bytes 0-999/1000";
    ScriptedHttpServer wrong1(
        {ScriptStep::Send(HttpHead("HTTP/1.1 206 Partial Content", {range}) + RandomBytes(1000, 23)),
         ScriptStep::Close()});
    ScriptedHttpServer wrong2(
        {ScriptStep::Send(HttpHead("HTTP/1.1 206 Partial Content", {range}) + RandomBytes(1000, 24)),
         ScriptStep::Close()});
    m_group->hosts = {wrong1.hostPort(), wrong2.hostPort()};
    WriteFile("game/a.bin", "the old, working copy");
    Serve("a.bin", RandomBytes(1000, 25));

    EXPECT_FALSE(DownloadAndApply(m_context, m_listener));

    EXPECT_EQ(PendingNames(m_context), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(ReadFile("game/a.bin"), "the old, working copy");
    EXPECT_FALSE(fs::exists("game/a.bin.tmp"));
    EXPECT_EQ(wrong1.connections(), 1);
    EXPECT_EQ(wrong2.connections(), 1);
    const std::string log = ReadLogUtf8();
    EXPECT_NE(log.find("下载服务器失败:" + wrong1.hostPort() + " 改用下载服务器:" + wrong2.hostPort()),
              std::string::npos)
        << log;
}

// A stand-in for a SHA-1 collision: the host serves the bytes whose SHA-1 the manifest names,
// and the release signed another SHA-256.
TEST_F(DownloadApply, ASignedReleaseRefusesADownloadWhoseSha256DiffersWhateverItsSha1)
{
    const std::string content = RandomBytes(5000, 41);
    Serve("twin.bin", content);
    Serve("right.bin", "right");
    Serve("unnamed.bin", "not in the signature");
    WriteFile("game/twin.bin", "the old, working copy");
    WriteFile("expected-twin.bin", RandomBytes(5000, 42));
    m_context.signedDownloads = std::make_shared<const std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"twin.bin", ComputeFileSha256("expected-twin.bin")},
                                           {"right.bin", ComputeFileSha256("www/files/right.bin")}});

    EXPECT_FALSE(DownloadAndApply(m_context, m_listener));

    EXPECT_EQ(PendingNames(m_context), (std::vector<std::string>{"twin.bin", "unnamed.bin"}));
    EXPECT_EQ(ReadFile("game/twin.bin"), "the old, working copy");
    EXPECT_FALSE(fs::exists("game/twin.bin.tmp"));
    EXPECT_EQ(ReadFile("game/right.bin"), "right");
    EXPECT_FALSE(fs::exists("game/unnamed.bin"));
    const std::string log = ReadLogUtf8();
    EXPECT_NE(log.find("下载文件SHA-256校验失败:game/twin.bin " + ComputeFileSha256("www/files/twin.bin") +
                       " " + ComputeFileSha256("expected-twin.bin")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("拒绝不在发布签名之中的下载文件: unnamed.bin"), std::string::npos) << log;
    EXPECT_EQ(m_nginx->accessLog().find("unnamed.bin"), std::string::npos) << m_nginx->accessLog();
}

// A package is applied only when its entries are all in place: whatever moment a run was cut at,
// the next pass finishes the job, and from the verified download that run left when there is one.
class PackageApply : public DownloadApply {
protected:
    void SetUp() override
    {
        DownloadApply::SetUp();
        WriteFile("new/a.txt", "new a");
        WriteFile("new/big.bin", RandomBytes(3000000, 31));
        WriteFile("new/c.txt", "new c");
        fs::create_directories("www/files");
        std::string error;
        ASSERT_TRUE(WritePackage("www/files/update.zelt",
                                 {{"a.txt", "new/a.txt"}, {"big.bin", "new/big.bin"}, {"c.txt", "new/c.txt"}},
                                 error))
            << error;
        m_package = ReadFile("www/files/update.zelt");
    }

    void Pend() { Serve("update.zelt", m_package); }

    // The game as it was before the update.
    static void WriteOldGame()
    {
        WriteFile("game/a.txt", "old a");
        WriteFile("game/big.bin", "old big");
        WriteFile("game/c.txt", "old c");
    }

    // Every entry new, the package in its place, nothing left of the work.
    void ExpectApplied()
    {
        EXPECT_EQ(ReadFile("game/a.txt"), "new a");
        EXPECT_EQ(ReadFile("game/big.bin"), ReadFile("new/big.bin"));
        EXPECT_EQ(ReadFile("game/c.txt"), "new c");
        EXPECT_EQ(ReadFile("game/update.zelt"), m_package);
        for (const char* left : {"game/update.zelt.tmp", "game/a.txt.unpacking", "game/big.bin.unpacking",
                                 "game/c.txt.unpacking"}) {
            EXPECT_FALSE(fs::exists(left)) << left;
        }
    }

    std::string m_package;
};

TEST_F(PackageApply, AnUnpackCutAtAnyPointIsFinishedByTheNextPass)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& package)> leave; // what the cut run left
        bool fetched;                                          // whether the next pass needs the host
    };
    const Case cases[] = {
        {"during the download",
         [](const std::string& package) { WriteFile("game/update.zelt.tmp", package.substr(0, 1000)); },
         true},
        {"between entries",
         [](const std::string& package) {
             WriteFile("game/update.zelt.tmp", package);
             WriteFile("game/a.txt", "new a");
         },
         false},
        {"during a large entry",
         [](const std::string& package) {
             WriteFile("game/update.zelt.tmp", package);
             WriteFile("game/a.txt", "new a");
             WriteFile("game/big.bin.unpacking", std::string(100000, 'p'));
         },
         false},
        {"after the last entry, before the package went into place",
         [](const std::string& package) {
             WriteFile("game/update.zelt.tmp", package);
             WriteFile("game/a.txt", "new a");
             WriteFile("game/big.bin", ReadFile("new/big.bin"));
             WriteFile("game/c.txt", "new c");
             WriteFile("game/update.zelt", "the package of the release before");
         },
         false},
        {"a stale temporary file of the right length",
         [](const std::string& package) {
             WriteFile("game/update.zelt.tmp", RandomBytes(package.size(), 32));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("game");
        WriteOldGame();
        c.leave(m_package);
        const std::string askedBefore = m_nginx->accessLog();
        m_listener = RecordingListener();
        Pend();

        EXPECT_TRUE(DownloadAndApply(m_context, m_listener)) << ReadLogUtf8();

        EXPECT_TRUE(m_context.pendingUpdates.empty());
        ExpectApplied();
        EXPECT_EQ(m_nginx->accessLog() != askedBefore, c.fetched) << m_nginx->accessLog();
        // Progress covers the package either way.
        EXPECT_GE(m_listener.total(), c.fetched ? 0u : m_package.size());
    }
}

TEST_F(PackageApply, AFullFileSystemDuringTheUnpackKeepsEveryFileWholeAndThePackagePending)
{
    // The package (3 MiB of content that does not compress) fits; its unpacked content does not,
    // once the filler has left about 1 MiB beside it.
    const ChildResult result = RunWithTmpfs("game", 8u << 20, [this]() -> std::string {
        std::string failures;
        const auto check = [&](bool holds, const std::string& what) {
            if (!holds) {
                failures += what + "\n";
            }
        };
        WriteOldGame();
        WriteFile("game/filler", std::string((8u << 20) - m_package.size() - (1u << 20), 'f'));
        Pend();

        check(!DownloadAndApply(m_context, m_listener), "the first pass succeeded on a full disk");
        check(m_context.pendingUpdates.count("update.zelt") == 1, "the package left the pending map");
        check(ReadLogUtf8().find("解压文件失败: game/update.zelt") != std::string::npos,
              "no unpack failure logged");
        // Every file whole, old or new: the entry being written kept its old bytes.
        check(ReadFile("game/a.txt") == "new a" || ReadFile("game/a.txt") == "old a", "a.txt is neither");
        check(ReadFile("game/big.bin") == "old big",
              "big.bin lost its old bytes: " + std::to_string(ReadFile("game/big.bin").size()));
        check(ReadFile("game/c.txt") == "old c", "c.txt changed");
        check(!fs::exists("game/update.zelt"), "the package went into place");
        check(!fs::exists("game/big.bin.unpacking"), "a working name was left");
        check(ReadFile("game/update.zelt.tmp") == m_package, "the verified download was not kept");

        // Room again: the next pass unpacks what the first one fetched.
        fs::remove("game/filler");
        const std::string asked = m_nginx->accessLog();
        check(DownloadAndApply(m_context, m_listener), "the pass with room failed");
        check(m_nginx->accessLog() == asked, "the package was fetched again");
        check(ReadFile("game/a.txt") == "new a" && ReadFile("game/big.bin") == ReadFile("new/big.bin") &&
                  ReadFile("game/c.txt") == "new c" && ReadFile("game/update.zelt") == m_package,
              "the files are not the new ones");
        return failures;
    });
    if (result.skipped) {
        GTEST_SKIP() << result.text;
    }
    EXPECT_EQ(result.text, "");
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
