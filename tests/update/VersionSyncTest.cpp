// SyncVersionServerFiles end to end: the real version server on loopback serves a published
// directory, "test.cfg" points the step at it, and the launcher's directory is the test's.

#include "support/Alert.hpp"
#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "tests/common/LoopbackPort.hpp"
#include "tests/common/PublishedDir.hpp"
#include "tests/common/VersionServer.hpp"
#include "update/StarterWorker.hpp"
#include "update/Steps.hpp"

#include <boost/filesystem.hpp>

#include <boost/asio/error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;
using ::testing::HasSubstr;

namespace {

#ifdef _WIN32
const bool kCaseTwins = false;
#else
const bool kCaseTwins = true;
#endif

class VersionSyncTest : public PublishedDirTest {
protected:
    void SetUp() override
    {
        PublishedDirTest::SetUp();
        fs::create_directories(kUpdaterDir); // the worker makes it before the first step
        SetAlertHandler([this](const std::string& caption, const std::string& text) {
            m_alerts.push_back(caption + ": " + text);
        });
    }

    void TearDown() override
    {
        SetAlertHandler(nullptr);
        m_server.reset();
        TestDir::TearDown();
    }

    // A release: the list in GBK, as the server operators write it. Where names differ in case
    // only, "launcher.exe" is another file beside the launcher; on Windows it is the same one.
    static void PublishRelease()
    {
        WriteFile(kPublished / kUpdaterFileList, Gbk(std::string("launcher_info.cfg updater\n"
                                                                 "Launcher.exe \"\"\n") +
                                                     (kCaseTwins ? "launcher.exe \"\"\n" : "") +
                                                     "core.dll public\n"
                                                     "\"资源\\\\图标.png\" \"\"\n"
                                                     "delete_config.txt \"\"\n"));
        WriteFile(kPublished / kLauncherInfoFileName, "updater_name updater/Updater.exe\n");
        WriteFile(kPublished / kLauncherExeName, "new launcher");
        if (kCaseTwins) {
            WriteFile(kPublished / "launcher.exe", "a different program");
        }
        WriteFile(kPublished / "core.dll", "core library");
        WriteFile(kPublished / "资源" / "图标.png", "icon bytes");
        WriteFile(kPublished / kDeleteConfigFileName, "obsolete.txt \"\"\nold-dir 20200101_000000\n");
    }

    // Starts the server and points "test.cfg" at it.
    void StartServer()
    {
        m_server = std::make_unique<VersionServer>(kPublished);
        WriteFile(kTestConfigFileName, "starter_cfg_host \"" + m_server->hostPort() + "\"\n");
    }

    bool Sync(bool is64BitSystem = true)
    {
        m_context = std::make_unique<UpdateContext>();
        m_context->is64BitSystem = is64BitSystem;
        m_context->totalBytes = 99;
        m_context->doneBytes = 99;
        const bool result = SyncVersionServerFiles(*m_context);
        EXPECT_EQ(m_context->totalBytes, 0u);
        EXPECT_EQ(m_context->doneBytes, 0u);
        return result;
    }

    std::unique_ptr<VersionServer> m_server;
    std::unique_ptr<UpdateContext> m_context;
    std::vector<std::string> m_alerts;
};

TEST_F(VersionSyncTest, FirstSyncPutsEveryListedFileInItsPlace)
{
    PublishRelease();
    WriteFile(kLauncherExeName, "running launcher");
    WriteFile("obsolete.txt", "obsolete");
    WriteFile("old-dir/inner/file.txt", "old");
    // Only a directory value is created; a name's own levels must exist, as in an installation.
    fs::create_directories("资源");
    const std::string runningDigest = ComputeFileSha1(kLauncherExeName);
    StartServer();

    EXPECT_TRUE(Sync());

    EXPECT_EQ(ReadFile(kUpdaterDir / kUpdaterFileList), ReadFile(kPublished / kUpdaterFileList));
    EXPECT_EQ(ReadFile(kUpdaterDir / kLauncherInfoFileName), "updater_name updater/Updater.exe\n");
    EXPECT_FALSE(fs::exists(kLauncherInfoFileName));
    EXPECT_EQ(ReadFile("x64/core.dll"), "core library");
    EXPECT_EQ(ReadFile("资源/图标.png"), "icon bytes");
    // The running program stays; its successor waits beside it.
    EXPECT_EQ(ReadFile(kLauncherExeName), "running launcher");
    EXPECT_EQ(ReadFile("Launcher.exe.tmp"), "new launcher");
    EXPECT_TRUE(m_context->launcherReplaced);
    if (kCaseTwins) {
        // Only the exact name is the launcher; another letter case is an ordinary file.
        EXPECT_EQ(ReadFile("launcher.exe"), "a different program");
        EXPECT_FALSE(fs::exists("launcher.exe.tmp"));
    }
    // The orders were carried out, and the list itself is not fetched as an ordinary file.
    EXPECT_EQ(ReadFile(kUpdaterDir / kDeleteConfigFileName), ReadFile(kPublished / kDeleteConfigFileName));
    EXPECT_FALSE(fs::exists(kDeleteConfigFileName));
    EXPECT_FALSE(fs::exists("obsolete.txt"));
    EXPECT_FALSE(fs::exists("old-dir"));
    EXPECT_TRUE(fs::exists(kUpdaterDir / kDeleteRecordFileName));
    EXPECT_EQ(m_alerts, std::vector<std::string>());

    // Requests in the order of the step: the list, the orders, then the entries by their bytes.
    const std::string done = " 文件下载完成 原始sha1: ";
    EXPECT_EQ(ReadLogUtf8(),
              "files.cfg " + done + "unavailable\n" + "delete_config.txt " + done + "unavailable\n" +
                  "删除指令已执行: obsolete.txt\n删除指令已执行: old-dir\n" + "Launcher.exe " + done +
                  runningDigest + "\n" + "core.dll " + done + "unavailable\n" +
                  (kCaseTwins ? "launcher.exe " + done + "unavailable\n" : "") + "launcher_info.cfg " + done +
                  "unavailable\n" + "资源\\图标.png " + done + "unavailable\n");
}

TEST_F(VersionSyncTest, TheNewLauncherWaitsBesideTheRunningProgramWhereverThePlayerStartedIt)
{
    PublishRelease();
    WriteFile("program/Launcher.exe", "running launcher");
    WriteFile(kLauncherExeName, "a stale copy in the game directory");
    fs::create_directories("资源");
    StartServer();
    UpdateContext context;
    context.is64BitSystem = true;
    context.launcherDir = "program";

    EXPECT_TRUE(SyncVersionServerFiles(context));

    EXPECT_EQ(ReadFile("program/Launcher.exe.tmp"), "new launcher");
    EXPECT_FALSE(fs::exists("Launcher.exe.tmp"));
    EXPECT_TRUE(context.launcherReplaced);
    EXPECT_THAT(ReadLogUtf8(), HasSubstr("Launcher.exe  文件下载完成 原始sha1: " +
                                         ComputeFileSha1("program/Launcher.exe") + "\n"));
    // The program's own directory is where the replacement works.
    EXPECT_FALSE(WorkerSteps::Real().launcherDir.empty());
}

TEST_F(VersionSyncTest, AMissingListedFileTheServerHasNoContentForIsMadeEmpty)
{
    WriteFile(kPublished / kUpdaterFileList, "launcher_info.cfg updater\nempty.txt data\nLauncher.exe \"\"\n");
    WriteFile(kPublished / kLauncherInfoFileName, "updater_name updater/Updater.exe\n");
    WriteFile(kPublished / "empty.txt", "");
    WriteFile(kPublished / kLauncherExeName, "");
    WriteFile(kLauncherExeName, "running launcher");
    StartServer();

    EXPECT_TRUE(Sync());

    EXPECT_TRUE(fs::is_regular_file("data/empty.txt"));
    EXPECT_EQ(ReadFile("data/empty.txt"), "");
    // The launcher is never made empty.
    EXPECT_FALSE(fs::exists("Launcher.exe.tmp"));
    EXPECT_FALSE(m_context->launcherReplaced);
}

TEST_F(VersionSyncTest, SecondSyncKeepsCurrentFilesAndDoesNotRunTheOrdersAgain)
{
    PublishRelease();
    WriteFile(kLauncherExeName, "new launcher"); // already the published launcher
    fs::create_directories("资源");
    StartServer();
    ASSERT_TRUE(Sync());
    ASSERT_FALSE(m_context->launcherReplaced);
    ASSERT_FALSE(fs::exists("Launcher.exe.tmp"));

    // Something the orders would delete comes back; with nothing new on the server, the orders
    // are not carried out again.
    WriteFile("obsolete.txt", "made again");
    const std::string logBefore = ReadLogUtf8();

    EXPECT_TRUE(Sync());

    EXPECT_TRUE(fs::exists("obsolete.txt"));
    EXPECT_FALSE(m_context->launcherReplaced);
    EXPECT_FALSE(fs::exists("Launcher.exe.tmp"));
    EXPECT_EQ(ReadLogUtf8(), logBefore); // nothing downloaded
    EXPECT_TRUE(m_server->waitForOutput("\"delete_config.txt\" current"));
    EXPECT_TRUE(m_server->waitForOutput("\"资源\\图标.png\" current"));
}

TEST_F(VersionSyncTest, PublicEntriesGoToThePlatformDirectory)
{
    for (const auto& [is64BitSystem, directory] : {std::pair(true, "x64"), std::pair(false, "win32")}) {
        SCOPED_TRACE(directory);
        fs::remove_all("x64");
        fs::remove_all("win32");
        Publish(kUpdaterFileList, "core.dll public\n");
        Publish("core.dll", "core library");
        StartServer();

        EXPECT_TRUE(Sync(is64BitSystem));

        EXPECT_EQ(ReadFile(fs::path(directory) / "core.dll"), "core library");
        EXPECT_FALSE(fs::exists(is64BitSystem ? "win32" : "x64"));
        EXPECT_FALSE(fs::exists("public"));
    }
}

TEST_F(VersionSyncTest, FileTheServerLacksFailsTheStepAfterTheOthersWereFetched)
{
    Publish(kUpdaterFileList, "aaa.txt \"\"\nmissing.txt \"\"\nzzz.txt \"\"\n");
    Publish("aaa.txt", "first");
    Publish("zzz.txt", "last");
    StartServer();

    EXPECT_FALSE(Sync());

    EXPECT_EQ(ReadFile("aaa.txt"), "first");
    EXPECT_EQ(ReadFile("zzz.txt"), "last");
    EXPECT_FALSE(fs::exists("missing.txt"));
    EXPECT_THAT(ReadLogUtf8(), HasSubstr("服务器返回错误文件下载信息\nzzz.txt "));
}

struct ListFailure {
    const char* description;
    std::vector<std::pair<std::string, std::string>> published; // name, content
    std::string logged;                                         // the line that says why
};

void PrintTo(const ListFailure& row, std::ostream* out)
{
    *out << row.description;
}

class VersionSyncListTest : public VersionSyncTest, public ::testing::WithParamInterface<ListFailure> {};

TEST_P(VersionSyncListTest, StepFailsBeforeAnyListedFile)
{
    for (const auto& [name, content] : GetParam().published) {
        Publish(name, content);
    }
    Publish("a.txt", "a");
    StartServer();

    EXPECT_FALSE(Sync());

    EXPECT_FALSE(fs::exists("a.txt"));
    EXPECT_THAT(ReadLogUtf8(), HasSubstr(GetParam().logged));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, VersionSyncListTest,
    ::testing::Values(
        ListFailure{
            "list missing on the server", {}, "服务器返回错误文件下载信息\n下载版本服务器文件列表失败\n"},
        ListFailure{"list with a syntax error", {{"files.cfg", "a.txt \"\"\n}\n"}}, "updater/files.cfg(2): "},
        // An empty file is announced with length 0, which means "no content": there is still no
        // list on disk, and reading it fails.
        ListFailure{"empty list", {{"files.cfg", ""}}, "cannot open file"},
        ListFailure{"deletion list missing on the server",
                    {{"files.cfg", "a.txt \"\"\ndelete_config.txt \"\"\n"}},
                    "服务器返回错误文件下载信息\n下载删除配置文件失败\n"}),
    [](const ::testing::TestParamInfo<ListFailure>& info) {
        std::string name = info.param.description;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST_F(VersionSyncTest, UnreachableTestHostFailsWithoutTryingTheBuiltInHosts)
{
    // Bound once, never listened on: connections there are refused.
    const unsigned short port = UnusedLoopbackPort();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    WriteFile(kTestConfigFileName, "starter_cfg_host \"" + host + "\"\n");

    EXPECT_FALSE(Sync());
    // The system's own words for the refusal.
    const std::string refused = boost::system::error_code(boost::asio::error::connection_refused).message();
    EXPECT_EQ(ReadLogUtf8(), "连接服务器失败: " + host + "\n主机: 127.0.0.1 端口: " + std::to_string(port) +
                                 " " + refused + "\n");
}

TEST_F(VersionSyncTest, ListThatNamesAPlaceOutsideIsNotActedOn)
{
    // A directory outside, or a name that is no GBK text: the whole list is refused before
    // anything of it is fetched or deleted.
    const char* const lists[] = {"a.txt ../elsewhere\nb.txt \"\"\ndelete_config.txt \"\"\n",
                                 "\"\x81\x7f.txt\" \"\"\nb.txt sub\ndelete_config.txt \"\"\n"};
    Publish("a.txt", "a");
    Publish("b.txt", "b");
    Publish(kDeleteConfigFileName, "victim.txt \"\"\n");
    for (const char* list : lists) {
        SCOPED_TRACE(list);
        WriteFile("victim.txt", "stays");
        Publish(kUpdaterFileList, list);
        StartServer();

        EXPECT_FALSE(Sync());

        EXPECT_TRUE(m_alerts.empty());
        EXPECT_FALSE(fs::exists("../elsewhere"));
        EXPECT_FALSE(fs::exists("b.txt"));
        EXPECT_FALSE(fs::exists("sub/b.txt"));
        EXPECT_EQ(ReadFile("victim.txt"), "stays");
        EXPECT_THAT(ReadLogUtf8(), HasSubstr("拒绝不安全的名称:"));
        EXPECT_EQ(m_server->countInOutput("\"b.txt\""), 0u);
        EXPECT_EQ(m_server->countInOutput("delete_config"), 0u);
    }
}

} // namespace
