// The console front end: the same controller and worker as the window (network steps replaced),
// the line on standard output, boxes on standard error, and the exit codes.

#include "app/ConsoleFrontEnd.hpp"
#include "app/Texts.hpp"
#include "support/Alert.hpp"
#include "tests/app/AppTestSupport.hpp"
#include "tests/common/TestDir.hpp"
#include "update/UpdateController.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    boost::algorithm::split(lines, text, boost::algorithm::is_any_of("\n"));
    if (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

class ConsoleTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        SetAlertHandler([this](const std::string& caption, const std::string& text) {
            m_output.showAlert(caption, text);
        });
    }
    void TearDown() override
    {
        SetAlertHandler(nullptr);
        TestDir::TearDown();
    }

    WorkerSteps Steps(std::uint64_t received, std::chrono::milliseconds downloadTime)
    {
        WorkerSteps steps;
        steps.syncVersionServerFiles = [](UpdateContext&) { return true; };
        steps.downloadAndApply = [received, downloadTime](UpdateContext& context,
                                                          vodrin::FileDownloadListener& listener) {
            listener.onDataReceived(received);
            std::this_thread::sleep_for(downloadTime);
            context.pendingUpdates.clear();
            return true;
        };
        steps.pause = [](std::chrono::milliseconds) {};
        return steps;
    }

    ConsoleFrontEnd::HandOver HandOver(bool launchResult)
    {
        ConsoleFrontEnd::HandOver handOver;
        handOver.launch = [this, launchResult](UpdateController&) {
            ++m_launches;
            return launchResult;
        };
        handOver.exit = [this](int code) { m_exitCalls.push_back(code); };
        return handOver;
    }

    std::ostringstream m_out;
    std::ostringstream m_err;
    ConsoleOutput m_output{m_out, m_err, false};
    int m_launches = 0;
    std::vector<int> m_exitCalls;
    ConsoleFrontEnd* m_frontEnd = nullptr;
};

// Not a terminal: one line at the start, one per second while downloading, one at the end.
TEST_F(ConsoleTest, SuccessfulRunPrintsLinesAndHandsOver)
{
    WriteFile("updater/launcher_info.cfg", LauncherInfoWithOneFile(2048));
    ConsoleFrontEnd frontEnd(m_output, Steps(3072, std::chrono::milliseconds(2300)), HandOver(true));
    EXPECT_EQ(kExitHandedOver, frontEnd.run());
    EXPECT_EQ(std::vector<int>{0}, m_exitCalls);
    EXPECT_EQ(1, m_launches);

    const std::vector<std::string> lines = Lines(m_out.str());
    ASSERT_GE(lines.size(), 3u) << m_out.str();
    ASSERT_LE(lines.size(), 5u) << m_out.str();
    EXPECT_EQ("正在检测更新... [..............................]   0%", lines.front());
    // More received than expected: the line says so, the bar is simply full.
    EXPECT_EQ("正在更新:3/2KB [##############################] 100%", lines[1]);
    EXPECT_EQ("更新完成 [##############################] 100%", lines.back());
    EXPECT_EQ("", m_err.str());
}

// While the worker pauses before its next try, the line says why and counts down.
TEST_F(ConsoleTest, PauseBeforeTheNextTryIsShownWithItsReason)
{
    WriteFile("updater/launcher_info.cfg", LauncherInfoWithOneFile(10));
    WorkerSteps steps = Steps(10, std::chrono::milliseconds(0));
    int syncs = 0;
    steps.syncVersionServerFiles = [&syncs](UpdateContext&) { return ++syncs > 1; };
    // Longer than a refresh period, so at least one line falls into it.
    steps.pause = [](std::chrono::milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    };
    ConsoleFrontEnd frontEnd(m_output, steps, HandOver(true));
    EXPECT_EQ(kExitHandedOver, frontEnd.run());

    const std::vector<std::string> lines = Lines(m_out.str());
    bool shown = false;
    for (const std::string& line : lines) {
        if (line.rfind("版本服务器同步失败，", 0) == 0) {
            shown = true;
            EXPECT_NE(line.find("秒后重试 [....."), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(shown) << m_out.str();
    EXPECT_EQ("更新完成 [##############################] 100%", lines.back());
}

// A patch download: planning shows before the first byte, then the pass's line (its total is
// what will be fetched) says how much comes from files already on the disk. The worker's
// events reach the line at once (sendMessage returns once the line is written), so nothing here
// waits for the refresh timer.
TEST_F(ConsoleTest, PlanningAndReuseOfAPatchAreShown)
{
    WriteFile("updater/launcher_info.cfg", LauncherInfoWithOneFile(4 << 20));
    WorkerSteps steps = Steps(0, std::chrono::milliseconds(0));
    const auto send = [](UpdateContext& context, std::int32_t kind, std::uint64_t first,
                         std::uint64_t second) {
        WorkerEvent event;
        event.kind = kind;
        event.first = first;
        event.second = second;
        context.eventSink->onEvent(event);
    };
    std::vector<std::uint64_t> reusedSeen;
    steps.downloadAndApply = [&](UpdateContext& context, vodrin::FileDownloadListener& listener) {
        send(context, DeltaPlanning, 2, 0);
        send(context, DeltaPlanned, 3 << 20, 0);
        send(context, DownloadStarted, 0, 1 << 20);
        listener.onDataReceived(1 << 20);
        reusedSeen.push_back(m_frontEnd->controller()->reusedBytes());
        context.pendingUpdates.clear();
        return true;
    };
    ConsoleFrontEnd frontEnd(m_output, steps, HandOver(true));
    m_frontEnd = &frontEnd;
    EXPECT_EQ(kExitHandedOver, frontEnd.run());
    EXPECT_EQ(std::vector<std::uint64_t>{3 << 20}, reusedSeen);

    const std::vector<std::string> lines = Lines(m_out.str());
    const auto planning = std::find(lines.begin(), lines.end(),
                                    "正在准备差异更新(2个文件)... [..............................]   0%");
    ASSERT_NE(planning, lines.end()) << m_out.str();
    const auto reused = std::find(planning, lines.end(),
                                  "正在更新:0/1024KB [..............................]   0% 已复用 3.0MB");
    EXPECT_NE(reused, lines.end()) << m_out.str();
    EXPECT_EQ("更新完成 [##############################] 100%", lines.back());
}

// A pass after one that reused bytes starts from none: the figure belongs to the pass it
// planned.
TEST_F(ConsoleTest, ReuseBelongsToThePassThatPlannedIt)
{
    UpdateController controller(nullptr, Steps(0, std::chrono::milliseconds(0)));
    const auto send = [&controller](std::int32_t kind, std::uint64_t first, std::uint64_t second) {
        WorkerEvent event;
        event.kind = kind;
        event.first = first;
        event.second = second;
        controller.onEvent(event);
    };
    send(DownloadStarted, 0, 4 << 20);
    EXPECT_EQ(0u, controller.reusedBytes());
    send(DeltaPlanning, 1, 0);
    EXPECT_EQ(1u, controller.planningFiles());
    send(DeltaPlanned, 3 << 20, 0);
    EXPECT_EQ(0u, controller.planningFiles());
    send(DownloadStarted, 0, 1 << 20);
    EXPECT_EQ(3u << 20, controller.reusedBytes());
    // The next try: no map this time, so nothing planned.
    send(DownloadStarted, 0, 4 << 20);
    EXPECT_EQ(0u, controller.reusedBytes());
    // Planning that found no usable map ends with nothing reused.
    send(DeltaPlanning, 1, 0);
    send(DeltaPlanned, 0, 0);
    EXPECT_EQ(0u, controller.planningFiles());
    EXPECT_EQ(0u, controller.reusedBytes());
}

TEST_F(ConsoleTest, FailedRunEndsWithOne)
{
    ConsoleFrontEnd frontEnd(m_output, Steps(0, std::chrono::milliseconds(0)), HandOver(true));
    EXPECT_EQ(kExitUpdateFailed, frontEnd.run()); // no launcher_info.cfg
    EXPECT_EQ(std::vector<int>{1}, m_exitCalls);
    EXPECT_EQ(0, m_launches);
    EXPECT_EQ("更新失败 [..............................]   0%", Lines(m_out.str()).back());
}

TEST_F(ConsoleTest, FailedHandOverShowsTheBoxAndEndsWithFour)
{
    WriteFile("updater/launcher_info.cfg", LauncherInfoWithOneFile(10));
    ConsoleFrontEnd frontEnd(m_output, Steps(10, std::chrono::milliseconds(0)), HandOver(false));
    EXPECT_EQ(kExitHandOverFailed, frontEnd.run());
    EXPECT_EQ(std::vector<int>{kExitHandOverFailed}, m_exitCalls);
    EXPECT_EQ("严重错误: 启动登陆器失败\n", m_err.str());
    EXPECT_EQ("更新完成 [##############################] 100%", Lines(m_out.str()).back());
}

// On a terminal the line is redrawn in place; a box moves it out of the way and puts it back.
TEST(ConsoleOutputTest, TerminalRedrawsInPlace)
{
    std::ostringstream out;
    std::ostringstream err;
    ConsoleOutput output(out, err, true);
    output.showStatus("正在检测更新...", 0);
    output.showStatus("正在更新:1/2KB", 50);
    output.showAlert("错误", "路径错误");
    output.showStatus("更新完成", 100);
    output.finish();
    output.finish();
    EXPECT_EQ("\r正在检测更新... [..............................]   0%\033[K"
              "\r正在更新:1/2KB [###############...............]  50%\033[K"
              "\n"
              "正在更新:1/2KB [###############...............]  50%"
              "\r更新完成 [##############################] 100%\033[K"
              "\n",
              out.str());
    EXPECT_EQ("错误: 路径错误\n", err.str());
}

} // namespace
