#pragma once
// SpareThread: runs a task on a thread kept for the rest of the run. A thread whose task has
// returned waits for the next one instead of ending, and a new task goes to such a waiting
// thread when there is one, to a new thread otherwise. Work that runs a short task per file
// thus starts as many threads as it runs tasks at once, not one per file: starting and ending a
// thread is a round trip to the Wine server for each, which a Windows program under Wine feels
// per file.
//
// Used like std::thread: the task runs once, join() waits for its end, and the object must be
// joined (or hold no task) when it goes. A task must not throw. Waiting threads are never
// ended: they go with the process.

#include <functional>

class SpareThread {
public:
    SpareThread() = default;
    // Throws std::system_error when a new thread was needed and none could be started.
    explicit SpareThread(std::function<void()> task);
    // Joins a task still held.
    ~SpareThread();
    SpareThread(SpareThread&& other) noexcept;
    SpareThread& operator=(SpareThread&& other) noexcept;
    SpareThread(const SpareThread&) = delete;
    SpareThread& operator=(const SpareThread&) = delete;

    bool joinable() const { return m_task != nullptr; }
    // Waits until the task has returned.
    void join();

    struct Task;

private:
    Task* m_task = nullptr; // owned by the thread that runs it until join() takes it back
};
