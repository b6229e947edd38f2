/*
 * Forwards each UnixChild call to its Runner, which holds the collected output that the platform's
 * reader thread fills. append and closeOutput run on that reader thread and wake waiters; output,
 * waitForOutput and ended read under the same mutex.
 */
#include "tests/common/UnixChildRunner.hpp"

UnixChild::UnixChild(const std::vector<std::string>& argv) : m_runner(std::make_unique<Runner>(argv)) {}

UnixChild::~UnixChild() = default;

std::string UnixChild::output() const
{
    return m_runner->output();
}

bool UnixChild::waitForOutput(const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds limit) const
{
    return m_runner->waitForOutput(done, limit);
}

bool UnixChild::ended() const
{
    return m_runner->ended();
}

UnixExit UnixChild::stop()
{
    return m_runner->stop();
}

void UnixChild::Runner::append(const char* bytes, std::size_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_output.append(bytes, count);
    m_changed.notify_all();
}

void UnixChild::Runner::closeOutput()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outputClosed = true;
    m_changed.notify_all();
}

std::string UnixChild::Runner::output() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output;
}

bool UnixChild::Runner::waitForOutput(const std::function<bool(const std::string&)>& done,
                                      std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    (void)m_changed.wait_for(lock, limit, [&]() { return m_outputClosed || done(m_output); });
    return done(m_output);
}

bool UnixChild::Runner::ended() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outputClosed;
}
