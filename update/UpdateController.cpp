#include "update/UpdateController.hpp"

#include <boost/variant/get.hpp>

#include <algorithm>
#include <atomic>
#include <iomanip>
#include <locale>
#include <sstream>
#include <thread>

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1048576;

const char* const kStatusPrefix = "正在更新:";

enum SizeUnit { kBytes = 0, kKibibytes = 1, kMebibytes = 2 };

// The unit follows from the expected total alone, so the display needs no state of its own
// beyond the two counters.
SizeUnit UnitFor(std::uint64_t expected)
{
    if (expected > kMiB) {
        return kMebibytes;
    }
    if (expected > kKiB) {
        return kKibibytes;
    }
    return kBytes;
}

void WriteAmount(std::ostream& out, std::uint64_t bytes, SizeUnit unit)
{
    switch (unit) {
    case kMebibytes:
        out << static_cast<float>(bytes) / static_cast<float>(kMiB);
        break;
    case kKibibytes:
        out << bytes / kKiB;
        break;
    case kBytes:
        out << bytes;
        break;
    }
}

// "/", the expected total and its unit; just "/" for a pass that expects nothing.
void WriteSuffix(std::ostream& out, std::uint64_t expected)
{
    out << '/';
    if (expected == 0) {
        return;
    }
    const SizeUnit unit = UnitFor(expected);
    WriteAmount(out, expected, unit);
    if (unit == kMebibytes) {
        out << "MB";
    } else if (unit == kKibibytes) {
        out << "KB";
    }
}

} // namespace

struct UpdateController::ProgressState {
    ProgressState(std::unique_ptr<StarterWorker> ownedWorker, ProgressWindow* window)
        : worker(std::move(ownedWorker)), dialog(window)
    {
    }

    std::unique_ptr<StarterWorker> worker;
    ProgressWindow* dialog; // not owned
    std::atomic<std::uint64_t> receivedBytes{0};
    std::atomic<std::uint64_t> expectedBytes{0};
    // Odd while a DownloadStarted is storing the two counters of the new pass, so that the
    // window never pairs the received count of one pass with the total of another.
    std::atomic<std::uint32_t> passUpdates{0};
    std::atomic<std::uint64_t> planningFiles{0};
    std::atomic<std::uint64_t> reusedBytes{0};
    // Worker thread only: the reuse just planned belongs to the DownloadStarted that follows it;
    // any other DownloadStarted opens a pass that reuses nothing (yet).
    bool reuseJustPlanned = false;
};

UpdateController::UpdateController(ProgressWindow* dialog, WorkerSteps steps)
{
    auto worker = std::make_unique<StarterWorker>(this, std::move(steps));
    m_state = std::make_unique<ProgressState>(std::move(worker), dialog);
}

// Deletes the worker, which leaves a running worker thread detached.
UpdateController::~UpdateController() = default;

void UpdateController::onEvent(WorkerEvent& event)
{
    ProgressState& state = *m_state;
    switch (event.kind) {
    case DownloadStarted:
        state.planningFiles.store(0);
        if (!state.reuseJustPlanned) {
            state.reusedBytes.store(0);
        }
        state.reuseJustPlanned = false;
        state.passUpdates.fetch_add(1);
        state.receivedBytes.store(boost::get<std::uint64_t>(event.first));
        state.expectedBytes.store(boost::get<std::uint64_t>(event.second));
        state.passUpdates.fetch_add(1);
        if (state.dialog != nullptr) {
            state.dialog->sendMessage(WM_UPDATE_STARTED, 0, 0);
        }
        break;
    case BytesReceived:
        state.receivedBytes.fetch_add(boost::get<std::uint64_t>(event.first));
        break;
    case DeltaPlanning: {
        const std::uint64_t files = boost::get<std::uint64_t>(event.first);
        state.reusedBytes.store(0);
        state.planningFiles.store(files);
        if (state.dialog != nullptr) {
            state.dialog->sendMessage(WM_UPDATE_PLANNING, files, 0);
        }
        break;
    }
    case DeltaPlanned:
        state.reusedBytes.store(boost::get<std::uint64_t>(event.first));
        state.reuseJustPlanned = true;
        state.planningFiles.store(0);
        break;
    case Finished: {
        const std::int32_t result = boost::get<std::int32_t>(event.first);
        if (state.dialog != nullptr) {
            state.dialog->sendMessage(WM_UPDATE_FINISHED, static_cast<std::uint64_t>(result), 0);
        }
        break;
    }
    default:
        break;
    }
}

void UpdateController::getStatus(std::string& text, std::int32_t& percent)
{
    std::uint64_t received = 0;
    std::uint64_t expected = 0;
    getProgress(received, expected);

    std::ostringstream line;
    // The process-wide locale may be the user's for a moment (while the worker reads the
    // version server's lists); the status line always uses "." and no digit grouping.
    line.imbue(std::locale::classic());
    line << std::fixed << std::setprecision(1) << kStatusPrefix;
    WriteAmount(line, received, UnitFor(expected));
    WriteSuffix(line, expected);
    text = line.str();
    percent = expected == 0 ? 0 : static_cast<std::int32_t>(received * 100 / expected);
}

void UpdateController::getProgress(std::uint64_t& received, std::uint64_t& expected)
{
    const ProgressState& state = *m_state;
    // The worker never waits for this loop; it gives up after a few tries and shows what it
    // read, which is at worst one refresh off.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint32_t before = state.passUpdates.load();
        expected = state.expectedBytes.load();
        received = state.receivedBytes.load();
        if (before % 2 == 0 && state.passUpdates.load() == before) {
            break;
        }
        std::this_thread::yield();
    }
}

bool UpdateController::getRetry(RetryReason& reason, std::chrono::milliseconds& left)
{
    const UpdateContext& context = m_state->worker->context();
    reason = context.retryReason.load();
    if (reason == RetryReason::None) {
        return false;
    }
    const std::chrono::steady_clock::time_point endsAt{std::chrono::nanoseconds(context.retryEndsAt.load())};
    left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      endsAt - std::chrono::steady_clock::now()));
    return true;
}

std::uint64_t UpdateController::planningFiles() const
{
    return m_state->planningFiles.load();
}

std::uint64_t UpdateController::reusedBytes() const
{
    return m_state->reusedBytes.load();
}

StarterWorker& UpdateController::worker()
{
    return *m_state->worker;
}
