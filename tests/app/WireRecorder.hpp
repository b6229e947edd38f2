#pragma once
// A relay on 127.0.0.1 between a launcher and its version server that keeps every byte the
// launcher sent, one record per connection, so a test can hold the launcher's side of the wire to
// the bytes it must be.
//
//   WireRecorder wire(server.port());
//   PointAtVersionServer(wire.hostPort());
//   ... run the launcher ...
//   ASSERT_TRUE(wire.waitForClosed(1));
//   EXPECT_EQ(wire.sent()[0], "zelt" + Request("files.cfg:unavailable") + ...);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class WireRecorder {
public:
    // Listens at once; throws std::runtime_error when it cannot.
    explicit WireRecorder(unsigned short serverPort);
    ~WireRecorder();
    WireRecorder(const WireRecorder&) = delete;
    WireRecorder& operator=(const WireRecorder&) = delete;

    std::string hostPort() const;

    // Waits until count connections have been closed by the launcher; false when limit passed.
    bool waitForClosed(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // What the launcher sent on each connection so far, in the order the connections came.
    std::vector<std::string> sent() const;
    // Forgets the connections recorded so far; call it once every one of them is closed.
    void clear();

private:
    void acceptLoop();
    void relay(int client, std::size_t index);

    const unsigned short m_serverPort;
    int m_listener = -1;
    unsigned short m_port = 0;
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_sent;
    std::size_t m_closed = 0;
    std::size_t m_base = 0; // connections forgotten by clear()
    std::vector<std::thread> m_relays;
    bool m_stopping = false;
};
