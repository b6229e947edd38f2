// The version server's log writer: every line reaches the descriptor whole, once and in order,
// soon after it was added, from any number of threads, and also when the descriptor is slow.

#include "tools/version-server/ServiceLog.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A pipe whose read end a thread of its own drains into a string.
class DrainedPipe {
public:
    DrainedPipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        m_read = fds[0];
        m_write = fds[1];
        m_reader = std::thread([this]() {
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(m_read, buffer, sizeof(buffer));
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                if (got <= 0) {
                    break;
                }
                m_bytes.append(buffer, static_cast<std::size_t>(got));
                m_changed.notify_all();
            }
        });
    }
    ~DrainedPipe()
    {
        closeWriteEnd();
        m_reader.join();
        ::close(m_read);
    }
    DrainedPipe(const DrainedPipe&) = delete;
    DrainedPipe& operator=(const DrainedPipe&) = delete;

    int writeEnd() const { return m_write; }
    void closeWriteEnd()
    {
        if (m_write >= 0) {
            ::close(m_write);
            m_write = -1;
        }
    }

    // Waits until the pipe has carried at least lines line ends; false when ten seconds passed.
    bool waitForLines(std::size_t lines)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&]() {
            return static_cast<std::size_t>(std::count(m_bytes.begin(), m_bytes.end(), '\n')) >= lines;
        });
    }

    std::string bytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

private:
    int m_read = -1;
    int m_write = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_bytes;
};

// What a non-blocking read of the pipe finds there right now.
std::string ReadNow(int fd)
{
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

class PlainPipe {
public:
    PlainPipe()
    {
        if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
    }
    ~PlainPipe()
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    PlainPipe(const PlainPipe&) = delete;
    PlainPipe& operator=(const PlainPipe&) = delete;
    int readEnd() const { return m_fds[0]; }
    int writeEnd() const { return m_fds[1]; }

private:
    int m_fds[2];
};

TEST(ServiceLog, WithoutASchedulerEachLineIsOnTheDescriptorWhenAddReturns)
{
    PlainPipe pipe;
    ServiceLog log(pipe.writeEnd());
    log.add("serving /srv");
    EXPECT_EQ(ReadNow(pipe.readEnd()), "serving /srv\n");
    log.add({"127.0.0.1:4000", " \"", "a.txt", "\" ", "sent 1 bytes"});
    EXPECT_EQ(ReadNow(pipe.readEnd()), "127.0.0.1:4000 \"a.txt\" sent 1 bytes\n");
}

TEST(ServiceLog, LinesWaitForTheFlushTheirFirstLineAskedFor)
{
    PlainPipe pipe;
    int asked = 0;
    {
        ServiceLog log(pipe.writeEnd());
        log.setScheduler([&asked]() { ++asked; });
        log.add("one");
        log.add("two");
        log.add("three");
        EXPECT_EQ(asked, 1); // one flush for the whole batch
        EXPECT_EQ(ReadNow(pipe.readEnd()), "");
        log.flush();
        EXPECT_EQ(ReadNow(pipe.readEnd()), "one\ntwo\nthree\n");

        log.add("four");
        EXPECT_EQ(asked, 2);
        log.flush();
        log.flush(); // nothing left: writes nothing
        EXPECT_EQ(ReadNow(pipe.readEnd()), "four\n");

        log.add("five"); // left for the end
        EXPECT_EQ(asked, 3);
    }
    EXPECT_EQ(ReadNow(pipe.readEnd()), "five\n");

    // Taking the scheduler away writes the next line, and what waited before it, at once.
    ServiceLog log(pipe.writeEnd());
    log.setScheduler([]() {});
    log.add("waiting");
    log.setScheduler({});
    log.add("at once");
    EXPECT_EQ(ReadNow(pipe.readEnd()), "waiting\nat once\n");
}

// As the service uses it: lines added by handlers on two threads running one io_context, each
// line asking for a deferred flush. Every line arrives while the log still lives, whole, once,
// and in the order each producer added its lines.
TEST(ServiceLog, LinesOfManyHandlersOnTwoThreadsArriveWholeAndInOrder)
{
    constexpr int kProducers = 8;
    constexpr int kLinesEach = 2000;
    DrainedPipe pipe;
    ServiceLog log(pipe.writeEnd());
    asio::io_context io;
    log.setScheduler([&]() { asio::defer(io.get_executor(), [&]() { log.flush(); }); });
    auto work = asio::make_work_guard(io);

    // Each producer adds a line and posts its next one, as a connection's handlers follow each
    // other.
    std::function<void(int, int)> produce = [&](int producer, int line) {
        log.add({"producer ", std::to_string(producer), " line ", std::to_string(line), " ",
                 std::string(static_cast<std::size_t>(line % 50), 'x')});
        if (line + 1 < kLinesEach) {
            asio::post(io, [&produce, producer, line]() { produce(producer, line + 1); });
        }
    };
    for (int producer = 0; producer < kProducers; ++producer) {
        asio::post(io, [&produce, producer]() { produce(producer, 0); });
    }
    std::thread second([&io]() { io.run(); });
    std::thread first([&io]() { io.run(); });

    const bool arrived = pipe.waitForLines(kProducers * kLinesEach);
    work.reset();
    first.join();
    second.join();
    ASSERT_TRUE(arrived) << "lines stayed in the buffer";

    std::vector<int> next(kProducers, 0);
    std::size_t lines = 0;
    const std::string bytes = pipe.bytes();
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = bytes.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = bytes.substr(at, end - at);
        at = end + 1;
        int producer = -1;
        int number = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "producer %d line %d", &producer, &number), 2) << line;
        ASSERT_TRUE(producer >= 0 && producer < kProducers) << line;
        EXPECT_EQ(number, next[static_cast<std::size_t>(producer)]) << line;
        next[static_cast<std::size_t>(producer)] = number + 1;
        const std::string expected = "producer " + std::to_string(producer) + " line " +
                                     std::to_string(number) + " " +
                                     std::string(static_cast<std::size_t>(number % 50), 'x');
        EXPECT_EQ(line, expected);
        ++lines;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kProducers * kLinesEach));
}

// A descriptor left in non-blocking mode whose reader is slower than the log: the writer waits
// for room instead of dropping what does not fit.
TEST(ServiceLog, ADescriptorThatCannotTakeEverythingAtOnceLosesNothing)
{
    DrainedPipe pipe;
    ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETFL, O_NONBLOCK), 0);
    (void)::fcntl(pipe.writeEnd(), F_SETPIPE_SZ, 4096);
    std::string expected;
    {
        ServiceLog log(pipe.writeEnd());
        log.setScheduler([]() {});
        for (int i = 0; i < 5000; ++i) {
            const std::string line = "line " + std::to_string(i) + " " + std::string(100, 'y');
            log.add(line);
            expected += line + "\n";
        }
        log.flush(); // one write of half a megabyte into a pipe of four kilobytes
    }
    pipe.closeWriteEnd();
    ASSERT_TRUE(pipe.waitForLines(5000));
    EXPECT_EQ(pipe.bytes(), expected);
}

} // namespace
