#pragma once
// The launcher without a display (a server, a terminal over ssh, CI): the same controller and
// worker as the window, with the status line and a progress bar on standard output and the
// message boxes as "caption: text" lines on standard error.
//
// On a terminal the line is redrawn in place; into a pipe or a file it is written once a second
// as its own line. While a patch download is planned (maps fetched, old copies chunked) the line
// says so; while downloading, it ends with the speed (over the last few seconds), the time left
// and what the pass reuses from files on the disk; while the worker waits before its next try, it
// says why and counts down. The run ends
// with an exit code instead of a window left open: 0 the next program was started, 1 the update failed, 2 it
// failed reaching the server, 3 start refused (second instance, no write access), 4 updated but the next
// program could not be started.

#include "app/TransferRate.hpp"
#include "update/StarterWorker.hpp"
#include "update/ProgressWindow.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

class SingleInstance;
class UpdateController;

// Where the status line and the boxes go. Shared by the console front end and the alert handler,
// which the worker may call at any time; every write is whole under one lock.
class ConsoleOutput {
public:
    static constexpr int kBarWidth = 30;

    ConsoleOutput(std::ostream& out, std::ostream& err, bool terminal);

    // Shows the status line with its bar (value 0..100), and detail (speed, time left) after it.
    void showStatus(const std::string& text, int barValue, const std::string& detail = std::string());
    // "caption: text" on the error stream, on a line of its own.
    void showAlert(const std::string& caption, const std::string& text);
    // text on a line of its own, after the status line.
    void showLine(const std::string& text);
    // Ends a line left open on the terminal.
    void finish();

    // "text [#####.........]  42%", the line as shown.
    static std::string FormatLine(const std::string& text, int barValue);

private:
    std::mutex m_mutex;
    std::ostream& m_out;
    std::ostream& m_err;
    bool m_terminal;
    bool m_lineOpen = false; // a status line stands on the terminal without its newline
    std::string m_lastLine;
};

class ConsoleFrontEnd : public ProgressWindow {
public:
    // What happens after "更新完成"; tests replace them to watch the hand-over.
    struct HandOver {
        std::function<bool(UpdateController&)> launch; // default: the worker's launch()
        std::function<void(int)> exit;                 // default: end the process at once
    };

    static constexpr std::chrono::milliseconds kRefreshPeriod{1000};

    explicit ConsoleFrontEnd(ConsoleOutput& output, WorkerSteps steps = WorkerSteps::Real(),
                             HandOver handOver = HandOver());
    ~ConsoleFrontEnd() override;
    ConsoleFrontEnd(const ConsoleFrontEnd&) = delete;
    ConsoleFrontEnd& operator=(const ConsoleFrontEnd&) = delete;

    // Runs the update to its end and returns the exit code (when the hand-over's exit returns).
    // The worker thread has ended when it returns.
    int run();

    // Called on the worker thread; returns when this front end has handled the message.
    void sendMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) override;

    UpdateController* controller() const { return m_controller.get(); }

private:
    void onUpdateStarted();
    void onPlanning(std::uint64_t files);
    void onTimer();
    void showProgress();
    int onUpdateFinished(std::int32_t result);

    ConsoleOutput& m_output;
    WorkerSteps m_steps;
    HandOver m_handOver;
    std::unique_ptr<UpdateController> m_controller;

    // The one message being handed over from the worker, guarded by m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_pending = false;
    bool m_handled = false;
    std::uint32_t m_message = 0;
    std::uint64_t m_wParam = 0;

    bool m_timerRunning = false; // a download pass is shown
    TransferRate m_rate;
    std::chrono::steady_clock::time_point m_nextTick;
    int m_barValue = 0;
};

// The console program: start-up checks (boxes on standard error) with the lock it is given, then
// the run. Returns the exit code.
int RunConsoleLauncher(const SingleInstance& lock, WorkerSteps steps = WorkerSteps::Real());
