#pragma once
// The version server's log: one line per event, written to a descriptor (standard output) in
// batches.
//
// A line is added to a buffer under a lock; the first line after a write asks the scheduler for
// a flush, which the service runs once the work that is ready now has been done. Under load, one
// write carries the lines of many exchanges; when the service is quiet, a line is written as soon
// as the handler that added it returns. So a crash loses at most the lines of the work in hand,
// never more than a moment's, and every line reaches the descriptor whole and in the order the
// lines were added. Without a scheduler (before the service runs, after it stopped), each line is
// written at once.
//
// The descriptor is not owned. A write that fails for good (a reader that went away) drops that
// batch, as a log must not stop the service; a write that would block waits for the descriptor.

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

class ServiceLog {
public:
    explicit ServiceLog(int fd);
    // Writes whatever is left.
    ~ServiceLog();
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;

    // Adds one line made of the parts, with a newline after them. Any thread.
    void add(std::initializer_list<std::string_view> parts);
    void add(std::string_view line) { add({line}); }

    // Writes every line added so far; returns once they are written (or dropped on an error).
    void flush();

    // schedule is called, from the thread that adds a line, when the buffer receives its first
    // line since the last flush; it must see to it that flush() runs soon. An empty function
    // writes every line at once. Set it before the lines it is meant for are added.
    void setScheduler(std::function<void()> schedule);

private:
    void writeAll(const std::string& bytes);

    const int m_fd;
    std::mutex m_mutex; // the buffer and the scheduler
    std::string m_pending;
    bool m_flushAsked = false;
    std::function<void()> m_schedule;
    // Held across a whole write, so that batches leave in the order they were taken.
    std::mutex m_writeMutex;
    std::string m_writing;
};
