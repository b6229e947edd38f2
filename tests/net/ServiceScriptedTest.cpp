// The file service client against small scripted servers that do what the real version server
// never does: wrong status bytes, late accepts, cuts, oversized lengths and stalls.

#include "net/ServiceClient.hpp"
#include "support/Defaults.hpp"
#include "tests/common/ScriptedServiceServer.hpp"
#include "tests/common/ServiceFrames.hpp"
#include "tests/common/TestDir.hpp"

#include "support/Log.hpp"

#include <boost/asio/error.hpp>
#include <boost/filesystem.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace {

// A size of several MiB: content is streamed through a temporary file, never held whole.
constexpr std::uint32_t kLargeContent = 4 * 1024 * 1024;

const std::string kNoContent = Response("", "");

class ServiceScriptedTest : public TestDir {
protected:
    std::unique_ptr<ServiceConnection> Connect(const std::string& hostPort)
    {
        std::unique_ptr<ServiceConnection> connection = openServiceConnection();
        EXPECT_TRUE(connectService(*connection, hostPort));
        return connection;
    }

    // Nothing but the file itself may be left beside it.
    static std::vector<std::string> Leftovers()
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
            const std::string name = entry.path().filename().string();
            if (name != kLogDirectory && name != "local.bin") {
                names.push_back(name);
            }
        }
        return names;
    }
};

TEST_F(ServiceScriptedTest, RequestGoesOutAsGreetingAndOneFrame)
{
    ScriptedServiceServer server([](Peer& peer) {
        if (peer.readGreetingAndRequest()) {
            peer.send(kNoContent);
        }
    });
    std::unique_ptr<ServiceConnection> connection = Connect(server.hostPort());

    EXPECT_EQ(
        fetchServiceFile(*connection, kUpdaterDir / kUpdaterFileList, kUpdaterFileList, kUnavailableDigest),
        FetchResult::NoContent);
    closeServiceConnection(*connection);

    // "files.cfg:unavailable" is 21 bytes: the length field reads 00 00 00 15.
    EXPECT_EQ(server.received(), std::string("zelt\x0a\x00\x00\x00\x15"
                                             "files.cfg:unavailable",
                                             30));
    EXPECT_FALSE(fs::exists(kUpdaterDir / kUpdaterFileList));
}

TEST_F(ServiceScriptedTest, StatusOtherThanOkEndsTheExchangeWithoutDrainingTheConnection)
{
    // The error status is followed at once by a complete "no content" frame. A client that reads
    // only the status byte finds that frame as the answer to its next request.
    ScriptedServiceServer server([](Peer& peer) {
        if (peer.readGreetingAndRequest()) {
            peer.send("\x07" + kNoContent);
            if (peer.readRequest()) {
                peer.waitForClose();
            }
        }
    });
    WriteFile("local.bin", "old");
    std::unique_ptr<ServiceConnection> connection = Connect(server.hostPort());

    EXPECT_EQ(fetchServiceFile(*connection, "local.bin", "first.bin", kUnavailableDigest),
              FetchResult::Failed);
    EXPECT_EQ(ReadLogUtf8(), "服务器返回错误文件下载信息\n");
    EXPECT_EQ(fetchServiceFile(*connection, "local.bin", "second.bin", kUnavailableDigest),
              FetchResult::NoContent);
    closeServiceConnection(*connection);
    EXPECT_EQ(ReadFile("local.bin"), "old");
}

TEST_F(ServiceScriptedTest, RefusedConnectionIsLoggedAndTheConnectionCanTryAnotherHost)
{
    unsigned short closedPort = 0;
    CloseSocket(ListenOnLoopback(1, closedPort)); // nothing listens there any more
    const std::string closedHost = "127.0.0.1:" + std::to_string(closedPort);

    ScriptedServiceServer server([](Peer& peer) {
        if (peer.read(4)) {
            peer.waitForClose();
        }
    });
    std::unique_ptr<ServiceConnection> connection = openServiceConnection();
    EXPECT_FALSE(connectService(*connection, closedHost));
    EXPECT_TRUE(connectService(*connection, server.hostPort()));
    closeServiceConnection(*connection);

    EXPECT_EQ(server.received(), kServiceToken);
    // The line stays as it was; the one after it says where the launcher went and why it failed.
    // The system's own words for the refusal.
    const std::string refused = boost::system::error_code(boost::asio::error::connection_refused).message();
    EXPECT_EQ(ReadLogUtf8(), "连接服务器失败: " + closedHost + "\n主机: 127.0.0.1 端口: " +
                                 std::to_string(closedPort) + " " + refused + "\n");
}

// Linux's answer to a full accept queue (the SYN dropped, sent again later); Windows refuses
// the connection at once, so there is no late accept to make this way.
#ifndef _WIN32
// A server that accepts late, seen from the client: the kernel completes a handshake without the
// program's accept, so lateness is made where the client feels it. The listener's accept queue
// (backlog 0 admits one connection) is filled by another client first; the kernel then drops the
// launcher's SYN, and the launcher's kernel retries after 1 s, 3 s, ... until the queue has room.
class FullBacklog {
public:
    FullBacklog() : m_listener(ListenOnLoopback(0, m_port))
    {
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        if (::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("cannot fill the accept queue");
        }
    }
    ~FullBacklog()
    {
        if (m_acceptor.joinable()) {
            m_acceptor.join();
        }
        ::close(m_filler);
        ::close(m_listener);
    }

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(m_port); }

    // After delay, takes the waiting connections (the filler first), keeping each open, and
    // hands back the greeting of the one after it.
    void acceptAfter(std::chrono::milliseconds delay)
    {
        m_acceptor = std::thread([this, delay]() {
            std::this_thread::sleep_for(delay);
            const int filler = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            pollfd wait{m_listener, POLLIN, 0};
            if (::poll(&wait, 1, 10000) > 0) {
                const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                Peer peer(client);
                if (peer.read(4)) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_greeting = peer.received();
                }
                ::close(client);
            }
            ::close(filler);
        });
    }

    std::string greeting()
    {
        if (m_acceptor.joinable()) {
            m_acceptor.join();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_greeting;
    }

private:
    unsigned short m_port = 0;
    int m_listener;
    int m_filler = -1;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::string m_greeting;
};

TEST_F(ServiceScriptedTest, ServerThatAcceptsAfterTheLimitIsUnreachable)
{
    FullBacklog backlog;
    std::unique_ptr<ServiceConnection> connection = openServiceConnection();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connectService(*connection, backlog.hostPort()));
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(ReadLogUtf8(), "连接服务器失败: " + backlog.hostPort() +
                                 "\n主机: 127.0.0.1 端口: " + backlog.hostPort().substr(10) + " 连接超时\n");
    // The limit, not the kernel's own retries (which would go on for two minutes), ended the try.
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 10s);
}

TEST_F(ServiceScriptedTest, ServerThatAcceptsWithinTheLimitIsReached)
{
    FullBacklog backlog;
    backlog.acceptAfter(500ms); // the queue has room before the SYN is sent again after 1 s
    std::unique_ptr<ServiceConnection> connection = openServiceConnection();

    EXPECT_TRUE(connectService(*connection, backlog.hostPort()));
    EXPECT_EQ(backlog.greeting(), kServiceToken);
    closeServiceConnection(*connection);
    EXPECT_EQ(ReadLog(), "");
}
#endif

struct CutCase {
    const char* description;
    std::string sentBeforeTheCut;
};

class CutMidFrameTest : public ServiceScriptedTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutMidFrameTest, CutFailsAndLeavesTheLocalFileUntouched)
{
    const std::string prefix = GetParam().sentBeforeTheCut;
    ScriptedServiceServer server([prefix](Peer& peer) {
        if (peer.readGreetingAndRequest()) {
            peer.send(prefix);
        }
    });
    WriteFile("local.bin", "old");
    std::unique_ptr<ServiceConnection> connection = Connect(server.hostPort());

    EXPECT_EQ(fetchServiceFile(*connection, "local.bin", "name.bin", kUnavailableDigest),
              FetchResult::Failed);
    closeServiceConnection(*connection);

    EXPECT_EQ(ReadFile("local.bin"), "old");
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
    EXPECT_NE(ReadLogUtf8().find("End of file\n"), std::string::npos) << ReadLogUtf8();
}

const std::string kLargeLength = Length(kLargeContent + 4096);

INSTANTIATE_TEST_SUITE_P(
    Frames, CutMidFrameTest,
    ::testing::Values(CutCase{"before the status", ""}, CutCase{"after the status", "\x0a"},
                      CutCase{"inside the information length", std::string("\x0a\x00\x00", 3)},
                      CutCase{"inside the information text", "\x0a" + Length(5) + "in"},
                      CutCase{"inside the content length", "\x0a" + Length(0) + std::string("\x00\x00", 2)},
                      CutCase{"inside small content", "\x0a" + Length(0) + Length(10) + "abc"},
                      CutCase{"inside content bound for a temporary file",
                              "\x0a" + Length(0) + kLargeLength + std::string(1024 * 1024, 'n')}),
    [](const ::testing::TestParamInfo<CutCase>& info) {
        std::string name = info.param.description;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

struct LengthCase {
    const char* description;
    std::string head; // what the server sends before it falls silent
    FetchResult expected;
};

class LengthCapTest : public ServiceScriptedTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(LengthCapTest, LengthsBeyondTheCapFailWithoutReadingOn)
{
    const std::string head = GetParam().head;
    ScriptedServiceServer server([head](Peer& peer) {
        if (peer.readGreetingAndRequest()) {
            peer.send(head);
            peer.waitForClose();
        }
    });
    WriteFile("local.bin", "old");
    std::unique_ptr<ServiceConnection> connection = Connect(server.hostPort());
    connection->setStallLimit(5s); // a client that tried to read on would fail by stalling instead

    EXPECT_EQ(fetchServiceFile(*connection, "local.bin", "name.bin", kUnavailableDigest),
              GetParam().expected);
    EXPECT_EQ(ReadFile("local.bin"), "old");
    if (GetParam().expected == FetchResult::Failed) {
        EXPECT_EQ(ReadLogUtf8(), "服务器返回的长度超出限制: name.bin\n");
        // The rest of that response can never be skipped reliably: the connection is closed,
        // and a further exchange on it fails at once instead of reading its bytes as an answer.
        EXPECT_EQ(fetchServiceFile(*connection, "local.bin", "next.bin", kUnavailableDigest),
                  FetchResult::Failed);
        EXPECT_EQ(ReadFile("local.bin"), "old");
    }
    closeServiceConnection(*connection);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LengthCapTest,
    ::testing::Values(
        LengthCase{"information text at the cap", Response(std::string(kServiceInfoLimit, 'i'), ""),
                   FetchResult::NoContent},
        LengthCase{"information text beyond the cap", "\x0a" + Length(kServiceInfoLimit + 1),
                   FetchResult::Failed},
        LengthCase{"largest information length", "\x0a" + Length(0xFFFFFFFF), FetchResult::Failed},
        LengthCase{"content beyond the cap", "\x0a" + Length(0) + Length(kServiceContentLimit + 1),
                   FetchResult::Failed},
        LengthCase{"largest content length", "\x0a" + Length(0) + Length(0xFFFFFFFF), FetchResult::Failed}),
    [](const ::testing::TestParamInfo<LengthCase>& info) {
        std::string name = info.param.description;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

struct StallCase {
    const char* description;
    std::string sentBeforeTheStall;
};

class StallTest : public ServiceScriptedTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, SilenceBeyondTheLimitFailsTheExchange)
{
    const std::string prefix = GetParam().sentBeforeTheStall;
    ScriptedServiceServer server([prefix](Peer& peer) {
        if (peer.readGreetingAndRequest()) {
            peer.send(prefix);
            peer.waitForClose();
        }
    });
    WriteFile("local.bin", "old");
    std::unique_ptr<ServiceConnection> connection = Connect(server.hostPort());
    connection->setStallLimit(300ms);

    EXPECT_EQ(fetchServiceFile(*connection, "local.bin", "name.bin", kUnavailableDigest),
              FetchResult::Failed);
    closeServiceConnection(*connection);

    EXPECT_EQ(ReadFile("local.bin"), "old");
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
    EXPECT_THAT(ReadLogUtf8(), ::testing::EndsWith("服务器长时间没有响应: name.bin\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, StallTest,
    ::testing::Values(StallCase{"before the status", ""},
                      StallCase{"inside small content", "\x0a" + Length(0) + Length(10) + "ab"},
                      StallCase{"inside content bound for a temporary file",
                                "\x0a" + Length(0) + kLargeLength + std::string(256 * 1024, 's')}),
    [](const ::testing::TestParamInfo<StallCase>& info) {
        std::string name = info.param.description;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST_F(ServiceScriptedTest, SlowButSteadyServerIsNotCutOff)
{
    // Each byte comes well within the limit, the whole response takes several times as long.
    const std::string response = Response("info", "0123456789");
    ScriptedServiceServer server([response](Peer& peer) {
        if (peer.readGreetingAndRequest()) {
            for (char byte : response) {
                peer.send(std::string(1, byte));
                std::this_thread::sleep_for(60ms);
            }
            peer.waitForClose();
        }
    });
    std::unique_ptr<ServiceConnection> connection = Connect(server.hostPort());
    connection->setStallLimit(400ms);

    EXPECT_EQ(fetchServiceFile(*connection, "local.bin", "name.bin", kUnavailableDigest),
              FetchResult::Fetched);
    closeServiceConnection(*connection);
    EXPECT_EQ(ReadFile("local.bin"), "0123456789");
}

TEST_F(ServiceScriptedTest, ATrickleBelowTheFloorRateFailsTheExchange)
{
    // A byte every 20 ms never stalls, and would take for ever over a large content.
    ScriptedServiceServer server([](Peer& peer) {
        if (peer.readGreetingAndRequest()) {
            peer.send("\x0a" + Length(0) + kLargeLength);
            for (int i = 0; i < 500 && peer.send("t"); ++i) {
                std::this_thread::sleep_for(20ms);
            }
            peer.waitForClose();
        }
    });
    WriteFile("local.bin", "old");
    std::unique_ptr<ServiceConnection> connection = Connect(server.hostPort());
    connection->setStallLimit(1000ms);
    connection->setFloorRate(1024, 300ms);

    EXPECT_EQ(fetchServiceFile(*connection, "local.bin", "name.bin", kUnavailableDigest),
              FetchResult::Failed);
    closeServiceConnection(*connection);

    EXPECT_EQ(ReadFile("local.bin"), "old");
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
    EXPECT_THAT(ReadLogUtf8(), ::testing::EndsWith("服务器传输速度低于下限: name.bin\n"));
}

TEST_F(ServiceScriptedTest, TheAnswersInformationTextReachesTheCallerWhoAsksForIt)
{
    const std::string offer = "verudizi-ext 1 hello";
    ScriptedServiceServer server([&](Peer& peer) {
        if (peer.readGreetingAndRequest() && peer.send(Response(offer, "content")) && peer.readRequest() &&
            peer.send(Response("\x01\xff any bytes", "")) && peer.readRequest() && peer.send("\x01")) {
            peer.waitForClose();
        }
    });
    std::unique_ptr<ServiceConnection> connection = Connect(server.hostPort());

    std::string info = "left from before";
    EXPECT_EQ(fetchServiceFile(*connection, "local.bin", "a.bin", kUnavailableDigest, &info),
              FetchResult::Fetched);
    EXPECT_EQ(info, offer);
    EXPECT_EQ(fetchServiceFile(*connection, "local.bin", "b.bin", kUnavailableDigest, &info),
              FetchResult::NoContent);
    EXPECT_EQ(info, "\x01\xff any bytes");
    EXPECT_EQ(fetchServiceFile(*connection, "local.bin", "c.bin", kUnavailableDigest, &info),
              FetchResult::Failed);
    EXPECT_EQ(info, "");
    closeServiceConnection(*connection);
    EXPECT_EQ(ReadFile("local.bin"), "content");
    // What the client sends does not change with it.
    EXPECT_EQ(server.received(), kServiceToken + Request("a.bin:unavailable") + Request("b.bin:unavailable") +
                                     Request("c.bin:unavailable"));
}

struct HelloCase {
    const char* description;
    std::string answer; // the server's bytes after the hello
    bool closeAfter;    // the server ends the connection after them
    HelloResult expected;
    std::string info;
};

class HelloAnswerTest : public ServiceScriptedTest, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(HelloAnswerTest, TheHelloIsARequestFrameAndItsAnswerIsReadByTheFetchsBounds)
{
    const HelloCase& row = GetParam();
    const std::string hello = "/verudizi-hello:1 channel=live";
    ScriptedServiceServer server([&](Peer& peer) {
        if (!peer.readGreetingAndRequest() || !peer.send(row.answer) || row.closeAfter) {
            return;
        }
        // Whatever the hello got, the connection serves the next request in step.
        if (peer.readRequest() && peer.send(Response("", "next"))) {
            peer.waitForClose();
        }
    });
    WriteFile("local.bin", "old");
    std::unique_ptr<ServiceConnection> connection = Connect(server.hostPort());
    connection->setStallLimit(5s);

    std::string info = "left from before";
    EXPECT_EQ(sendServiceHello(*connection, hello, info), row.expected);
    EXPECT_EQ(info, row.info);
    // A refusal is the caller's to log; a broken exchange is logged as a fetch's is.
    EXPECT_EQ(ReadLogUtf8().empty(), row.expected != HelloResult::Failed) << ReadLogUtf8();
    if (!row.closeAfter) {
        EXPECT_EQ(fetchServiceFile(*connection, "local.bin", "next.bin", kUnavailableDigest),
                  FetchResult::Fetched);
        EXPECT_EQ(ReadFile("local.bin"), "next");
    }
    closeServiceConnection(*connection);
    EXPECT_EQ(server.received().substr(0, 4 + 5 + hello.size()), kServiceToken + Request(hello));
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HelloAnswerTest,
    ::testing::Values(HelloCase{"taken", Response("channel=beta release=7", ""), false, HelloResult::Accepted,
                                "channel=beta release=7"},
                      // Whether the text is a hello's answer is the caller's to judge.
                      HelloCase{"taken with any text", Response("anything", ""), false, HelloResult::Accepted,
                                "anything"},
                      HelloCase{"refused by a server of today", "\x01", false, HelloResult::Refused, ""},
                      HelloCase{"answered as a file", Response("channel=beta release=7", "a file's bytes"),
                                false, HelloResult::Refused, ""},
                      HelloCase{"answered as a large file", Response("", std::string(kLargeContent, 'f')),
                                false, HelloResult::Refused, ""},
                      HelloCase{"connection closed at the hello", "", true, HelloResult::Failed, ""},
                      HelloCase{"cut inside the information text", "\x0a" + Length(20) + "channel=", true,
                                HelloResult::Failed, ""},
                      HelloCase{"information text beyond the cap", "\x0a" + Length(kServiceInfoLimit + 1),
                                true, HelloResult::Failed, ""}),
    [](const ::testing::TestParamInfo<HelloCase>& info) {
        std::string name = info.param.description;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

} // namespace
