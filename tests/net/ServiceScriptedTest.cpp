// The file service client against small scripted servers that do what the real version server
// never does: wrong status bytes, late accepts, cuts, oversized lengths and stalls.

#include "net/ServiceClient.hpp"
#include "support/Defaults.hpp"
#include "tests/common/ServiceFrames.hpp"
#include "tests/common/TestDir.hpp"

#include "support/Log.hpp"

#include <boost/asio/error.hpp>
#include <boost/filesystem.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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

// The few socket calls of the scripted servers, on both systems.
#ifdef _WIN32
using SocketFd = SOCKET;
using AddressSize = int;
const int kShutBoth = SD_BOTH;
const int kNoSignal = 0;

SocketFd NewSocket()
{
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? ::socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
}
bool Valid(SocketFd fd)
{
    return fd != INVALID_SOCKET;
}
SocketFd Accept(SocketFd listener)
{
    return ::accept(listener, nullptr, nullptr);
}
void CloseSocket(SocketFd fd)
{
    ::closesocket(fd);
}
int WaitForInput(SocketFd fd, int milliseconds)
{
    WSAPOLLFD wait{};
    wait.fd = fd;
    wait.events = POLLRDNORM;
    return ::WSAPoll(&wait, 1, milliseconds);
}
#else
using SocketFd = int;
using AddressSize = socklen_t;
const int kShutBoth = SHUT_RDWR;
const int kNoSignal = MSG_NOSIGNAL;

SocketFd NewSocket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
bool Valid(SocketFd fd)
{
    return fd >= 0;
}
SocketFd Accept(SocketFd listener)
{
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
void CloseSocket(SocketFd fd)
{
    ::close(fd);
}
int WaitForInput(SocketFd fd, int milliseconds)
{
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, milliseconds);
}
#endif

// A listening socket on 127.0.0.1 at a port the kernel picks.
SocketFd ListenOnLoopback(int backlog, unsigned short& port)
{
    const SocketFd fd = NewSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    AddressSize size = sizeof(address);
    if (!Valid(fd) || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The server's end of one connection, as the script sees it. Every wait is bounded.
class Peer {
public:
    explicit Peer(SocketFd fd) : m_fd(fd) {}

    // Reads exactly count bytes (recorded); false when the client closed or nothing came in time.
    bool read(std::size_t count)
    {
        while (count > 0) {
            if (WaitForInput(m_fd, 10000) <= 0) {
                return false;
            }
            char buffer[4096];
            const auto got = ::recv(m_fd, buffer, static_cast<int>(std::min(count, sizeof(buffer))), 0);
            if (got <= 0) {
                return false;
            }
            record(std::string(buffer, static_cast<std::size_t>(got)));
            count -= static_cast<std::size_t>(got);
        }
        return true;
    }

    // The greeting and one request frame, whatever its text length.
    bool readGreetingAndRequest() { return read(4) && readRequest(); }
    bool readRequest()
    {
        const std::size_t before = received().size();
        if (!read(5)) {
            return false;
        }
        const std::string head = received().substr(before);
        const std::uint32_t length = (std::uint32_t(static_cast<unsigned char>(head[1])) << 24) |
                                     (std::uint32_t(static_cast<unsigned char>(head[2])) << 16) |
                                     (std::uint32_t(static_cast<unsigned char>(head[3])) << 8) |
                                     std::uint32_t(static_cast<unsigned char>(head[4]));
        return read(length);
    }

    // False when the client has gone.
    bool send(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto count =
                ::send(m_fd, bytes.data() + sent, static_cast<int>(bytes.size() - sent), kNoSignal);
            if (count <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }

    // Holds the connection open, sending nothing, until the client closes it (at most 10 s).
    void waitForClose()
    {
        char buffer[4096];
        for (;;) {
            if (WaitForInput(m_fd, 10000) <= 0 || ::recv(m_fd, buffer, sizeof(buffer), 0) <= 0) {
                return;
            }
        }
    }

    std::string received() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    void record(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received += bytes;
    }

    SocketFd m_fd;
    mutable std::mutex m_mutex;
    std::string m_received;
};

// Accepts one connection on its own thread and plays a script on it; the connection is closed
// when the script returns.
class ScriptedServiceServer {
public:
    using Script = std::function<void(Peer&)>;

    explicit ScriptedServiceServer(Script script) : m_listener(ListenOnLoopback(8, m_port))
    {
        m_thread = std::thread([this, script]() {
            if (WaitForInput(m_listener, 10000) <= 0) {
                return;
            }
            m_connection = Accept(m_listener);
            if (!Valid(m_connection)) {
                return;
            }
            Peer peer(m_connection);
            script(peer);
            m_received = peer.received();
            ::shutdown(m_connection, kShutBoth);
        });
    }

    ~ScriptedServiceServer()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (Valid(m_connection)) {
            CloseSocket(m_connection);
        }
        CloseSocket(m_listener);
    }

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Everything the script read; waits for the script to end.
    std::string received()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_received;
    }

private:
    unsigned short m_port = 0;
    SocketFd m_listener;
    SocketFd m_connection = SocketFd(-1);
    std::string m_received;
    std::thread m_thread;
};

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

    EXPECT_EQ(fetchServiceFile(*connection, "local.bin", "name.bin", kUnavailableDigest), FetchResult::Failed);
    closeServiceConnection(*connection);

    EXPECT_EQ(ReadFile("local.bin"), "old");
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
    EXPECT_THAT(ReadLogUtf8(), ::testing::EndsWith("服务器传输速度低于下限: name.bin\n"));
}

} // namespace
