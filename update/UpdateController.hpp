#pragma once
// UpdateController: stands between the window and the worker. It owns the worker, turns the
// worker's events into the progress display, and forwards the start of each download pass and
// the final result to the window.
//
// onEvent runs on the worker thread, getStatus on the window's thread (its refresh timer). The
// counters they share are atomics and the worker never waits for the window except inside
// ProgressWindow::sendMessage.

#include "net/FileDownloader.hpp"
#include "update/StarterWorker.hpp"
#include "update/ProgressWindow.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class UpdateController : public vodrin::EventSet {
public:
    // dialog is not owned; it receives WM_UPDATE_STARTED, WM_UPDATE_PLANNING and
    // WM_UPDATE_FINISHED. The worker is created here but not started.
    explicit UpdateController(ProgressWindow* dialog, WorkerSteps steps = WorkerSteps::Real());
    ~UpdateController() override;
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    void onEvent(WorkerEvent& event) override;
    // The status line of the current pass, UTF-8 ("正在更新:3.0/50.0MB"), and the received share
    // in percent: 0 when the pass expects no bytes, above 100 when it received more than it
    // expected.
    void getStatus(std::string& text, std::int32_t& percent);

    // The two counters of the current pass, as getStatus reads them.
    void getProgress(std::uint64_t& received, std::uint64_t& expected);
    // True while the worker pauses before its next try: why, and how long the pause still lasts.
    bool getRetry(RetryReason& reason, std::chrono::milliseconds& left);
    // The files being planned for a patch download (0 when no planning is under way), and the
    // bytes the current pass copies from local files instead of fetching them.
    std::uint64_t planningFiles() const;
    std::uint64_t reusedBytes() const;

    StarterWorker& worker();

private:
    struct ProgressState;
    std::unique_ptr<ProgressState> m_state;
};
