/*
 * A loopback HTTP server that answers every connection by playing the same script. One io_context
 * runs on its own thread. Each accepted connection becomes a Session, which reads the request
 * head, records it, then walks the script step by step; each step's completion handler starts the
 * next. Barrier steps park sessions in a list shared by all connections until enough have arrived.
 * The request text and the connection count are read by tests from another thread, so they sit
 * behind a mutex.
 */
#include "tests/common/ScriptedHttpServer.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <memory>

using boost::asio::ip::tcp;
using boost::system::error_code;

class ScriptedHttpServer::Session : public std::enable_shared_from_this<Session> {
public:
    Session(ScriptedHttpServer& server, tcp::socket socket)
        : m_server(server), m_socket(std::move(socket)), m_timer(m_socket.get_executor())
    {
    }

    void start()
    {
        // Each handler holds a shared_ptr to the session, so the session lives exactly as long as
        // some operation of it is pending.
        auto self = shared_from_this();
        boost::asio::async_read_until(
            m_socket, m_buffer, "\r\n\r\n", [self](const error_code& error, std::size_t) {
                if (error) {
                    return;
                }
                const auto data = self->m_buffer.data();
                // Only the latest request is kept. The buffer may hold bytes past the blank line,
                // and they are recorded and dropped with the head.
                self->m_server.recordRequest(std::string(static_cast<const char*>(data.data()), data.size()));
                self->m_buffer.consume(data.size());
                self->play(0);
            });
    }

private:
    void play(std::size_t index)
    {
        auto self = shared_from_this();
        const std::vector<ScriptStep>& script = m_server.m_script;
        // Running past the end of the script ends the connection just as a Close step does.
        if (index >= script.size() || script[index].kind == ScriptStep::Kind::Close) {
            error_code ignored;
            (void)m_socket.shutdown(tcp::socket::shutdown_both, ignored);
            (void)m_socket.close(ignored);
            return;
        }
        const ScriptStep& step = script[index];
        switch (step.kind) {
        case ScriptStep::Kind::Send:
            // The bytes live in the server's script, which outlives every session.
            boost::asio::async_write(m_socket, boost::asio::buffer(step.bytes),
                                     [self, index](const error_code& error, std::size_t) {
                                         if (!error) {
                                             self->play(index + 1);
                                         }
                                     });
            break;
        case ScriptStep::Kind::Pause:
            m_timer.expires_after(step.pause);
            m_timer.async_wait([self, index](const error_code& error) {
                if (!error) {
                    self->play(index + 1);
                }
            });
            break;
        case ScriptStep::Kind::HoldOpen:
            // Reads until the client goes; whatever it sends is dropped.
            m_socket.async_read_some(m_buffer.prepare(4096),
                                     [self, index](const error_code& error, std::size_t count) {
                                         // Whatever arrives is dropped. On a clean read it reads
                                         // again; an error, including the client closing, moves on
                                         // to the next step.
                                         self->m_buffer.commit(count);
                                         self->m_buffer.consume(count);
                                         self->play(error ? index + 1 : index);
                                     });
            break;
        case ScriptStep::Kind::Barrier: {
            // This list is shared by all sessions, and only handlers on the one I/O thread touch
            // it. With a count of 2, the first session waits here; the second brings the size to
            // 2, and both go on.
            std::vector<std::function<void()>>& waiting = m_server.m_waiting;
            waiting.push_back([self, index] { self->play(index + 1); });
            if (static_cast<int>(waiting.size()) >= step.count) {
                std::vector<std::function<void()>> released;
                // The list is swapped out before the sessions go on, so one that reaches another
                // barrier adds itself to a fresh list, not the one being walked.
                released.swap(waiting);
                for (const auto& goOn : released) {
                    goOn();
                }
            }
            break;
        }
        case ScriptStep::Kind::Close:
            break;
        }
    }

    ScriptedHttpServer& m_server;
    tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    boost::asio::streambuf m_buffer;
};

ScriptedHttpServer::ScriptedHttpServer(std::vector<ScriptStep> script)
    : m_script(std::move(script)),
      m_acceptor(m_io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
{
    // The port is known before the constructor returns, so hostPort works at once.
    m_port = m_acceptor.local_endpoint().port();
    accept();
    // The pending accept gives run work, so it does not return at once.
    m_thread = std::thread([this] { m_io.run(); });
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    // After stop, pending handlers are not run; join waits for the I/O thread to end.
    m_io.stop();
    m_thread.join();
    m_waiting.clear(); // the sessions still waiting there need the I/O context alive
}

std::string ScriptedHttpServer::hostPort() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

std::string ScriptedHttpServer::request() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_request;
}

int ScriptedHttpServer::connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

void ScriptedHttpServer::accept()
{
    // Each accepted connection queues the next accept; an error, such as after stop, ends the
    // chain.
    m_acceptor.async_accept([this](const error_code& error, tcp::socket socket) {
        if (error) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_connections;
        }
        std::make_shared<Session>(*this, std::move(socket))->start();
        accept();
    });
}

void ScriptedHttpServer::recordRequest(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_request = bytes;
}

// Builds the status line, each header ended by CRLF, and the blank line. HttpHead("HTTP/1.1 200
// OK", {"Content-Length: 3"}) gives "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n".
std::string HttpHead(const std::string& statusLine, const std::vector<std::string>& headers)
{
    std::string head = statusLine + "\r\n";
    for (const std::string& header : headers) {
        head += header + "\r\n";
    }
    return head + "\r\n";
}
