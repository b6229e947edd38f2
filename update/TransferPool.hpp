#pragma once
// TransferPool: runs the fetches of one download pass, up to a given number at once, each on a
// thread of its own, while the calling thread (the worker) relays their progress to its listener
// and hands each result to its caller. Listener calls and results therefore stay on the worker
// thread, as they were with one file at a time; the pool threads touch nothing of the worker's
// but what a fetch is given.
//
// Destroying the pool (also by an exception out of run) stops it: no fetch starts any more, the
// running ones are interrupted at their next stored piece, and every thread is joined.

#include "net/FileDownloader.hpp"

#include <boost/chrono/duration.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class TransferPool {
public:
    // What a fetch gets: where to report stored bytes, and where to show the downloader it uses.
    class Slot : public vodrin::FileDownloadListener {
    public:
        Slot(TransferPool& pool, std::size_t index) : m_pool(pool), m_index(index) {}
        void onDataReceived(std::uint64_t count) override;
        void hold(std::shared_ptr<vodrin::FileDownloader> downloader);

    private:
        TransferPool& m_pool;
        std::size_t m_index;
    };

    // fetch(job, slot) runs on a pool thread and returns whether the job succeeded.
    using Fetch = std::function<bool(std::size_t job, Slot& slot)>;
    // done(job, succeeded) runs on the thread that called run.
    using Done = std::function<void(std::size_t job, bool succeeded)>;

    TransferPool(std::size_t jobs, unsigned threads, Fetch fetch);
    ~TransferPool();
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    // Stored bytes are relayed at most this often (a finished job relays at once): the worker
    // wakes a few times a second for them, not once per piece.
    static constexpr boost::chrono::milliseconds kRelayInterval{50};

    // Runs every job, jobs in ascending order as threads come free. Relays the stored bytes to
    // listener (in sums, never more than were stored, at most kRelayInterval after they were
    // stored) while current holds one of the
    // downloaders in use; current is empty again at the end. An interruption point while it
    // waits. An exception out of a fetch ends the pool (the others finish first) and leaves
    // here.
    void run(vodrin::FileDownloadListener& listener, std::shared_ptr<vodrin::FileDownloader>& current,
             const Done& done);

private:
    void work(std::size_t slotIndex);
    void stop();

    const std::size_t m_jobs;
    const unsigned m_threadCount;
    Fetch m_fetch;

    boost::mutex m_mutex;
    boost::condition_variable m_changed;
    std::size_t m_next = 0;
    unsigned m_running = 0;
    bool m_stopping = false;
    std::uint64_t m_unreported = 0;
    std::deque<std::pair<std::size_t, bool>> m_finished;
    std::exception_ptr m_failure;
    std::vector<std::shared_ptr<vodrin::FileDownloader>> m_held; // per slot, the latest downloader

    std::vector<std::unique_ptr<boost::thread>> m_threads;
};
