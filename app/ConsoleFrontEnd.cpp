/*
 * Runs an update on standard output and error instead of a window. ConsoleOutput makes every write
 * whole under one mutex; on a terminal the status line is redrawn in place and left open,
 * otherwise each status becomes its own line. ConsoleFrontEnd::run, on the main thread, starts the
 * worker and then waits on one condition variable for either a message from the worker or the next
 * one-second tick. sendMessage is a rendezvous: the worker posts one message and blocks until run
 * has handled it. A finished message calls the hand-over's exit, and only when that returns does
 * run join the worker and return the code.
 */
#include "app/ConsoleFrontEnd.hpp"

#include "app/EndProcess.hpp"
#include "app/StartUp.hpp"
#include "app/Texts.hpp"
#include "support/Alert.hpp"
#include "support/Log.hpp"
#include "update/Steps.hpp"
#include "update/UpdateController.hpp"

#include <boost/thread/thread.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

ConsoleOutput::ConsoleOutput(std::ostream& out, std::ostream& err, bool terminal)
    : m_out(out), m_err(err), m_terminal(terminal)
{
}

// Example: barValue 42 with a width of 30 gives 42*30/100 = 12 '#' and 18 '.', then " 42%", padded
// to three digits. Callers pass 0..100, which BarValue ensures.
std::string ConsoleOutput::FormatLine(const std::string& text, int barValue)
{
    const int filled = barValue * kBarWidth / 100;
    std::string line = text;
    line += " [";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(kBarWidth - filled), '.');
    line += "] ";
    const std::string percent = std::to_string(barValue);
    line.append(3 - std::min<size_t>(3, percent.size()), ' ');
    line += percent;
    line += '%';
    return line;
}

// The line is kept so that showAlert can draw it again after an alert has pushed it up.
void ConsoleOutput::showStatus(const std::string& text, int barValue, const std::string& detail)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastLine = FormatLine(text, barValue) + detail;
    if (m_terminal) {
        // Back to the start of the line, the new text, and away with what the old one left.
        m_out << '\r' << m_lastLine << "\033[K" << std::flush;
        // An open line means the cursor sits after the status with no newline, so other output
        // must first end that line.
        m_lineOpen = true;
    } else {
        m_out << m_lastLine << '\n' << std::flush;
    }
}

// With an open line, the newline keeps the alert from being written over the status; the status is
// then drawn again below it, and the line stays open.
void ConsoleOutput::showAlert(const std::string& caption, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lineOpen) {
        m_out << '\n' << std::flush;
    }
    m_err << caption << ": " << text << std::endl;
    if (m_lineOpen) {
        m_out << m_lastLine << std::flush;
    }
}

// Closes the open line, so the next showStatus starts a fresh line instead of overwriting the
// text.
void ConsoleOutput::showLine(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lineOpen) {
        m_out << '\n';
        m_lineOpen = false;
    }
    m_out << text << '\n' << std::flush;
}

// Safe to call more than once: it only acts while a line is open.
void ConsoleOutput::finish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lineOpen) {
        m_out << '\n' << std::flush;
        m_lineOpen = false;
    }
}

// An empty hand-over member gets the real behaviour. Tests fill both members to watch the end
// without the process ending.
ConsoleFrontEnd::ConsoleFrontEnd(ConsoleOutput& output, WorkerSteps steps, HandOver handOver)
    : m_output(output), m_steps(std::move(steps)), m_handOver(std::move(handOver))
{
    if (!m_handOver.launch) {
        m_handOver.launch = [](UpdateController& controller) { return controller.worker().launch(); };
    }
    if (!m_handOver.exit) {
        m_handOver.exit = EndProcess;
    }
}

ConsoleFrontEnd::~ConsoleFrontEnd() = default;

// Only one message is in flight at a time. The first wait holds a second sender back until the
// previous handshake is finished. The worker then blocks until run has set m_handled. Clearing
// m_pending and notifying afterwards releases the next sender. lParam is not used.
void ConsoleFrontEnd::sendMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t /*lParam*/)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_pending; });
    m_pending = true;
    m_handled = false;
    m_message = message;
    m_wParam = wParam;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_handled; });
    m_pending = false;
    m_changed.notify_all();
}

int ConsoleFrontEnd::run()
{
    m_output.showStatus(kTextChecking, 0);
    m_controller = std::make_unique<UpdateController>(this, m_steps);
    try {
        m_controller->worker().start();
    } catch (const std::exception& error) {
        LogLine(error.what());
        m_output.showStatus(FinishedText(1), 0);
        m_output.finish();
        return kExitUpdateFailed;
    }

    std::unique_lock<std::mutex> lock(m_mutex);
    // The timer ticks from the start: a pause before the next try can come before any pass.
    m_nextTick = std::chrono::steady_clock::now() + kRefreshPeriod;
    for (;;) {
        const auto messageWaiting = [&] { return m_pending && !m_handled; };
        m_changed.wait_until(lock, m_nextTick, messageWaiting);
        // The predicate is checked again because wait_until also returns at the tick. A waiting
        // message is served before the tick.
        if (messageWaiting()) {
            const std::uint32_t message = m_message;
            const std::uint64_t wParam = m_wParam;
            // The lock is dropped while handling, so the handlers' output and controller calls do
            // not hold m_mutex. The worker stays blocked in sendMessage until m_handled is set
            // below.
            lock.unlock();
            // Stays -1 except on the finished message, so other messages are acknowledged and the
            // loop goes on.
            int exitCode = -1;
            if (message == WM_UPDATE_STARTED) {
                onUpdateStarted();
            } else if (message == WM_UPDATE_PLANNING) {
                onPlanning(wParam);
            } else if (message == WM_UPDATE_FINISHED) {
                exitCode = onUpdateFinished(static_cast<std::int32_t>(wParam));
            }
            lock.lock();
            m_handled = true;
            m_changed.notify_all();
            if (exitCode >= 0) {
                lock.unlock();
                // Past its last event the worker only returns; its objects go with this one.
                m_controller->worker().context().workerThread->join();
                return exitCode;
            }
            continue;
        }
        // Ticks advance by whole periods for a steady cadence. If onTimer ran late, e.g. the tick
        // was at 10 s and now is 12.5 s, the next tick is set to 13.5 s instead of firing a burst
        // of missed ticks.
        if (std::chrono::steady_clock::now() >= m_nextTick) {
            lock.unlock();
            onTimer();
            lock.lock();
            m_nextTick += kRefreshPeriod;
            if (m_nextTick < std::chrono::steady_clock::now()) {
                m_nextTick = std::chrono::steady_clock::now() + kRefreshPeriod;
            }
        }
    }
}

// A new pass starts a fresh rate, so a speed from an earlier pass is not mixed in. The tick
// restarts, so the first refresh comes a full period later.
void ConsoleFrontEnd::onUpdateStarted()
{
    m_timerRunning = true;
    m_rate = TransferRate();
    m_nextTick = std::chrono::steady_clock::now() + kRefreshPeriod;
    // A pass that follows planning: its total and its reuse at once, not a second later.
    if (m_controller->reusedBytes() > 0) {
        showProgress();
    }
}

void ConsoleFrontEnd::onPlanning(std::uint64_t files)
{
    // Planning can read gigabytes before the first byte arrives: the line says why it waits.
    m_output.showStatus(PlanningText(files), m_barValue);
}

// Order of what is shown: a retry countdown first, even before any pass; then nothing while no
// pass runs; then planning while files are still being planned; otherwise the download progress.
void ConsoleFrontEnd::onTimer()
{
    RetryReason reason = RetryReason::None;
    std::chrono::milliseconds left{0};
    if (m_controller->getRetry(reason, left)) {
        // Rounds up to whole seconds: 2001 ms shows 3, and 1 ms still shows 1, so 0 appears only
        // when the wait is over.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::milliseconds(999));
        m_output.showStatus(RetryText(reason, seconds.count()), m_barValue);
        return;
    }
    if (!m_timerRunning) {
        return;
    }
    if (const std::uint64_t files = m_controller->planningFiles()) {
        m_output.showStatus(PlanningText(files), m_barValue);
        return;
    }
    showProgress();
}

void ConsoleFrontEnd::showProgress()
{
    std::string text;
    std::int32_t percent = 0;
    std::uint64_t received = 0;
    std::uint64_t expected = 0;
    m_controller->getStatus(text, percent);
    m_controller->getProgress(received, expected);
    m_rate.add(std::chrono::steady_clock::now(), received);
    // Kept in m_barValue, so planning and retry lines drawn later keep the bar where it was.
    m_barValue = BarValue(percent);
    m_output.showStatus(text, m_barValue,
                        m_rate.describe(received, expected) +
                            TransferRate::DescribeReused(m_controller->reusedBytes()));
}

// Failure gives exit code 2 for an unreachable server and 1 otherwise. Success ends a verifying
// run with its summary and no launch. Otherwise the next program is launched, with a fatal alert
// and code 4 when that fails.
int ConsoleFrontEnd::onUpdateFinished(std::int32_t result)
{
    m_timerRunning = false;
    if (result != kResultSuccess) {
        m_output.showStatus(FinishedText(result), m_barValue);
        m_output.finish();
        if (m_steps.verify) {
            m_output.showLine(VerifySummary(m_controller->worker().context().verifyReport));
        }
        const int code = result == kResultServerUnreachable ? kExitServerUnreachable : kExitUpdateFailed;
        // EndProcess does not return; the return below serves hand-overs from tests.
        m_handOver.exit(code);
        return code;
    }
    m_output.showStatus(kTextDone, 100);
    m_output.finish();
    if (m_steps.verify) {
        // A verifying run reports and ends; the player starts the game as usual.
        m_output.showLine(VerifySummary(m_controller->worker().context().verifyReport));
        m_handOver.exit(kExitVerified);
        return kExitVerified;
    }
    const bool started = m_handOver.launch(*m_controller);
    if (!started) {
        ShowErrorAlert(kCaptionFatal, kTextLaunchFailed);
    }
    const int code = started ? kExitHandedOver : kExitHandOverFailed;
    m_handOver.exit(code);
    return code;
}

int RunConsoleLauncher(const SingleInstance& lock, WorkerSteps steps)
{
    // A reader of the output that goes away (| head) must not end the launcher in the middle of
    // an update; the lines are simply lost. Started programs get the default action back.
#ifdef _WIN32
    // Windows has no SIGPIPE: a write to a closed pipe just fails.
    const bool terminal = ::_isatty(::_fileno(stdout)) != 0;
#else
    std::signal(SIGPIPE, SIG_IGN);
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
#endif
    ConsoleOutput output(std::cout, std::cerr, terminal);
    // Set before CheckStartUp, so its refusal boxes also go to standard error. The lambda holds
    // output by reference, so the handler is cleared before output goes out of scope.
    SetAlertHandler(
        [&output](const std::string& caption, const std::string& text) { output.showAlert(caption, text); });
    // Stays 3 when start-up is refused, and the front end is never built.
    int code = kExitRefused;
    if (CheckStartUp(lock) == StartUpResult::Ready) {
        ConsoleFrontEnd frontEnd(output, std::move(steps));
        code = frontEnd.run();
    }
    output.finish();
    SetAlertHandler(nullptr);
    return code;
}
