// HttpFileDownloader against a scripted loopback server: the exact request, heads that a real
// server would not send, stalls, early cuts and connections held open.

#include "net/HttpFileDownloader.hpp"
#include "support/Log.hpp"
#include "tests/common/Nginx.hpp"
#include "tests/common/RecordingListener.hpp"
#include "tests/common/ScriptedHttpServer.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using vodrin::HttpFileDownloader;

namespace {

// 20 bytes, so kFullRange describes the whole body as one range.
const std::string kBody = "0123456789abcdefghij"; // 20 bytes
const std::string kFullRange = "Content-Range: bytes 0-19/20";

// Builds a 206 head with the given Content-Range line; tests vary that line to hand the downloader
// totals and ranges that a real server would not send.
std::string PartialHead(const std::string& contentRange)
{
    return HttpHead("HTTP/1.1 206 Partial Content", {"Server: scripted", contentRange});
}

class HttpScripted : public TestDir {
protected:
    // Every download writes out/data.bin by way of out/data.bin.tmp; only the host and the resume
    // flag change.
    bool Download(const std::string& host, bool resume = false)
    {
        HttpFileDownloader downloader(host, "patch/data.bin", "data.bin", "out/data.bin");
        downloader.setListener(&m_listener);
        return downloader.download(resume);
    }

    RecordingListener m_listener;
};

// In the resumed case, 7 bytes sit in the temporary file, so the request carries "Range:
// bytes=7-", the server answers 7-19/20 with the last 13 bytes, and the listener totals 13. The
// third case shows that with resume off, a leftover temporary file is overwritten from byte 0.
TEST_F(HttpScripted, SendsTheExactRequestAndResumesWhereTheTemporaryFileEnds)
{
    struct Case {
        const char* name;
        std::string temporaryContent; // empty: no temporary file
        bool resume;
    };
    const Case cases[] = {
        {"fresh", "", false},
        {"resumed", kBody.substr(0, 7), true},
        {"left temporary file ignored without resume", "stale bytes", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts are cleared and out is removed, so each case starts with no temporary file and
        // keeps its own total.
        m_listener.counts.clear();
        fs::remove_all("out");
        if (!c.temporaryContent.empty()) {
            WriteFile("out/data.bin.tmp", c.temporaryContent);
        }
        // Where the download must start: the temporary file's length when resuming, otherwise 0.
        const std::size_t start = c.resume ? c.temporaryContent.size() : 0;
        ScriptedHttpServer server({ScriptStep::Send(
            PartialHead("Content-Range: bytes " + std::to_string(start) + "-19/20") + kBody.substr(start))});

        EXPECT_TRUE(Download(server.hostPort(), c.resume));

        // clang-format off
        EXPECT_EQ(server.request(), "GET /patch/data.bin HTTP/1.0\r\n"
                                    "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                                    "Accept: */*\r\n"
                                    "Connection: close\r\n"
                                    "Range: bytes=" + std::to_string(start) + "-\r\n"
                                    "\r\n");
        // clang-format on
        EXPECT_EQ(ReadFile("out/data.bin"), kBody);
        EXPECT_FALSE(fs::exists("out/data.bin.tmp"));
        // Bytes already in a resumed temporary file are not reported again.
        EXPECT_EQ(m_listener.total(), kBody.size() - start);
    }
}

// A wrong total surfaces in two ways. Body bytes that arrive together with the head are checked
// against the total at once; bytes that arrive after a pause fail during the body read. The
// lower-case name and the combined line log the same line as a 200, so no total was taken from
// them. The temporary file is deleted after excess data or a 416. It is kept when the head was not
// received or not accepted, or when the connection ended early.
TEST_F(HttpScripted, HeadsWithoutAUsableTotalFail)
{
    struct Case {
        const char* name;
        std::vector<ScriptStep> script;
        const char* logged; // UTF-8 text of the line that names the failure
        bool temporaryKept; // the temporary file is still there afterwards
    };
    const std::vector<Case> cases = {
        {"200 without Content-Range, body with the head",
         {ScriptStep::Send(HttpHead("HTTP/1.0 200 OK", {"Content-Length: 20"}) + kBody)},
         "起始下载文件位置大于文件尺寸\n",
         false},
        {"200 without Content-Range, body after the head",
         {ScriptStep::Send(HttpHead("HTTP/1.0 200 OK", {"Content-Length: 20"})), ScriptStep::Pause(200ms),
          ScriptStep::Send(kBody)},
         "下载文件内容失败： 收到的数据超过Content-Range声明的总长度\n",
         false},
        {"lower-case header name",
         {ScriptStep::Send(PartialHead("content-range: bytes 0-19/20") + kBody)},
         "起始下载文件位置大于文件尺寸\n",
         false},
        {"both header names on one line",
         {ScriptStep::Send(PartialHead("Content-Length: 20 Content-Range: bytes 0-19/20") + kBody)},
         "起始下载文件位置大于文件尺寸\n",
         false},
        {"total not stated",
         {ScriptStep::Send(PartialHead("Content-Range: bytes 0-19/*") + kBody)},
         "解析头部信息失败 bad lexical cast: source type value could not be interpreted as target\n",
         true},
        {"total missing",
         {ScriptStep::Send(PartialHead("Content-Range: bytes 0-19/") + kBody)},
         "解析头部信息失败 bad lexical cast",
         true},
        {"not an HTTP status line",
         {ScriptStep::Send("ICY 206 OK\r\nContent-Range: bytes 0-19/20\r\n\r\n" + kBody)},
         "解析头部信息失败\n",
         true},
        {"not found", {ScriptStep::Send(HttpHead("HTTP/1.1 404 Not Found", {}))}, "解析头部信息失败\n", true},
        {"range not satisfiable",
         {ScriptStep::Send(HttpHead("HTTP/1.1 416 Range Not Satisfiable", {"Content-Range: bytes */20"}))},
         "解析头部信息失败\n",
         false},
        {"empty lines before the status line",
         {ScriptStep::Send("\r\n\r\nHTTP/ 206:" + PartialHead(kFullRange) + kBody)},
         "解析头部信息失败\n",
         true},
        {"body longer than the total, with the head",
         {ScriptStep::Send(PartialHead(kFullRange) + kBody + "x")},
         "起始下载文件位置大于文件尺寸\n",
         false},
        {"body longer than the total, after the head",
         {ScriptStep::Send(PartialHead(kFullRange) + kBody.substr(0, 5)), ScriptStep::Pause(100ms),
          ScriptStep::Send(kBody.substr(5) + "more than announced")},
         "下载文件内容失败： 收到的数据超过Content-Range声明的总长度\n",
         false},
        {"head without an end",
         {ScriptStep::Send("HTTP/1.1 206 Partial Content\r\n" + std::string(10 * 1048576, 'h'))},
         "接收头部信息失败 响应头超过长度限制(字节):65536\n",
         true},
        {"closed before the head ended",
         {ScriptStep::Send("HTTP/1.1 206 Partial Content\r\n")},
         "接收头部信息失败 End of file\n",
         true},
        {"closed in the middle of the body",
         {ScriptStep::Send(PartialHead(kFullRange) + kBody.substr(0, 5)), ScriptStep::Pause(100ms),
          ScriptStep::Send(kBody.substr(5, 5))},
         "连接断开： End of file\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("out");
        // Restarting the log and removing its folder keeps a line logged by an earlier case from
        // satisfying this case's find.
        RestartLog();
        fs::remove_all("Log");
        ScriptedHttpServer server(c.script);

        EXPECT_FALSE(Download(server.hostPort()));

        EXPECT_NE(ReadLogUtf8().find(c.logged), std::string::npos) << ReadLogUtf8();
        // A failed transfer never gets as far as putting its file in place.
        EXPECT_EQ(ReadLogUtf8().find("保存下载文件失败"), std::string::npos) << ReadLogUtf8();
        EXPECT_EQ(fs::exists("out/data.bin.tmp"), c.temporaryKept);
        EXPECT_FALSE(fs::exists("out/data.bin"));
    }
}

// The first server sends 8 of the 20 bytes and then has nothing more to send; the second answers
// from byte 8. The listener is not cleared between the two downloads, so its total of 20 shows
// that the 8 kept bytes were not reported a second time.
TEST_F(HttpScripted, EarlyCutKeepsWhatArrivedForAResume)
{
    {
        ScriptedHttpServer server({ScriptStep::Send(PartialHead(kFullRange) + kBody.substr(0, 8))});
        EXPECT_FALSE(Download(server.hostPort()));
    }
    EXPECT_EQ(ReadFile("out/data.bin.tmp"), kBody.substr(0, 8));
    EXPECT_EQ(m_listener.total(), 8u);

    ScriptedHttpServer server(
        {ScriptStep::Send(PartialHead("Content-Range: bytes 8-19/20") + kBody.substr(8))});
    EXPECT_TRUE(Download(server.hostPort(), true));
    EXPECT_EQ(ReadFile("out/data.bin"), kBody);
    EXPECT_EQ(m_listener.total(), kBody.size());
}

// After 6 bytes the server goes quiet for 60 seconds. At least kHttpIdleTimeout less 100 ms must
// pass before the download gives up, and the 6 bytes stay in the temporary file for a resume.
TEST_F(HttpScripted, StallInTheBodyEndsTheDownloadAfterTheIdleLimit)
{
    ScriptedHttpServer server({ScriptStep::Send(PartialHead(kFullRange) + kBody.substr(0, 6)),
                               ScriptStep::Pause(60s), ScriptStep::Send(kBody.substr(6))});
    const auto started = std::chrono::steady_clock::now();

    EXPECT_FALSE(Download(server.hostPort()));

    EXPECT_GE(std::chrono::steady_clock::now() - started, vodrin::kHttpIdleTimeout - 100ms);
#ifdef _WIN32
    // Windows words the cancelled read its own way.
    EXPECT_NE(ReadLogUtf8().find("下载文件内容失败： "), std::string::npos) << ReadLogUtf8();
#else
    EXPECT_NE(ReadLogUtf8().find("下载文件内容失败： Operation canceled\n"), std::string::npos)
        << ReadLogUtf8();
#endif
    EXPECT_EQ(ReadFile("out/data.bin.tmp"), kBody.substr(0, 6));
}

// All 20 bytes arrive but the server never closes. The download still counts as a success because
// the whole file arrived, even though the read that follows ends in an error.
TEST_F(HttpScripted, ConnectionHeldOpenAfterTheLastByteStillSucceeds)
{
    ScriptedHttpServer server({ScriptStep::Send(PartialHead(kFullRange)), ScriptStep::Pause(100ms),
                               ScriptStep::Send(kBody), ScriptStep::HoldOpen()});

    EXPECT_TRUE(Download(server.hostPort()));

    // The idle close is logged as a read failure, but the whole file is there.
    EXPECT_NE(ReadLogUtf8().find("下载文件内容失败："), std::string::npos);
    EXPECT_EQ(ReadFile("out/data.bin"), kBody);
    EXPECT_EQ(m_listener.total(), kBody.size());
}

// A file named blocker stops a folder called blocker from being made, and a folder at
// out/data.bin.tmp stops the temporary file from being opened. refused is a loopback port with
// nothing listening on it.
TEST_F(HttpScripted, FailuresBeforeTheTransferAreLogged)
{
    WriteFile("blocker", "a file where a folder should be");
    fs::create_directories("out/data.bin.tmp"); // a folder where the temporary file should be
    const std::string refused = "127.0.0.1:" + std::to_string(UnusedLoopbackPort());
    struct Case {
        const char* name;
        std::string host;
        fs::path local;
        const char* logged;
    };
    const Case cases[] = {
        // The port is a number or nothing: service names are never looked up.
        {"service name as port", "127.0.0.1:http", "x.bin", "主机解析错误： 127.0.0.1:http "},
        {"nothing listens", refused, "x.bin", "连接到服务器失败： Connection refused\n"},
        {"folder cannot be made", refused, "blocker/x.bin", "创建存储目录失败: blocker\n"},
        {"temporary file cannot be opened", refused, "out/data.bin", "打开输出文件失败: out/data.bin.tmp\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestartLog();
        fs::remove_all("Log");
        HttpFileDownloader downloader(c.host, "x.bin", "x.bin", c.local);

        EXPECT_FALSE(downloader.download(false));

        EXPECT_NE(ReadLogUtf8().find(c.logged), std::string::npos) << ReadLogUtf8();
    }
}

// The log is compared whole, showing that the host-and-port line comes right after the connection
// failure it explains. The second half cuts the body after 10 of 20 bytes and expects the same
// kind of detail line right after the disconnect line.
TEST_F(HttpScripted, FailedConnectionsNameTheHostAndPortAfterTheirLine)
{
    const std::string refusedPort = std::to_string(UnusedLoopbackPort());
    {
        HttpFileDownloader downloader("127.0.0.1:" + refusedPort, "files/ab/abcd", "data.bin", "data.bin");
        EXPECT_FALSE(downloader.download(false));
    }
    EXPECT_EQ(ReadLogUtf8(), "准备下载： files/ab/abcd\n"
                             "游戏文件: data.bin 保存到: data.bin\n"
                             "连接到服务器失败： Connection refused\n"
                             "主机: 127.0.0.1 端口: " +
                                 refusedPort + "\n");

    RestartLog();
    fs::remove_all("Log");
    ScriptedHttpServer server({ScriptStep::Send(PartialHead(kFullRange) + kBody.substr(0, 5)),
                               ScriptStep::Pause(100ms), ScriptStep::Send(kBody.substr(5, 5))});
    EXPECT_FALSE(Download(server.hostPort()));
    const std::string port = server.hostPort().substr(server.hostPort().rfind(':') + 1);
    EXPECT_NE(ReadLogUtf8().find("\n连接断开： End of file\n主机: 127.0.0.1 端口: " + port + "\n"),
              std::string::npos)
        << ReadLogUtf8();
}

// With a non-empty folder in the target's place, moving and then copying the temporary file both
// fail, and the complete temporary file stays for a later attempt.
TEST_F(HttpScripted, TargetThatCannotBeReplacedKeepsTheTemporaryFile)
{
    fs::create_directories("out/data.bin/inside"); // a folder is never removed to make room
    ScriptedHttpServer server({ScriptStep::Send(PartialHead(kFullRange) + kBody)});

    EXPECT_FALSE(Download(server.hostPort()));

    const std::string log = ReadLogUtf8();
    EXPECT_NE(log.find("保存下载文件失败:移动临时文件失败. 尝试直接复制文件\n"
                       "保存下载文件失败:复制临时文件失败. out/data.bin.tmp\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadFile("out/data.bin.tmp"), kBody);
}

// The 300 ms pause lets the first piece be reported before the second arrives. The closing 60 s
// pause keeps the download from ending on its own, so the interruption, not the server, ends it.
TEST_F(HttpScripted, InterruptionTakesEffectWhenTheNextPieceIsStored)
{
    ScriptedHttpServer server({ScriptStep::Send(PartialHead(kFullRange) + kBody.substr(0, 4)),
                               ScriptStep::Pause(300ms), ScriptStep::Send(kBody.substr(4, 4)),
                               ScriptStep::Pause(60s)});
    // firstPiece and ended are written by the worker while this thread reads them, so they are
    // atomic; interrupted is read only after join.
    std::atomic<bool> firstPiece{false};
    std::atomic<bool> ended{false};
    bool interrupted = false;
    m_listener.onEach = [&](std::uint64_t) { firstPiece = true; };
    boost::thread worker([&] {
        try {
            (void)Download(server.hostPort());
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
        ended = true;
    });
    // ended also stops the wait, so a download that ends before reporting any piece cannot leave
    // this loop spinning forever.
    while (!firstPiece && !ended) {
        boost::this_thread::sleep_for(boost::chrono::milliseconds(5));
    }
    // boost::thread_interrupted is thrown at the worker's next interruption point, which comes
    // only after the second piece has been written to disk.
    worker.interrupt();
    worker.join();

    EXPECT_TRUE(interrupted);
    // The second piece is on disk; it was not reported, the interruption came first.
    EXPECT_EQ(m_listener.total(), 4u);
    EXPECT_EQ(ReadFile("out/data.bin.tmp"), kBody.substr(0, 8));
}

} // namespace
