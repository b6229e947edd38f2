// The player closes the window while the worker is inside a download: the windowed program's own
// path after the modal loop (RunLauncherWindow) with the real steps, against the real version
// server and a download host that trickles the body. The process must end while everything the
// worker uses is still there; under AddressSanitizer any use of a freed object ends the test.

#include "app/qt/ErrorBoxes.hpp"
#include "app/qt/LauncherApp.hpp"
#include "app/qt/LauncherDlg.hpp"
#include "app/Texts.hpp"
#include "tests/app/AppTestSupport.hpp"
#include "tests/common/ScriptedHttpServer.hpp"
#include "tests/common/TestDir.hpp"
#include "tests/common/VersionServer.hpp"
#include "update/UpdateController.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kFileSize = 1048576;
constexpr std::size_t kChunk = 1024;

// The head and a first chunk at once, then a chunk every 200 ms: about a minute of download,
// never silent long enough for the idle limit.
std::vector<ScriptStep> TrickleScript()
{
    std::vector<ScriptStep> script = {ScriptStep::Send(
        HttpHead("HTTP/1.1 206 Partial Content", {"Content-Range: bytes 0-" + std::to_string(kFileSize - 1) +
                                                  "/" + std::to_string(kFileSize)}) +
        std::string(kChunk, 'x'))};
    for (int i = 0; i < 300; ++i) {
        script.push_back(ScriptStep::Pause(200ms));
        script.push_back(ScriptStep::Send(std::string(kChunk, 'x')));
    }
    return script;
}

// What the exit hook saw when the program would have ended.
struct ExitSeen {
    int calls = 0;
    int code = -1;
    bool workerRunning = false;
    int connections = 0;
    std::uint64_t stored = 0; // bytes of the file on disk
};

// The size of the file being downloaded, as far as it has been stored.
std::uint64_t StoredBytes()
{
    boost::system::error_code error;
    const std::uint64_t size = fs::file_size("data/big.bin.tmp", error);
    return error ? 0 : size;
}

class CloseMidDownloadTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        const fs::path published = m_dir / "published";
        fs::create_directories(published);
        WriteFile(published / "files.cfg", "launcher_info.cfg updater\n");
        WriteFile(published / "launcher_info.cfg",
                  "updater_name \"updater/Updater.exe\"\n"
                  "gameclient_path \"client/game.exe\"\n"
                  "updater\n{\n"
                  "    host_list\n    {\n        host \"" +
                      m_host.hostPort() +
                      "\"\n    }\n"
                      "    save_dir \"\"\n"
                      "    file_list\n    {\n        file\n        {\n"
                      "            name \"data/big.bin\"\n            path \"big.bin\"\n"
                      "            sha1 \"0000000000000000000000000000000000000000\"\n"
                      "            size " +
                      std::to_string(kFileSize) + "\n        }\n    }\n}\n");
        m_versionServer = std::make_unique<VersionServer>(published);
        WriteFile("test.cfg", "starter_cfg_host \"" + m_versionServer->hostPort() + "\"\n");
    }

    void TearDown() override
    {
        // The window is the program's to keep; here it goes once its worker has been stopped.
        if (m_workerThread) {
            m_workerThread->interrupt();
            QElapsedTimer clock;
            clock.start();
            bool ended = false;
            while (!ended && clock.elapsed() < 20000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                ended = m_workerThread->try_join_for(boost::chrono::milliseconds(10));
            }
            EXPECT_TRUE(ended) << "the worker did not stop";
            if (ended) {
                delete m_dialog;
            }
        }
        m_versionServer.reset();
        TestDir::TearDown();
    }

    ScriptedHttpServer m_host{TrickleScript()};
    std::unique_ptr<VersionServer> m_versionServer;
    AlertRecorder m_alerts;
    CLauncherDlg* m_dialog = nullptr; // the window of the run, once it is shown
    std::shared_ptr<boost::thread> m_workerThread;
};

TEST_F(CloseMidDownloadTest, ProcessEndsWhileTheWorkerStillDownloads)
{
    // Closes the window through its close box once the first bytes of the file have arrived.
    bool gaveUp = false;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<CLauncherDlg*>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog->controller() == nullptr) {
            return;
        }
        m_dialog = dialog;
        m_workerThread = dialog->controller()->worker().context().workerThread;
        const bool downloading = dialog->controller()->worker().context().doneBytes.load() > 0;
        if (downloading || clock.elapsed() > 60000) {
            gaveUp = !downloading;
            poll.stop();
            dialog->close();
        }
    });
    poll.start();

    ExitSeen seen;
    CLauncherDlg::HandOver handOver;
    handOver.launch = [](UpdateController&) { return false; };
    handOver.exit = [&](int code) {
        ++seen.calls;
        seen.code = code;
        seen.workerRunning = m_workerThread && !m_workerThread->try_join_for(boost::chrono::milliseconds(0));
        seen.connections = m_host.connections();
        seen.stored = StoredBytes();
    };
    ErrorBoxes boxes;
    RunLauncherWindow(boxes, WorkerSteps::Real(), handOver);

    ASSERT_FALSE(gaveUp) << "the download never started\n" << ReadLogUtf8();
    ASSERT_EQ(1, seen.calls) << "closing the window did not end the process";
    EXPECT_EQ(kExitHandedOver, seen.code);
    EXPECT_TRUE(seen.workerRunning);
    EXPECT_EQ(1, seen.connections) << "the first download attempt had already ended";
    EXPECT_GT(seen.stored, 0u);
    EXPECT_LT(seen.stored, kFileSize);

    // The worker goes on in the same download, reporting every chunk through the window's
    // controller, and its messages to the closed window are refused instead of waiting. (Had the
    // window been destroyed, the next chunk would be reported to freed objects.)
    ASSERT_TRUE(WaitFor([&] { return StoredBytes() >= seen.stored + 2 * kChunk; }, 20000))
        << "the worker stopped receiving";
    EXPECT_EQ(1, m_host.connections());
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_TRUE(m_alerts.alerts().empty());
}

} // namespace
