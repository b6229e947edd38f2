#pragma once
// Small pieces shared by the tests of the window and the console front end.

#include "tests/app/WorkerTestSupport.hpp"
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

// Spins the event loop until done() holds; false after limit.
inline bool WaitFor(const std::function<bool()>& done, int limitMs = 5000)
{
    return QTest::qWaitFor(done, limitMs);
}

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
