#pragma once
// StarterWorker: runs one whole update on a thread of its own and reports it as WorkerEvents.
//
// The driver loop (run) synchronises with the version server until that succeeds, trims the
// log directory, reads "launcher_info.cfg", and then compares and downloads until a download
// pass leaves nothing pending. Failed passes are retried after a pause that starts at one
// second and doubles up to thirty. It ends with exactly one Finished event (result 0 or 1),
// also when a step throws; only an interruption of the thread ends it without one.
//
// The worker is also the listener of every downloader, so stored bytes reach the event sink.
// The object owns its UpdateContext. Destroying it does not stop the thread: the owner keeps
// it alive as long as the thread may run.

#include "net/FileDownloader.hpp"
#include "support/Process.hpp"
#include "update/UpdateContext.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The two network steps and the pause between failed passes; tests put their own in.
struct WorkerSteps {
    std::function<bool(UpdateContext&)> syncVersionServerFiles;
    std::function<bool(UpdateContext&, vodrin::FileDownloadListener&)> downloadAndApply;
    // The real one is an interruption point of the worker thread.
    std::function<void(std::chrono::milliseconds)> pause;
    // A verifying run (--verify): every file is hashed again whatever the digest cache holds,
    // and once all are current every package is compared with the files it unpacked and
    // unpacked again where one is missing or differs. The summary is logged and kept in the
    // context's verifyReport.
    bool verify = false;
    // Taken into the worker's UpdateContext for the download step.
    TransferOptions transfers;
    // Taken into the worker's UpdateContext: where the new launcher goes and is installed from.
    // Empty: the current directory.
    boost::filesystem::path launcherDir;

    // SyncVersionServerFiles, DownloadAndApply and an interruptible sleep, for the program's
    // own directory.
    static WorkerSteps Real(const TransferOptions& transfers = TransferOptions());
};

// The pause before the next try after a failed pass: 1 s, doubled each time, at most 30 s.
class RetryDelay {
public:
    static constexpr std::chrono::milliseconds kFirst{1000};
    static constexpr std::chrono::milliseconds kLongest{30000};

    // The pause to make now; the following call returns the doubled one.
    std::chrono::milliseconds next();
    void reset() { m_next = kFirst; }

private:
    std::chrono::milliseconds m_next = kFirst;
};

class StarterWorker : public vodrin::FileDownloadListener {
public:
    // Creates "Log" and "updater" in the current directory (failures ignored). sink is not
    // owned and receives every event on the worker thread.
    explicit StarterWorker(vodrin::EventSet* sink, WorkerSteps steps = WorkerSteps::Real());
    ~StarterWorker() override;
    StarterWorker(const StarterWorker&) = delete;
    StarterWorker& operator=(const StarterWorker&) = delete;

    // Starts the worker thread running run(); kept in context().workerThread. Call once.
    void start();
    // The thread body: the driver loop, then one Finished event.
    void run();
    // Starts the next program once the run has finished with result 0. True when it started.
    bool launch();

    // Adds to doneBytes and hands a BytesReceived event to the sink; returns once handled.
    void onDataReceived(std::uint64_t count) override;
    void onMessage(const std::string& text) override;
    // Logs "下载完成", second, first.
    virtual void onDownloadDone(const std::string& first, const std::string& second);

    UpdateContext& context();

private:
    // The loop itself; returns the result code of the Finished event.
    std::int32_t driveUpdate();
    // Compares and downloads until a pass leaves nothing pending.
    std::int32_t bringFilesUpToDate(RetryDelay& delay);
    void sendEvent(std::int32_t kind, EventValue first, EventValue second);
    void waitBeforeRetry(RetryDelay& delay, RetryReason reason, const std::string& before,
                         const std::string& after);

    std::unique_ptr<UpdateContext> m_context;
    WorkerSteps m_steps;
};
