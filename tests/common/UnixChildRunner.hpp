#pragma once
// What UnixChild keeps: the output collected so far (shared by both platforms, UnixChild.cpp),
// and how the program is reached (UnixChildPosix.cpp: the child's pid; UnixChildWine.cpp: the two
// loopback connections to unix-child.sh).

#include "tests/common/UnixChild.hpp"

#ifdef _WIN32
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#else
#include <sys/types.h>
#endif

#include <condition_variable>
#include <mutex>
#include <thread>

class UnixChild::Runner {
public:
    explicit Runner(const std::vector<std::string>& argv);
    ~Runner();

    UnixExit stop();

    void append(const char* bytes, std::size_t count);
    void closeOutput();
    std::string output() const;
    bool waitForOutput(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit) const;
    bool ended() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_output;
    bool m_outputClosed = false;
    std::thread m_reader;
    bool m_stopped = false;
    UnixExit m_exit;
#ifdef _WIN32
    boost::asio::io_context m_io;
    std::unique_ptr<boost::asio::ip::tcp::socket> m_outputConnection;
    std::unique_ptr<boost::asio::ip::tcp::socket> m_control;
#else
    pid_t m_pid = -1;
#endif
};
