// The worker's driver loop on a real worker thread, with the two network steps and the pause
// replaced by scripted ones. Run under ThreadSanitizer by scripts/test (suites named *Driver*).

#include "support/Text.hpp"
#include "tests/common/TestDir.hpp"
#include "tests/update/Recorders.hpp"
#include "update/StarterWorker.hpp"
#include "update/Steps.hpp"
#include "update/UpdateController.hpp"

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace {

// SHA-1 of the three bytes abc that CompletingPass writes; an entry with this digest and size 3
// counts as current, as the first test shows.
const std::string kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // Restarts one character past each match, so overlapping occurrences are each counted.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

using DownloadPass = std::function<bool(UpdateContext&, vodrin::FileDownloadListener&)>;

// One file block for a launcher_info.cfg file_list: name, a path under files/, digest and size,
// indented to sit inside the list.
std::string FileEntry(const std::string& name, const std::string& sha1, const std::string& size)
{
    return "        file\n"
           "        {\n"
           "            name " + name + "\n"
           "            path files/" + name + "\n"
           "            sha1 " + sha1 + "\n"
           "            size " + size + "\n"
           "        }\n";
}

// A launcher_info.cfg whose group lives in "game".
std::string LauncherInfo(const std::string& entries)
{
    // The group's save_dir is game, so entries are compared under game/, and the log names them as
    // game/a.txt.
    return "updater_name updater/Updater.exe\n"
           "gameclient_path client/Game.exe\n"
           "updater\n"
           "{\n"
           "    host_list\n"
           "    {\n"
           "        host 127.0.0.1\n"
           "    }\n"
           "    save_dir game\n"
           "    file_list\n"
           "    {\n" + entries +
           "    }\n"
           "}\n";
}

// Reports `count` received bytes and fails, as a pass cut off by the network would.
DownloadPass FailingPass(std::uint64_t count)
{
    // Reports the bytes before failing, so the counters show partial progress that the next pass
    // must start over from.
    return [count](UpdateContext&, vodrin::FileDownloadListener& listener) {
        listener.onDataReceived(count);
        return false;
    };
}

// Puts "abc" in place of every pending file, reports its bytes and clears the entry.
DownloadPass CompletingPass()
{
    return [](UpdateContext& context, vodrin::FileDownloadListener& listener) {
        // erase returns the next iterator, so the loop advances without skipping; the pass
        // succeeds because the map ends empty.
        for (auto it = context.pendingUpdates.begin(); it != context.pendingUpdates.end();) {
            // Writes where the comparison expects the file, creating any missing directories
            // first.
            const fs::path place = LocalPlace(*it->second->group, *it->second->file);
            fs::create_directories(place.parent_path());
            std::ofstream(place.string(), std::ios::binary) << "abc";
            listener.onDataReceived(3);
            it = context.pendingUpdates.erase(it);
        }
        return context.pendingUpdates.empty();
    };
}

// The lambdas that Steps returns run on the worker thread and write these members; the tests read
// them only after RunToEnd has joined that thread.
class WorkerDriver : public TestDir {
protected:
    // Results of the version-server step, one per call; it succeeds once they are used up.
    std::vector<bool> m_syncResults;
    std::size_t m_syncCalls = 0;
    // One behaviour per download pass.
    std::vector<DownloadPass> m_passes;
    std::size_t m_downloadCalls = 0;
    std::vector<std::chrono::milliseconds> m_pauses;
    // A loop that does not end by itself is stopped by interrupting it at this pause.
    std::size_t m_pauseLimit = 50;
    RecordingSink m_sink;

    // The version-server step takes the next scripted result, the download step runs the next
    // scripted pass, and the pause only records its length.
    WorkerSteps Steps()
    {
        WorkerSteps steps;
        steps.syncVersionServerFiles = [this](UpdateContext&) {
            const std::size_t call = m_syncCalls++;
            // Calls past the scripted results succeed, so an empty m_syncResults means the server
            // always answers; the cast turns vector<bool>'s proxy into a plain bool.
            return call < m_syncResults.size() ? static_cast<bool>(m_syncResults[call]) : true;
        };
        steps.downloadAndApply = [this](UpdateContext& context, vodrin::FileDownloadListener& listener) {
            const std::size_t call = m_downloadCalls++;
            // An unscripted pass fails the test and ends the thread by interruption, which the
            // driver treats as a silent stop, instead of looping on.
            if (call >= m_passes.size()) {
                ADD_FAILURE() << "unexpected download pass " << call + 1;
                throw boost::thread_interrupted();
            }
            return m_passes[call](context, listener);
        };
        steps.pause = [this](std::chrono::milliseconds duration) {
            m_pauses.push_back(duration);
            // The pause that reaches the limit is still recorded, then interrupts; with a limit of
            // 8, the eighth pause is the last one seen.
            if (m_pauses.size() >= m_pauseLimit) {
                throw boost::thread_interrupted();
            }
        };
        return steps;
    }

    // Starts the worker's thread and waits until it has ended. Joining also makes everything
    // the thread wrote visible here.
    static void RunToEnd(StarterWorker& worker)
    {
        worker.start();
        boost::thread& thread = *worker.context().workerThread;
        // A minute bounds a hung loop; on timeout the thread is interrupted and joined, so the
        // fixture never outlives it.
        if (!thread.try_join_for(boost::chrono::seconds(60))) {
            ADD_FAILURE() << "the worker thread did not end";
            thread.interrupt();
            thread.join();
        }
    }

    // Turns whole seconds into the milliseconds the pause step receives, so pause lists can be
    // compared directly.
    static std::vector<std::chrono::milliseconds> Seconds(std::initializer_list<int> values)
    {
        std::vector<std::chrono::milliseconds> result;
        for (int value : values) {
            result.push_back(std::chrono::seconds(value));
        }
        return result;
    }
};

TEST_F(WorkerDriver, EverythingCurrentFinishesWithoutADownloadPass)
{
    // The file on disk matches the entry's digest and size, so the comparison finds nothing
    // pending.
    WriteFile("updater/launcher_info.cfg", LauncherInfo(FileEntry("a.txt", kAbcSha1, "3")));
    WriteFile("game/a.txt", "abc");
    StarterWorker worker(&m_sink, Steps());

    RunToEnd(worker);

    // Only the finish event with result 0 arrives: no pass start, since there was nothing to
    // download.
    EXPECT_EQ(m_sink.events(), std::vector<SeenEvent>{FinishedWith(0)});
    EXPECT_EQ(m_downloadCalls, 0u);
    EXPECT_TRUE(m_pauses.empty());
    // Joined by the path type: "\" on Windows.
    EXPECT_EQ(fs::path(worker.context().updaterProgram).generic_string(), "updater/Updater.exe");
    EXPECT_EQ(worker.context().gameClientPath, "client/Game.exe");
}

TEST_F(WorkerDriver, FailedDownloadPassIsFollowedByAFreshPass)
{
    WriteFile("updater/launcher_info.cfg",
              LauncherInfo(FileEntry("a.txt", kAbcSha1, "3") + FileEntry("b.txt", kAbcSha1, "3")));
    // Two 3-byte files give a total of 6. The first pass reports 2 and fails; the driver pauses 1
    // second, compares again and finds both still missing. The second pass therefore starts at 0
    // of 6 and brings 3 + 3.
    m_passes = {FailingPass(2), CompletingPass()};
    StarterWorker worker(&m_sink, Steps());

    RunToEnd(worker);

    // The second pass starts from 0 received bytes again, and its total is what the second
    // comparison found.
    const std::vector<SeenEvent> expected{Started(0, 6), Received(2), Started(0, 6), Received(3),
                                          Received(3), FinishedWith(0)};
    EXPECT_EQ(m_sink.events(), expected);
    EXPECT_EQ(m_pauses, Seconds({1}));
    // doneBytes counts only the last pass: 6, not 2 + 6.
    EXPECT_EQ(worker.context().doneBytes, 6u);
    const std::string log = ReadLogUtf8();
    EXPECT_NE(log.find("更新文件未能全部下载，1秒后重试\n"), std::string::npos) << log;
    // The line is logged once per comparison, so two comparisons give two lines.
    EXPECT_EQ(CountOf(log, "game/a.txt 不存在，加入更新列表\n"), 2u) << log;
}

TEST_F(WorkerDriver, VersionServerThatNeverAnswersIsRetriedWithGrowingPauses)
{
    WriteFile("updater/launcher_info.cfg", LauncherInfo(FileEntry("a.txt", kAbcSha1, "3")));
    // Far more failures than the run can reach, so every sync call fails.
    m_syncResults.assign(100, false);
    m_pauseLimit = 8; // the eighth pause interrupts the thread
    StarterWorker worker(&m_sink, Steps());

    RunToEnd(worker);

    // Pauses double from 1 second and stop growing at 30: 1, 2, 4, 8, 16, then 30 where 32 would
    // come.
    EXPECT_EQ(m_pauses, Seconds({1, 2, 4, 8, 16, 30, 30, 30}));
    // Each failed sync is followed by one pause, so eight pauses mean eight calls.
    EXPECT_EQ(m_syncCalls, 8u);
    // Never got as far as the manifest, and an interruption ends the thread without an event.
    EXPECT_TRUE(m_sink.events().empty());
    EXPECT_EQ(m_downloadCalls, 0u);
    EXPECT_EQ(ReadLogUtf8(), "版本服务器同步失败，1秒后重试\n"
                             "版本服务器同步失败，2秒后重试\n"
                             "版本服务器同步失败，4秒后重试\n"
                             "版本服务器同步失败，8秒后重试\n"
                             "版本服务器同步失败，16秒后重试\n"
                             "版本服务器同步失败，30秒后重试\n"
                             "版本服务器同步失败，30秒后重试\n"
                             "版本服务器同步失败，30秒后重试\n");
}

TEST_F(WorkerDriver, PausesStartOverOnceTheVersionServerAnswered)
{
    WriteFile("updater/launcher_info.cfg", LauncherInfo(FileEntry("a.txt", kAbcSha1, "3")));
    // Two sync failures, then success; three failed passes, then a complete one.
    m_syncResults = {false, false, true};
    m_passes = {FailingPass(1), FailingPass(1), FailingPass(1), CompletingPass()};
    StarterWorker worker(&m_sink, Steps());

    RunToEnd(worker);

    // The pauses 1 and 2 come from the sync failures; the download failures start again at 1, 2,
    // 4, so an answer from the server resets the growth.
    EXPECT_EQ(m_pauses, Seconds({1, 2, 1, 2, 4}));
    EXPECT_EQ(m_sink.events().back(), FinishedWith(0));
}

TEST_F(WorkerDriver, MissingLauncherInfoEndsWithResultOne)
{
    StarterWorker worker(&m_sink, Steps());

    RunToEnd(worker);

    // With no launcher_info.cfg anywhere, the run ends at once with result 1, before any pass.
    EXPECT_EQ(m_sink.events(), std::vector<SeenEvent>{FinishedWith(1)});
    EXPECT_EQ(m_downloadCalls, 0u);
}

TEST_F(WorkerDriver, MissingUpdaterSectionIsLoggedThenReportedAsFailure)
{
    WriteFile("updater/launcher_info.cfg", "updater_name updater/Updater.exe\n");
    std::string logAtFinish;
    // Captures the log the moment the finish event arrives, which shows the reason was written
    // before the failure was reported.
    m_sink.onFinished = [&] { logAtFinish = ReadLogUtf8(); };
    StarterWorker worker(&m_sink, Steps());

    RunToEnd(worker);

    EXPECT_EQ(m_sink.events(), std::vector<SeenEvent>{FinishedWith(1)});
    EXPECT_EQ(logAtFinish, "No such node (updater)\n");
}

TEST_F(WorkerDriver, ExceptionFromADownloadPassIsLoggedThenReportedAsFailure)
{
    WriteFile("updater/launcher_info.cfg", LauncherInfo(FileEntry("a.txt", kAbcSha1, "3")));
    // Throws before reporting any bytes, so the only events are the pass start and the failure.
    m_passes = {[](UpdateContext&, vodrin::FileDownloadListener&) -> bool {
        throw std::runtime_error("disk on fire");
    }};
    StarterWorker worker(&m_sink, Steps());

    RunToEnd(worker);

    const std::vector<SeenEvent> expected{Started(0, 3), FinishedWith(1)};
    EXPECT_EQ(m_sink.events(), expected);
    const std::string log = ReadLogUtf8();
    // The exception's message is logged on a line of its own.
    EXPECT_NE(log.find("\ndisk on fire\n"), std::string::npos) << log;
}

TEST_F(WorkerDriver, LauncherInfoIsTakenFromTheUpdaterDirectoryFirst)
{
    struct Case {
        const char* name;
        bool updaterCopyIsDirectory;
        std::uint64_t expectedTotal;
    };
    // The totals tell which copy was read: 111 comes from updater/launcher_info.cfg, 222 from the
    // current directory's copy.
    const Case cases[] = {
        {"both are files: the updater directory's", false, 111},
        {"updater/launcher_info.cfg is a directory: the current directory's", true, 222},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with a clean updater directory; a directory under the file's name makes
        // the first copy unreadable as a file.
        fs::remove_all("updater");
        if (c.updaterCopyIsDirectory) {
            fs::create_directories("updater/launcher_info.cfg");
        } else {
            WriteFile("updater/launcher_info.cfg", LauncherInfo(FileEntry("u.bin", kAbcSha1, "111")));
        }
        WriteFile("launcher_info.cfg", LauncherInfo(FileEntry("c.bin", kAbcSha1, "222")));
        m_passes = {CompletingPass()};
        // The pass counter is reset in each row because the fixture is shared across rows; a fresh
        // sink keeps each row's events apart.
        m_downloadCalls = 0;
        RecordingSink sink;
        StarterWorker worker(&sink, Steps());

        RunToEnd(worker);

        const std::vector<SeenEvent> expected{Started(0, c.expectedTotal), Received(3), FinishedWith(0)};
        EXPECT_EQ(sink.events(), expected);
    }
}

TEST_F(WorkerDriver, InterruptionWhileDownloadingEndsSilently)
{
    WriteFile("updater/launcher_info.cfg", LauncherInfo(FileEntry("a.txt", kAbcSha1, "3")));
    // Interrupting in the middle of a pass ends the thread with no finish event and no retry
    // pause.
    m_passes = {[](UpdateContext&, vodrin::FileDownloadListener& listener) -> bool {
        listener.onDataReceived(1);
        throw boost::thread_interrupted();
    }};
    StarterWorker worker(&m_sink, Steps());

    RunToEnd(worker);

    const std::vector<SeenEvent> expected{Started(0, 3), Received(1)};
    EXPECT_EQ(m_sink.events(), expected);
    EXPECT_EQ(ReadLogUtf8().find("1秒后重试"), std::string::npos);
}

// The window's timer reads the status while the worker counts bytes: the two threads share the
// controller's counters, which the sanitizer run checks.
class ControllerDriver : public WorkerDriver {};

TEST_F(ControllerDriver, StatusIsReadWhileTheWorkerCounts)
{
    // 200 pieces of 10 bytes make up the listed 2000.
    constexpr int kPieces = 200;
    WriteFile("updater/launcher_info.cfg", LauncherInfo(FileEntry("a.bin", kAbcSha1, "2000")));
    std::atomic<int> polls{0};
    m_passes = {[&polls](UpdateContext& context, vodrin::FileDownloadListener& listener) {
        for (int piece = 0; piece < kPieces; ++piece) {
            listener.onDataReceived(10);
            // Let the window read at least once per piece, within reason.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            // Waits until the window side has polled more times than this piece's index, at most 5
            // seconds, so status reads interleave with the counting.
            while (polls.load() <= piece && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        }
        context.pendingUpdates.clear();
        return true;
    }};
    RecordingWindow window;
    UpdateController controller(&window, Steps());

    controller.worker().start();
    std::string text;
    std::int32_t percent = 0;
    std::int32_t lastPercent = 0;
    // Polls until the finish message is recorded; while the pass runs, the percent may never fall
    // and never exceed 100.
    while (!window.finished()) {
        controller.getStatus(text, percent);
        EXPECT_GE(percent, lastPercent);
        EXPECT_LE(percent, 100);
        EXPECT_EQ(text.rfind("正在更新:", 0), 0u) << text;
        lastPercent = percent;
        polls.fetch_add(1);
    }
    // Joins before reading the final status, so the worker's last writes are visible.
    controller.worker().context().workerThread->join();

    const std::vector<SeenMessage> expected{{WM_UPDATE_STARTED, 0, 0}, {WM_UPDATE_FINISHED, 0, 0}};
    EXPECT_EQ(window.messages(), expected);
    controller.getStatus(text, percent);
    // 2000 bytes exceed 1024, so the unit is KB: 2000 / 1024 is 1.95, truncated to 1 for both
    // received and total.
    EXPECT_EQ(text, "正在更新:1/1KB");
    EXPECT_EQ(percent, 100);
}

TEST_F(ControllerDriver, FailureReachesTheWindowAsResultOne)
{
    WriteFile("updater/launcher_info.cfg", "updater_name updater/Updater.exe\n");
    RecordingWindow window;
    UpdateController controller(&window, Steps());

    controller.worker().start();
    controller.worker().context().workerThread->join();

    // A missing updater section posts only the finish message with result 1, never a start.
    EXPECT_EQ(window.messages(), (std::vector<SeenMessage>{{WM_UPDATE_FINISHED, 1, 0}}));
}

} // namespace
