// A TCP proxy on 127.0.0.1 that holds every piece of data for a fixed time in each direction,
// so that a round trip over loopback costs what it costs on a real link. For
// scripts/bench.d/transfer.sh. Prints "port N" once it listens.
//
//   bench-delay-proxy UPSTREAM_PORT ONE_WAY_DELAY_MS

#include <boost/asio.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <vector>

using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// One-way delay shared by every Pump and by the connection setup in Accept; main replaces this
// default before anything runs.
std::chrono::milliseconds g_delay{10};
unsigned short g_upstream = 0;

// One direction: reads from one socket, writes to the other what was read one delay earlier.
class Pump : public std::enable_shared_from_this<Pump> {
public:
    // Each connection gets two Pumps, one per direction, that share the same two sockets, so a
    // socket stays open while either Pump still holds it. The timer runs on the source socket's
    // executor.
    Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to)
        : m_from(std::move(from)), m_to(std::move(to)), m_timer(m_from->get_executor())
    {
    }

    // The Pump must already be owned by a shared_ptr, because read and deliver call
    // shared_from_this.
    void start() { read(); }

private:
    // Each chunk that arrives becomes a Piece, queued until its due time.
    struct Piece {
        std::chrono::steady_clock::time_point due;
        std::vector<char> bytes; // empty: the end of the stream
    };

    void read()
    {
        // The handler holds self, which keeps the Pump alive while the read is pending.
        auto self = shared_from_this();
        // The single 64 KiB buffer is reused for every read, so the handler copies the received
        // bytes out before it starts the next read.
        m_buffer.resize(65536);
        m_from->async_read_some(
            boost::asio::buffer(m_buffer), [self](const error_code& error, std::size_t count) {
                // The due time is fixed when the data arrives. With a 10 ms delay, bytes read at
                // t=100 ms are written at t=110 ms, or later if earlier pieces are still being
                // written.
                const auto due = std::chrono::steady_clock::now() + g_delay;
                // Any error, end of stream included, queues an empty piece, and reading stops for
                // good.
                if (error) {
                    self->m_pieces.push_back({due, {}});
                } else {
                    self->m_pieces.push_back(
                        {due, std::vector<char>(self->m_buffer.begin(), self->m_buffer.begin() + count)});
                }
                self->deliver();
                // Reading continues while earlier pieces wait, so the queue can hold many pieces,
                // each with its own due time.
                if (!error) {
                    self->read();
                }
            });
    }

    void deliver()
    {
        // m_busy allows one timer wait or write at a time, so pieces leave in arrival order and
        // writes never interleave on m_to.
        if (m_busy || m_pieces.empty()) {
            return;
        }
        m_busy = true;
        auto self = shared_from_this();
        // A due time that has already passed makes the wait complete at once.
        m_timer.expires_at(m_pieces.front().due);
        m_timer.async_wait([self](const error_code&) {
            Piece& piece = self->m_pieces.front();
            // At the end of the stream, only the sending half of the other socket is shut down,
            // which passes the end on while the opposite Pump can still deliver. m_busy stays
            // true, so deliver does nothing afterwards.
            if (piece.bytes.empty()) {
                error_code ignored;
                self->m_to->shutdown(tcp::socket::shutdown_send, ignored);
                self->m_pieces.clear();
                return;
            }
            // piece refers to the deque's front element. push_back on a deque keeps references to
            // existing elements valid, so reads that complete during the write leave this buffer
            // intact.
            boost::asio::async_write(*self->m_to, boost::asio::buffer(piece.bytes),
                                     [self](const error_code& error, std::size_t) {
                                         // The piece is popped only after the write completes, so
                                         // its bytes outlive the write.
                                         self->m_pieces.pop_front();
                                         self->m_busy = false;
                                         if (!error) {
                                             self->deliver();
                                         }
                                     });
        });
    }

    std::shared_ptr<tcp::socket> m_from;
    std::shared_ptr<tcp::socket> m_to;
    boost::asio::steady_timer m_timer;
    std::vector<char> m_buffer;
    std::deque<Piece> m_pieces;
    bool m_busy = false;
};

// Each accepted client waits one delay, then connects upstream, then waits another delay before
// any data moves. With a 10 ms delay, that adds 20 ms plus the connect time.
void Accept(tcp::acceptor& acceptor)
{
    // The acceptor is captured by reference, so it must outlive every pending accept.
    acceptor.async_accept([&acceptor](const error_code& error, tcp::socket socket) {
        if (!error) {
            auto client = std::make_shared<tcp::socket>(std::move(socket));
            auto upstream = std::make_shared<tcp::socket>(acceptor.get_executor());
            // The connection to the server takes a round trip as well.
            auto timer = std::make_shared<boost::asio::steady_timer>(acceptor.get_executor(), g_delay);
            timer->async_wait([client, upstream, timer](const error_code&) {
                upstream->async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), g_upstream),
                                        [client, upstream, timer](const error_code& connectError) {
                                            timer->expires_after(g_delay);
                                            timer->async_wait(
                                                [client, upstream, connectError, timer](const error_code&) {
                                                    // On a failed connect, returning drops the last
                                                    // references to both sockets, which closes the
                                                    // client connection.
                                                    if (connectError) {
                                                        return;
                                                    }
                                                    std::make_shared<Pump>(client, upstream)->start();
                                                    std::make_shared<Pump>(upstream, client)->start();
                                                });
                                        });
            });
        }
        // Accepting is re-armed even after an error, so one failed accept does not end the
        // listening.
        Accept(acceptor);
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: bench-delay-proxy UPSTREAM_PORT ONE_WAY_DELAY_MS" << std::endl;
        return 2;
    }
    // atoi yields 0 for text that is not a number.
    g_upstream = static_cast<unsigned short>(std::atoi(argv[1]));
    g_delay = std::chrono::milliseconds(std::atoi(argv[2]));
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port, which the next line reports.
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // endl flushes, so a script reading the output sees the port before any connection is made.
    std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
    Accept(acceptor);
    // Accept always re-arms, so run keeps going until the process is killed.
    io.run();
}
