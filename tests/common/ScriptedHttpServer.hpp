#pragma once
// A loopback server for what a real HTTP server will not do: wrong or odd heads, stalls, early
// cuts, connections held open. It listens on 127.0.0.1 on a port the kernel picks, reads each
// request up to its empty line, then plays a fixed script on the connection and closes it. It
// runs on its own thread until the destructor stops it.
//
//   ScriptedHttpServer server({ScriptStep::Send("HTTP/1.1 206 OK\r\n..."), ScriptStep::Close()});

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ScriptStep {
    enum class Kind {
        Send,     // write bytes
        Pause,    // wait, sending nothing
        HoldOpen, // keep the connection open until the client closes it
        Close,    // close now (also what happens after the last step)
        Barrier,  // wait until this many connections have come this far, then go on together
    };
    Kind kind;
    std::string bytes;
    std::chrono::milliseconds pause{0};
    int count = 0;

    static ScriptStep Send(std::string bytes) { return {Kind::Send, std::move(bytes), {}}; }
    static ScriptStep Pause(std::chrono::milliseconds pause) { return {Kind::Pause, {}, pause}; }
    static ScriptStep HoldOpen() { return {Kind::HoldOpen, {}, {}}; }
    static ScriptStep Close() { return {Kind::Close, {}, {}}; }
    // Proves that count connections are open at once: none goes past it before all are there.
    static ScriptStep Barrier(int count) { return {Kind::Barrier, {}, {}, count}; }
};

class ScriptedHttpServer {
public:
    explicit ScriptedHttpServer(std::vector<ScriptStep> script);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    unsigned short port() const { return m_port; }
    // "127.0.0.1:PORT", as a manifest names a host with a port.
    std::string hostPort() const;
    // The bytes of the latest request, exactly as received up to and including its empty line
    // (and anything the client sent with it).
    std::string request() const;
    int connections() const;

private:
    class Session;
    void accept();
    void recordRequest(const std::string& bytes);

    std::vector<ScriptStep> m_script;
    // Sessions waiting at a barrier, with the step to go on from; touched only on m_thread.
    std::vector<std::function<void()>> m_waiting;
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    unsigned short m_port = 0;
    mutable std::mutex m_mutex;
    std::string m_request;
    int m_connections = 0;
    std::thread m_thread;
};

// A response head with the given status line and header lines (each without its CR LF).
std::string HttpHead(const std::string& statusLine, const std::vector<std::string>& headers);
