// The progress window on Qt's offscreen platform, with a real worker and controller whose two
// network steps are replaced: what the player sees from the first text to the hand-over.

#include "app/qt/LauncherDlg.hpp"
#include "app/Texts.hpp"
#include "tests/app/AppTestSupport.hpp"
#include "tests/common/TestDir.hpp"
#include "update/UpdateController.hpp"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace {

class WindowTest : public TestDir {
protected:
    void TearDown() override
    {
        m_syncGate.open();
        m_downloadGate.open();
        if (m_dialog && m_dialog->controller()) {
            EXPECT_TRUE(WaitForWorkerEnd(m_dialog->controller()->worker())) << "worker still running";
        }
        m_dialog.reset();
        TestDir::TearDown();
    }

    // Sync succeeds once the sync gate opens; a download pass reports `received` bytes, waits at
    // the download gate, and then leaves nothing pending.
    WorkerSteps Steps(std::uint64_t received = 0)
    {
        WorkerSteps steps;
        steps.syncVersionServerFiles = [this](UpdateContext&) {
            m_syncGate.pass();
            return true;
        };
        steps.downloadAndApply = [this, received](UpdateContext& context,
                                                  vodrin::FileDownloadListener& listener) {
            if (received > 0) {
                listener.onDataReceived(received);
            }
            m_downloadGate.pass();
            context.pendingUpdates.clear();
            return true;
        };
        steps.pause = [](std::chrono::milliseconds) {};
        return steps;
    }

    CLauncherDlg::HandOver HandOver(bool launchResult = true)
    {
        CLauncherDlg::HandOver handOver;
        handOver.launch = [this, launchResult](UpdateController&) {
            ++m_launches;
            return launchResult;
        };
        handOver.exit = [this](int code) { m_exitCode = code; };
        return handOver;
    }

    void MakeDialog(WorkerSteps steps, CLauncherDlg::HandOver handOver)
    {
        m_dialog = std::make_unique<CLauncherDlg>(std::move(steps), std::move(handOver));
    }

    QString StatusText() const { return m_dialog->findChild<QLabel*>("status")->text(); }
    int BarValue() const { return m_dialog->findChild<QProgressBar*>("progress")->value(); }

    // Hands a message to the window from a thread of its own, as the worker does, and waits
    // (spinning the window's loop) until the call has returned.
    bool SendFromWorker(std::uint32_t message, std::uint64_t wParam)
    {
        std::atomic<bool> returned{false};
        std::thread worker([&] {
            m_dialog->window().sendMessage(message, wParam, 0);
            returned = true;
        });
        const bool ok = WaitFor([&] { return returned.load(); });
        worker.join();
        return ok;
    }

    Gate m_syncGate;
    Gate m_downloadGate;
    AlertRecorder m_alerts;
    std::unique_ptr<CLauncherDlg> m_dialog;
    std::atomic<int> m_launches{0};
    int m_exitCode = -1;
};

TEST_F(WindowTest, FirstLookBeforeAnyMessage)
{
    MakeDialog(Steps(), HandOver());
    m_dialog->show();
    ASSERT_TRUE(m_syncGate.waitUntilArrived(std::chrono::seconds(5))) << "the worker did not start on show";

    EXPECT_EQ(QString::fromUtf8("正在检测更新..."), StatusText());
    EXPECT_EQ(0, BarValue());
    EXPECT_EQ(0, m_dialog->findChild<QProgressBar*>("progress")->minimum());
    EXPECT_EQ(100, m_dialog->findChild<QProgressBar*>("progress")->maximum());
    EXPECT_EQ(QString("Launcher"), m_dialog->windowTitle());
    EXPECT_FALSE(m_dialog->findChild<QLabel*>("slogan")->text().isEmpty());
    EXPECT_FALSE(m_dialog->windowIcon().isNull());
    EXPECT_FALSE(m_dialog->refreshTimer().isActive());
    EXPECT_TRUE(m_dialog->isVisible());

    // 303 by 75 dialog units, and the player cannot resize it.
    const QSize expected = m_dialog->dialogUnitsToPixels(303, 75);
    EXPECT_EQ(expected, m_dialog->size());
    EXPECT_EQ(m_dialog->minimumSize(), m_dialog->maximumSize());
    // The longest texts of the status line fit its 163 units without being cut.
    const QLabel* status = m_dialog->findChild<QLabel*>("status");
    const QFontMetrics metrics(status->font());
    for (const char* text : {"更新失败,无法连接到服务器", "正在更新:1023.9/1024.0MB", "正在检测更新..."}) {
        EXPECT_LE(metrics.horizontalAdvance(QString::fromUtf8(text)), status->width()) << text;
    }
    EXPECT_GE(status->height(), metrics.height());
}

// Nothing to download is not this case: here one pass runs, the line is refreshed from the
// controller once a second, and the end hands over and exits with 0.
TEST_F(WindowTest, PassThatStartsAndFinishes)
{
    WriteFile("updater/launcher_info.cfg", LauncherInfoWithOneFile(2048));
    MakeDialog(Steps(1024), HandOver(true));
    m_syncGate.open();
    m_dialog->show();

    ASSERT_TRUE(WaitFor([&] { return m_dialog->refreshTimer().isActive(); }))
        << "WM_UPDATE_STARTED not handled";
    EXPECT_EQ(CLauncherDlg::kRefreshPeriodMs, m_dialog->refreshTimer().interval());
    ASSERT_TRUE(m_downloadGate.waitUntilArrived(std::chrono::seconds(5)));
    EXPECT_EQ(QString::fromUtf8("正在检测更新..."), StatusText()) << "refreshed before the first tick";
    ASSERT_TRUE(WaitFor([&] { return StatusText() == QString::fromUtf8("正在更新:1/2KB"); }, 3000))
        << StatusText().toStdString();
    EXPECT_EQ(50, BarValue());
    EXPECT_EQ(0, m_launches.load());

    m_downloadGate.open();
    ASSERT_TRUE(WaitFor([&] { return m_exitCode != -1; }));
    EXPECT_EQ(QString::fromUtf8("更新完成"), StatusText());
    EXPECT_EQ(100, BarValue());
    EXPECT_EQ(1, m_launches.load());
    EXPECT_EQ(0, m_exitCode);
    EXPECT_FALSE(m_dialog->refreshTimer().isActive());
    EXPECT_TRUE(m_alerts.alerts().empty());
}

TEST_F(WindowTest, FailedHandOverShowsTheBoxAndStillExitsWithZero)
{
    WriteFile("updater/launcher_info.cfg", LauncherInfoWithOneFile(100));
    WriteFile("data/a.bin", "whatever"); // a wrong digest still makes it pending
    MakeDialog(Steps(), HandOver(false));
    m_syncGate.open();
    m_downloadGate.open();
    m_dialog->show();

    ASSERT_TRUE(WaitFor([&] { return m_exitCode != -1; }));
    EXPECT_EQ(0, m_exitCode);
    EXPECT_EQ(1, m_launches.load());
    const auto alerts = m_alerts.alerts();
    ASSERT_EQ(1u, alerts.size());
    EXPECT_EQ("严重错误", alerts[0].first);
    EXPECT_EQ("启动登陆器失败", alerts[0].second);
}

// A run without "launcher_info.cfg" ends with result 1: the window says so and stays.
TEST_F(WindowTest, FailedRunLeavesTheWindowOpen)
{
    MakeDialog(Steps(), HandOver());
    m_syncGate.open();
    m_dialog->show();
    ASSERT_TRUE(WaitFor([&] { return StatusText() == QString::fromUtf8("更新失败"); }))
        << StatusText().toStdString();
    EXPECT_TRUE(WaitForWorkerEnd(m_dialog->controller()->worker()));
    EXPECT_TRUE(m_dialog->isVisible());
    EXPECT_EQ(0, m_launches.load());
    EXPECT_EQ(-1, m_exitCode);
}

// --verify: once everything is right the window shows what was found and repaired, and stays
// until the player closes it; nothing is started.
TEST_F(WindowTest, VerifyingRunShowsItsSummaryAndStartsNothing)
{
    WriteFile("updater/launcher_info.cfg", LauncherInfoWithOneFile(100));
    WorkerSteps steps = Steps();
    steps.verify = true;
    MakeDialog(std::move(steps), HandOver());
    m_syncGate.open();
    m_downloadGate.open();
    m_dialog->show();

    const QString summary =
        QString::fromUtf8("校验完成：检查文件 1 个，重新下载 1 个；检查更新包 0 个（包内文件 0 个），"
                          "缺失 0 个，不一致 0 个，重新解压 0 个包");
    ASSERT_TRUE(WaitFor([&] { return StatusText() == summary; })) << StatusText().toStdString();
    EXPECT_TRUE(WaitForWorkerEnd(m_dialog->controller()->worker()));
    EXPECT_EQ(100, BarValue());
    EXPECT_TRUE(m_dialog->isVisible());
    EXPECT_EQ(0, m_launches.load());
    EXPECT_EQ(-1, m_exitCode);
}

// The result codes as the worker's thread delivers them through the window's bridge; the bar
// keeps whatever it showed.
TEST_F(WindowTest, ResultTexts)
{
    const std::vector<std::pair<std::uint64_t, const char*>> cases = {
        {1, "更新失败"},
        {2, "更新失败,无法连接到服务器"},
        {3, "更新失败"},
        {0xFFFFFFFFu, "更新失败"},
    };
    MakeDialog(Steps(), HandOver()); // never shown: no worker of its own
    for (const auto& [result, text] : cases) {
        SCOPED_TRACE(result);
        m_dialog->findChild<QProgressBar*>("progress")->setValue(37);
        m_dialog->OnUpdateStarted();
        ASSERT_TRUE(SendFromWorker(WM_UPDATE_FINISHED, result));
        EXPECT_EQ(QString::fromUtf8(text), StatusText());
        EXPECT_EQ(37, BarValue());
        EXPECT_FALSE(m_dialog->refreshTimer().isActive());
    }
    EXPECT_EQ(0, m_launches.load());
    EXPECT_EQ(-1, m_exitCode);
}

// A second WM_UPDATE_STARTED while the timer runs starts its second afresh; there is still one
// timer, ticking once a second.
TEST_F(WindowTest, SecondStartRestartsTheOneTimer)
{
    MakeDialog(Steps(), HandOver());
    const int timersBefore = m_dialog->findChildren<QTimer*>().size();
    ASSERT_TRUE(SendFromWorker(WM_UPDATE_STARTED, 0));
    ASSERT_TRUE(m_dialog->refreshTimer().isActive());
    QTest::qWait(600);
    QSignalSpy ticks(&m_dialog->refreshTimer(), &QTimer::timeout);
    ASSERT_TRUE(SendFromWorker(WM_UPDATE_STARTED, 0));
    EXPECT_GT(m_dialog->refreshTimer().remainingTime(), 800);
    QTest::qWait(700); // past the first period's end
    EXPECT_EQ(0, ticks.count()) << "the first period was not restarted";
    EXPECT_TRUE(ticks.wait(1000));
    QTest::qWait(300);
    EXPECT_EQ(1, ticks.count()) << "more than one timer ticks";
    EXPECT_EQ(timersBefore, m_dialog->findChildren<QTimer*>().size());
}

// A call on the window's own thread would wait for itself: the bridge refuses it at once.
// So it does once the window has been closed and its loop is gone.
TEST_F(WindowTest, BridgeRefusesTheWindowThreadAndAClosedWindow)
{
    MakeDialog(Steps(), HandOver());
    m_dialog->window().sendMessage(WM_UPDATE_STARTED, 0, 0);
    EXPECT_FALSE(m_dialog->refreshTimer().isActive()) << "ran on the window's thread";

    m_dialog->show();
    m_dialog->reject();
    auto call =
        std::async(std::launch::async, [&] { m_dialog->window().sendMessage(WM_UPDATE_FINISHED, 1, 0); });
    EXPECT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(2))) << "deadlocked after close";
    QCoreApplication::processEvents();
    EXPECT_EQ(QString::fromUtf8("正在检测更新..."), StatusText());
    call.wait();
}

// Esc and Enter close the window in every state, also while the worker is busy; the worker's
// last message is then refused instead of waiting for a window that is gone.
TEST_F(WindowTest, EscAndEnterCloseTheWindowMidRun)
{
    for (const int key : {Qt::Key_Escape, Qt::Key_Return}) {
        SCOPED_TRACE(key);
        Gate syncGate;
        WorkerSteps steps = Steps();
        steps.syncVersionServerFiles = [&syncGate](UpdateContext&) {
            syncGate.pass();
            return true;
        };
        MakeDialog(steps, HandOver());
        m_dialog->show();
        ASSERT_TRUE(syncGate.waitUntilArrived(std::chrono::seconds(5)));
        QTest::keyClick(m_dialog.get(), static_cast<Qt::Key>(key));
        EXPECT_FALSE(m_dialog->isVisible());
        syncGate.open();
        EXPECT_TRUE(WaitForWorkerEnd(m_dialog->controller()->worker(), 5000));
        EXPECT_EQ(QString::fromUtf8("正在检测更新..."), StatusText());
        m_dialog.reset();
    }
}

TEST(WindowTexts, BarValueAndFinishedText)
{
    const std::vector<std::pair<std::int32_t, int>> bars = {
        {0, 0}, {6, 6}, {100, 100}, {101, 100}, {250, 100}, {-1, 100}, {INT32_MIN, 100}};
    for (const auto& [percent, value] : bars) {
        EXPECT_EQ(value, BarValue(percent)) << percent;
    }
    EXPECT_EQ("更新完成", FinishedText(0));
    EXPECT_EQ("更新失败", FinishedText(1));
    EXPECT_EQ("更新失败,无法连接到服务器", FinishedText(2));
    EXPECT_EQ("更新失败", FinishedText(-2));
}

} // namespace
