#pragma once
// Small pieces shared by the tests of the window and the console front end.

#include "support/Alert.hpp"
#include "update/StarterWorker.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <boost/thread/thread.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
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

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    bool m_arrived = false;
};

// Spins the event loop until done() holds; false after limit.
inline bool WaitFor(const std::function<bool()>& done, int limitMs = 5000)
{
    return QTest::qWaitFor(done, limitMs);
}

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

// A "launcher_info.cfg" whose group has one file, missing locally, of the given size: the run
// reaches one download pass.
inline std::string LauncherInfoWithOneFile(std::uint64_t size)
{
    return "updater_name \"updater/Updater.exe\"\n"
           "gameclient_path \"client/game.exe\"\n"
           "updater\n{\n"
           "    host_list\n    {\n        host \"127.0.0.1:1\"\n    }\n"
           "    save_dir \"\"\n"
           "    file_list\n    {\n        file\n        {\n"
           "            name \"data/a.bin\"\n            path \"a.bin\"\n"
           "            sha1 \"0000000000000000000000000000000000000000\"\n"
           "            size " +
           std::to_string(size) + "\n        }\n    }\n}\n";
}

// Waits (spinning the event loop, so that the window can take the worker's last message) until
// the worker thread has ended. False when it still runs after limitMs.
inline bool WaitForWorkerEnd(StarterWorker& worker, int limitMs = 10000)
{
    const std::shared_ptr<boost::thread> thread = worker.context().workerThread;
    if (!thread || !thread->joinable()) {
        return true; // never started, or already joined
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (thread->try_join_for(boost::chrono::milliseconds(10))) {
            return true;
        }
    }
    return false;
}
