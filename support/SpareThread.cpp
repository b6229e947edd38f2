#include "support/SpareThread.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

struct SpareThread::Task {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

namespace {

// More threads than this waiting at once end instead: a run never needs that many again.
constexpr std::size_t kMaxWaitingThreads = 16;

// One thread's mailbox: the next task, put there by whoever takes the thread from the waiting
// ones.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable changed;
    SpareThread::Task* task = nullptr;
};

class WaitingThreads {
public:
    // A waiting thread's mailbox, or null when none waits.
    std::shared_ptr<Mailbox> take()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waiting.empty()) {
            return nullptr;
        }
        std::shared_ptr<Mailbox> mailbox = std::move(m_waiting.back());
        m_waiting.pop_back();
        return mailbox;
    }

    // False when enough threads wait already: the caller ends.
    bool add(const std::shared_ptr<Mailbox>& mailbox)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waiting.size() >= kMaxWaitingThreads) {
            return false;
        }
        m_waiting.push_back(mailbox);
        return true;
    }

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Mailbox>> m_waiting;
};

// Never destroyed: waiting threads use it until the process ends.
WaitingThreads& Waiting()
{
    static WaitingThreads* const waiting = new WaitingThreads;
    return *waiting;
}

void Deliver(Mailbox& mailbox, SpareThread::Task* task)
{
    {
        const std::lock_guard<std::mutex> lock(mailbox.mutex);
        mailbox.task = task;
    }
    mailbox.changed.notify_one();
}

void RunTasks(std::shared_ptr<Mailbox> mailbox)
{
    for (;;) {
        SpareThread::Task* task = nullptr;
        {
            std::unique_lock<std::mutex> lock(mailbox->mutex);
            mailbox->changed.wait(lock, [&] { return mailbox->task != nullptr; });
            task = std::exchange(mailbox->task, nullptr);
        }
        task->work();
        // Waiting again before the task counts as ended: a caller that joins it and at once
        // starts the next task finds this thread instead of starting another.
        const bool stays = Waiting().add(mailbox);
        {
            const std::lock_guard<std::mutex> lock(task->mutex);
            task->done = true;
            task->ended.notify_all(); // under the lock: join() may free the task as soon as it sees done
        }
        if (!stays) {
            return;
        }
    }
}

} // namespace

SpareThread::SpareThread(std::function<void()> task)
{
    auto owned = std::make_unique<Task>();
    owned->work = std::move(task);
    if (std::shared_ptr<Mailbox> mailbox = Waiting().take()) {
        m_task = owned.release();
        Deliver(*mailbox, m_task);
        return;
    }
    auto mailbox = std::make_shared<Mailbox>();
    mailbox->task = owned.get();
    std::thread(RunTasks, mailbox).detach();
    m_task = owned.release();
}

SpareThread::~SpareThread()
{
    if (joinable()) {
        join();
    }
}

SpareThread::SpareThread(SpareThread&& other) noexcept : m_task(std::exchange(other.m_task, nullptr)) {}

SpareThread& SpareThread::operator=(SpareThread&& other) noexcept
{
    if (this != &other) {
        if (joinable()) {
            join();
        }
        m_task = std::exchange(other.m_task, nullptr);
    }
    return *this;
}

void SpareThread::join()
{
    std::unique_ptr<Task> task(std::exchange(m_task, nullptr));
    if (!task) {
        return;
    }
    std::unique_lock<std::mutex> lock(task->mutex);
    task->ended.wait(lock, [&] { return task->done; });
}
