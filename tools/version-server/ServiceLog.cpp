#include "tools/version-server/ServiceLog.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

ServiceLog::ServiceLog(int fd) : m_fd(fd) {}

ServiceLog::~ServiceLog()
{
    flush();
}

void ServiceLog::add(std::initializer_list<std::string_view> parts)
{
    bool writeNow = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::string_view part : parts) {
            m_pending.append(part);
        }
        m_pending.push_back('\n');
        if (!m_schedule) {
            writeNow = true;
        } else if (!m_flushAsked) {
            m_flushAsked = true;
            // Under the lock: a scheduler being replaced is never called after setScheduler.
            m_schedule();
        }
    }
    if (writeNow) {
        flush();
    }
}

void ServiceLog::flush()
{
    std::lock_guard<std::mutex> writing(m_writeMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The two buffers change places, so a steady load allocates nothing.
        m_writing.clear();
        m_writing.swap(m_pending);
        m_flushAsked = false;
    }
    writeAll(m_writing);
}

void ServiceLog::setScheduler(std::function<void()> schedule)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_schedule = std::move(schedule);
    m_flushAsked = false;
}

void ServiceLog::writeAll(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor inherited in non-blocking mode: wait for room rather than lose lines.
            pollfd ready{m_fd, POLLOUT, 0};
            (void)::poll(&ready, 1, -1);
            continue;
        }
        return; // the reader is gone, or the disk is full: the service goes on without its log
    }
}
