/*
 * Runs a fixed number of numbered jobs on pool threads while the thread that calls run gathers
 * their results. Each pool thread takes the next job number under the one mutex, runs the fetch,
 * and queues a (job, succeeded) pair. Slot adds stored bytes to a shared sum and records the
 * downloader its slot uses. run waits on the condition variable, takes the sum and the queue under
 * the lock, then calls the listener and done outside it. stop sets the stop flag, interrupts and
 * joins every thread; the destructor calls it.
 */
#include "update/TransferPool.hpp"

#include <boost/chrono/system_clocks.hpp>

#include <algorithm>

void TransferPool::Slot::onDataReceived(std::uint64_t count)
{
    bool wake = false;
    {
        const boost::lock_guard<boost::mutex> lock(m_pool.m_mutex);
        // Only the first bytes after a relay wake the worker; it gathers the rest until
        // kRelayInterval has passed, so a piece costs no wake-up of its own.
        wake = m_pool.m_unreported == 0;
        m_pool.m_unreported += count;
    }
    if (wake) {
        m_pool.m_changed.notify_all();
    }
}

// Only run's thread reads m_held, so the write takes the lock; each slot writes only its own
// entry.
void TransferPool::Slot::hold(std::shared_ptr<vodrin::FileDownloader> downloader)
{
    const boost::lock_guard<boost::mutex> lock(m_pool.m_mutex);
    m_pool.m_held[m_index] = std::move(downloader);
}

// At least one thread and never more than jobs: jobs=3 with threads=8 gives 3, threads=0 with
// jobs=5 gives 1, and jobs=0 gives none, so run returns at its first check.
TransferPool::TransferPool(std::size_t jobs, unsigned threads, Fetch fetch)
    : m_jobs(jobs), m_threadCount(static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), jobs))),
      m_fetch(std::move(fetch)), m_held(m_threadCount)
{
}

TransferPool::~TransferPool()
{
    stop();
}

void TransferPool::stop()
{
    {
        const boost::lock_guard<boost::mutex> lock(m_mutex);
        m_stopping = true;
    }
    for (const auto& thread : m_threads) {
        thread->interrupt();
    }
    for (const auto& thread : m_threads) {
        // A fetch that waits for the network sees the interruption at its next piece or when
        // its idle limit ends the wait.
        thread->join();
    }
    // Clearing the list makes the destructor's call after run do nothing.
    m_threads.clear();
}

void TransferPool::work(std::size_t slotIndex)
{
    Slot slot(*this, slotIndex);
    for (;;) {
        std::size_t job = 0;
        {
            const boost::lock_guard<boost::mutex> lock(m_mutex);
            // m_next only grows, so each job is handed out once and in ascending order.
            if (m_stopping || m_next >= m_jobs) {
                break;
            }
            job = m_next++;
        }
        bool succeeded = false;
        try {
            succeeded = m_fetch(job, slot);
        } catch (const boost::thread_interrupted&) {
            break;
        } catch (...) {
            // Only the first exception is kept; m_stopping keeps the other threads from taking new
            // jobs while their current ones finish.
            const boost::lock_guard<boost::mutex> lock(m_mutex);
            if (!m_failure) {
                m_failure = std::current_exception();
            }
            m_stopping = true;
            break;
        }
        {
            const boost::lock_guard<boost::mutex> lock(m_mutex);
            m_finished.emplace_back(job, succeeded);
        }
        m_changed.notify_all();
    }
    {
        const boost::lock_guard<boost::mutex> lock(m_mutex);
        // The last thread to leave brings m_running to zero, which ends run's loop.
        --m_running;
    }
    m_changed.notify_all();
}

void TransferPool::run(vodrin::FileDownloadListener& listener,
                       std::shared_ptr<vodrin::FileDownloader>& current, const Done& done)
{
    {
        const boost::lock_guard<boost::mutex> lock(m_mutex);
        // Set before any thread starts, so a thread that ends at once counts down from the full
        // number.
        m_running = m_threadCount;
    }
    for (unsigned i = 0; i < m_threadCount; ++i) {
        try {
            m_threads.push_back(std::make_unique<boost::thread>([this, i] { work(i); }));
        } catch (...) {
            const boost::lock_guard<boost::mutex> lock(m_mutex);
            // Threads never created never count down, so their share is taken off: with 4 threads,
            // a failure at i=2 leaves 2.
            m_running -= m_threadCount - i;
            throw;
        }
    }

    // The default time point is the clock's epoch, so the first stored bytes are already due.
    boost::chrono::steady_clock::time_point lastRelay;
    for (;;) {
        std::uint64_t received = 0;
        std::deque<std::pair<std::size_t, bool>> finished;
        bool over = false;
        {
            boost::unique_lock<boost::mutex> lock(m_mutex);
            for (;;) {
                if (!m_finished.empty() || m_running == 0) {
                    break;
                }
                // Nothing to relay: wait without a limit until a slot or a thread notifies.
                if (m_unreported == 0) {
                    m_changed.wait(lock);
                    continue;
                }
                const auto due = lastRelay + kRelayInterval;
                if (boost::chrono::steady_clock::now() >= due) {
                    break;
                }
                (void)m_changed.wait_until(lock, due);
            }
            if (m_unreported > 0) {
                lastRelay = boost::chrono::steady_clock::now();
            }
            received = m_unreported;
            m_unreported = 0;
            finished.swap(m_finished);
            // Read under the same lock as the swap, so results queued by the last threads are
            // handed out before the loop ends.
            over = m_running == 0;
            if (received > 0) {
                // The lowest slot that holds a downloader is shown.
                for (const auto& held : m_held) {
                    if (held) {
                        current = held;
                        break;
                    }
                }
            }
        }
        // Called without the lock, so slow listener or done calls never hold up the pool threads'
        // reports.
        if (received > 0) {
            listener.onDataReceived(received);
        }
        for (const auto& [job, succeeded] : finished) {
            done(job, succeeded);
        }
        if (over) {
            break;
        }
    }
    current.reset();
    stop();
    // Rethrown only after every thread has been joined and every finished result handed to done.
    if (m_failure) {
        std::rethrow_exception(m_failure);
    }
}
