#pragma once
// Scripted servers of the version server's file service, for tests that play the server's side
// of the wire byte by byte: wrong status bytes, late accepts, cuts, oversized lengths, stalls,
// and servers that offer the extension (or refuse it). Each listens on 127.0.0.1 at a port the
// kernel picks; every wait is bounded.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The few socket calls of the scripted servers, on both systems.
#ifdef _WIN32
using SocketFd = SOCKET;
using AddressSize = int;
const int kShutBoth = SD_BOTH;
const int kNoSignal = 0;

inline SocketFd NewSocket()
{
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? ::socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
}
inline bool Valid(SocketFd fd)
{
    return fd != INVALID_SOCKET;
}
inline SocketFd Accept(SocketFd listener)
{
    return ::accept(listener, nullptr, nullptr);
}
inline void CloseSocket(SocketFd fd)
{
    ::closesocket(fd);
}
inline int WaitForInput(SocketFd fd, int milliseconds)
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

inline SocketFd NewSocket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
inline bool Valid(SocketFd fd)
{
    return fd >= 0;
}
inline SocketFd Accept(SocketFd listener)
{
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
inline void CloseSocket(SocketFd fd)
{
    ::close(fd);
}
inline int WaitForInput(SocketFd fd, int milliseconds)
{
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, milliseconds);
}
#endif

// A listening socket on 127.0.0.1 at a port the kernel picks.
inline SocketFd ListenOnLoopback(int backlog, unsigned short& port)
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

    // One request frame; text is what it asks ("name:digest", or a hello).
    bool readRequest(std::string& text)
    {
        const std::size_t before = received().size();
        if (!readRequest()) {
            return false;
        }
        text = received().substr(before + 5);
        return true;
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

// Accepts connections one after the other on its own thread and plays a script on each; a
// connection is closed when its script returns. The listening port stays the same for all of
// them, as a version server's does between a launcher's passes.
class ScriptedServiceServer {
public:
    // index: 0 for the first connection, 1 for the next...
    using Script = std::function<void(Peer&, int index)>;

    // One connection.
    explicit ScriptedServiceServer(std::function<void(Peer&)> script)
        : ScriptedServiceServer(1, [script](Peer& peer, int) { script(peer); })
    {
    }

    ScriptedServiceServer(int connections, Script script) : m_listener(ListenOnLoopback(8, m_port))
    {
        m_thread = std::thread([this, connections, script]() {
            for (int index = 0; index < connections; ++index) {
                if (WaitForInput(m_listener, 10000) <= 0) {
                    break;
                }
                const SocketFd connection = Accept(m_listener);
                if (!Valid(connection)) {
                    break;
                }
                Peer peer(connection);
                script(peer, index);
                ::shutdown(connection, kShutBoth);
                CloseSocket(connection);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back(peer.received());
                m_ended.notify_all();
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
            m_ended.notify_all();
        });
    }

    ~ScriptedServiceServer()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        CloseSocket(m_listener);
    }

    ScriptedServiceServer(const ScriptedServiceServer&) = delete;
    ScriptedServiceServer& operator=(const ScriptedServiceServer&) = delete;

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Everything the script of a connection read; waits for that script to end (at most 10 s),
    // empty when it did not.
    std::string received(int index = 0)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ended.wait_for(lock, std::chrono::seconds(10),
                         [&] { return m_done || static_cast<int>(m_received.size()) > index; });
        return static_cast<int>(m_received.size()) > index ? m_received[index] : std::string();
    }

private:
    unsigned short m_port = 0;
    SocketFd m_listener;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::vector<std::string> m_received;
    bool m_done = false;
    std::thread m_thread;
};
