/*
 * Runs one update on the worker thread and reports it through the sink. driveUpdate repeats
 * syncVersionServerFiles with growing pauses until it succeeds, reads the launcher info and hands
 * over to bringFilesUpToDate, which repeats CompareFiles and downloadAndApply until nothing is
 * pending. All steps share the owned UpdateContext: the constructor fills it from WorkerSteps,
 * download callbacks add to doneBytes, and waitBeforeRetry stores retryEndsAt and retryReason
 * there while it pauses. One RetryDelay serves both loops and is reset after a successful sync.
 */
#include "update/StarterWorker.hpp"

#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/LocalDigests.hpp"
#include "support/Log.hpp"
#include "support/LogRetention.hpp"
#include "support/Process.hpp"
#include "support/Text.hpp"
#include "update/ConfigFiles.hpp"
#include "update/Launch.hpp"
#include "update/Steps.hpp"

#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>


#include <algorithm>
#include <exception>

namespace fs = boost::filesystem;

namespace {

const GbkText kDownloadDone{"下载完成"};
// "<before><seconds><after>", one line per pause.
const GbkText kSyncRetryBefore{"版本服务器同步失败，"};
const GbkText kDownloadRetryBefore{"更新文件未能全部下载，"};
const GbkText kRetryAfter{"秒后重试"};

constexpr std::int32_t kResultSuccess = 0;
constexpr std::int32_t kResultFailure = 1;

void InterruptibleSleep(std::chrono::milliseconds duration)
{
    // boost's sleep_for is an interruption point, so interrupting the thread ends the pause with
    // thread_interrupted, which run catches.
    boost::this_thread::sleep_for(boost::chrono::milliseconds(duration.count()));
}

// "updater/launcher_info.cfg" when that is a file, else the bare name in the current directory.
fs::path ChooseLauncherInfoPath()
{
    const fs::path inUpdaterDir = kUpdaterDir / kLauncherInfoFileName;
    if (FileManager::GetInstance().IsFile(inUpdaterDir)) {
        return inUpdaterDir;
    }
    return fs::path(kLauncherInfoFileName);
}

} // namespace

WorkerSteps WorkerSteps::Real(const TransferOptions& transfers)
{
    WorkerSteps steps;
    steps.transfers = transfers;
    steps.syncVersionServerFiles = SyncVersionServerFiles;
    steps.downloadAndApply = DownloadAndApply;
    steps.pause = InterruptibleSleep;
    steps.launcherDir = LauncherDirectory();
    return steps;
}

std::chrono::milliseconds RetryDelay::next()
{
    const std::chrono::milliseconds now = m_next;
    // From 1000 ms the pauses run 1000, 2000, 4000, 8000, 16000, then 30000 on every later call.
    m_next = std::min(m_next * 2, kLongest);
    return now;
}

StarterWorker::StarterWorker(vodrin::EventSet* sink, WorkerSteps steps)
    : m_context(std::make_unique<UpdateContext>()), m_steps(std::move(steps))
{
    m_context->eventSink = sink;
    m_context->transfers = m_steps.transfers;
    m_context->launcherDir = m_steps.launcherDir;
    m_context->is64BitSystem = SystemIs64Bit();
    m_context->updaterProgram = kDefaultUpdaterProgram;
    FileManager& files = FileManager::GetInstance();
    files.CreateDir(kLogDirectory);
    files.CreateDir(kUpdaterDir);
}

// The thread object goes with the context and so detaches; the thread is never stopped here.
StarterWorker::~StarterWorker() = default;

void StarterWorker::start()
{
    // The lambda holds this, so the worker must outlive the thread.
    m_context->workerThread = std::make_shared<boost::thread>([this] { run(); });
}

void StarterWorker::run()
{
    // Failure by default, so a step that throws still ends with a Finished event carrying 1.
    std::int32_t result = kResultFailure;
    try {
        result = driveUpdate();
    } catch (const boost::thread_interrupted&) {
        return;
    } catch (const std::exception& error) {
        // Report the failure rather than leave the window on its last text for good.
        LogLine(error.what());
    }
    // Kept in a try of its own so an exception from the sink's onEvent does not leave the thread
    // body.
    try {
        sendEvent(Finished, result, std::uint64_t{0});
    } catch (const boost::thread_interrupted&) {
    } catch (const std::exception& error) {
        LogLine(error.what());
    }
}

std::int32_t StarterWorker::driveUpdate()
{
    UpdateContext& context = *m_context;
    context.verifyAll = m_steps.verify;
    if (m_steps.verify) {
        // Every step that hashes local files reads them again, the version server's among them.
        if (!context.localDigests) {
            context.localDigests = std::make_shared<LocalDigests>();
        }
        context.localDigests->distrust();
    }
    RetryDelay delay;
    for (;;) {
        // A failed sync is retried without end; only an interruption of the pause ends this loop.
        if (!m_steps.syncVersionServerFiles(context)) {
            waitBeforeRetry(delay, RetryReason::VersionServer, kSyncRetryBefore, kRetryAfter);
            continue;
        }
        // Reset so the first failed download pass pauses 1 s again, whatever the sync cost.
        delay.reset();
        PruneLogFiles();
        // Unreadable launcher info is final: no retry, result 1.
        if (!ReadLauncherInfo(ChooseLauncherInfoPath(), context)) {
            return kResultFailure;
        }
        const std::int32_t result = bringFilesUpToDate(delay);
        if (!m_steps.verify) {
            return result;
        }
        VerifyReport& report = context.verifyReport;
        // Packages are checked only after the files came up to date; the summary is logged either
        // way.
        const bool packagesRight = result == kResultSuccess && VerifyPackages(context);
        LogLine(Utf8ToNarrow(VerifySummary(report)));
        return packagesRight ? kResultSuccess : kResultFailure;
    }
}

std::int32_t StarterWorker::bringFilesUpToDate(RetryDelay& delay)
{
    UpdateContext& context = *m_context;
    std::int32_t failure = kResultSuccess;
    bool first = true;
    for (;;) {
        CompareFiles(context);
        if (first) {
            // Counted at the first comparison only, so the report gives the state before any
            // download.
            context.verifyReport.filesChecked = context.fileGroup->files.size();
            context.verifyReport.filesOutOfDate = context.pendingUpdates.size();
            first = false;
        }
        if (context.pendingUpdates.empty()) {
            return failure;
        }
        // What earlier attempts left is continued, not fetched: the pass expects the rest.
        context.totalBytes -= std::min<std::uint64_t>(ResumableBytes(context), context.totalBytes.load());
        sendEvent(DownloadStarted, context.doneBytes.load(), context.totalBytes.load());
        if (m_steps.downloadAndApply(context, *this)) {
            // A successful pass returns at once, without a further comparison.
            return kResultSuccess;
        }
        // Once a pass fails, the result stays 1 even when a later comparison finds nothing
        // pending.
        failure = kResultFailure;
        waitBeforeRetry(delay, RetryReason::Downloads, kDownloadRetryBefore, kRetryAfter);
    }
}

void StarterWorker::waitBeforeRetry(RetryDelay& delay, RetryReason reason, const std::string& before,
                                    const std::string& after)
{
    const std::chrono::milliseconds pause = delay.next();
    // The logged seconds are truncated: 30000 ms prints 30.
    LogLine(before + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) + after);
    UpdateContext& context = *m_context;
    const auto endsAt = std::chrono::steady_clock::now() + pause;
    // Stored as nanoseconds of steady_clock, so readers must compare it with steady_clock::now.
    context.retryEndsAt.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(endsAt.time_since_epoch()).count());
    context.retryReason.store(reason);
    // Cleared however the pause ends, an interruption included.
    struct ClearRetry {
        UpdateContext& context;
        ~ClearRetry() { context.retryReason.store(RetryReason::None); }
    } clear{context};
    m_steps.pause(pause);
}

void StarterWorker::sendEvent(std::int32_t kind, EventValue first, EventValue second)
{
    // Without a sink events are dropped, yet the run goes on.
    if (m_context->eventSink == nullptr) {
        return;
    }
    WorkerEvent event;
    event.kind = kind;
    event.first = first;
    event.second = second;
    m_context->eventSink->onEvent(event);
}

bool StarterWorker::launch()
{
    return LaunchNextProgram(*m_context);
}

void StarterWorker::onDataReceived(std::uint64_t count)
{
    // doneBytes grows before the event, so a sink reading the context already sees this chunk.
    m_context->doneBytes += count;
    sendEvent(BytesReceived, count, std::uint64_t{0});
}

void StarterWorker::onMessage(const std::string& text)
{
    LogLine(text);
}

void StarterWorker::onDownloadDone(const std::string& first, const std::string& second)
{
    LogLine(kDownloadDone, second, first);
}

UpdateContext& StarterWorker::context()
{
    return *m_context;
}
