#pragma once
// What the tests of both windows (Qt and Win32) share, free of either toolkit: the gate the worker
// waits at, and the recorder of the boxes it asks for.

#include "support/Alert.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A door the worker thread waits at until the test opens it.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    bool waitUntilArrived(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_arrived; });
    }
    // Closed again, for the next worker.
    void reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
        m_arrived = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    bool m_arrived = false;
};

// Records the boxes that would have been shown.
class AlertRecorder {
public:
    AlertRecorder()
    {
        SetAlertHandler([this](const std::string& caption, const std::string& text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_alerts.emplace_back(caption, text);
        });
    }
    ~AlertRecorder() { SetAlertHandler(nullptr); }
    AlertRecorder(const AlertRecorder&) = delete;
    AlertRecorder& operator=(const AlertRecorder&) = delete;

    std::vector<std::pair<std::string, std::string>> alerts() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_alerts;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_alerts;
};
