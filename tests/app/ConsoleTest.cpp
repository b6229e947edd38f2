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
