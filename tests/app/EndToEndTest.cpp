// The real program, build/bin/Verudizi.exe, copied into a temporary game directory and run in
// console mode (no display in its environment) against the project's version-server and a real
// nginx on loopback: start-up refusals, a fresh install, a second run, the self-replacement.

#include "app/Texts.hpp"
#include "support/FileDigest.hpp"
#include "support/Package.hpp"
#include "support/Text.hpp"
#include "tests/app/LauncherRun.hpp"
#include "tests/common/Nginx.hpp"
#include "tests/common/VersionServer.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using namespace launcher_run;

namespace {

TEST_F(EndToEndTest, SecondInstanceIsRefusedAndTheLockDiesWithTheFirst)
{
    // A first launcher that keeps trying a version server that is not there.
    PointAtVersionServer("127.0.0.1:" + std::to_string(UnusedLoopbackPort()));
    const pid_t first = Start();
    ASSERT_TRUE(WaitUntil([&] { return !LauncherLockFree(); }, 10s)) << "the first launcher took no lock";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(m_game / "updater"); }, 10s));

    // The second one, in a directory of its own, is refused before it touches anything.
    const fs::path firstGame = m_game;
    m_game = m_dir / "second";
    fs::create_directories(m_game);
    fs::copy_file(kProgram, m_game / "Verudizi.exe");
    const ProgramRun second = Run();
    EXPECT_EQ(kExitRefused, second.exitCode);
    EXPECT_EQ("错误: 不能多次启动登录器\n", second.err);
    EXPECT_EQ("", second.out);
    EXPECT_EQ(std::vector<std::string>{"Verudizi.exe"}, GameEntries());

    // Killed outright, the first one leaves the lock free for the next launcher.
    ::kill(first, SIGKILL);
    (void)::waitpid(first, nullptr, 0);
    EXPECT_TRUE(WaitUntil(LauncherLockFree, 5s));
    WriteFile(m_game / "writeTest.txt", "read-only");
    ::chmod((m_game / "writeTest.txt").c_str(), 0444);
    const ProgramRun third = Run();
    EXPECT_EQ(kExitRefused, third.exitCode);
    EXPECT_EQ("错误: 没有写文件权限，更改游戏目录\n", third.err) << "refused by the lock of a dead launcher";
    m_game = firstGame;
}

TEST_F(EndToEndTest, ReadOnlyWriteProbeIsRefusedWithoutCreatingAnything)
{
    WriteFile(m_game / "writeTest.txt", "left behind");
    ::chmod((m_game / "writeTest.txt").c_str(), 0444);
    const ProgramRun run = Run();
    EXPECT_EQ(kExitRefused, run.exitCode);
    EXPECT_EQ("错误: 没有写文件权限，更改游戏目录\n", run.err);
    EXPECT_EQ((std::vector<std::string>{"Verudizi.exe", "writeTest.txt"}), GameEntries())
        << "no Log, no updater";
    EXPECT_EQ("left behind", ReadFile(m_game / "writeTest.txt"));
}

// A release as the servers publish it: the version server's directory with "files.cfg",
// "launcher_info.cfg" and deletion orders, and the download tree served by nginx with the
// updater group (a fake updater, a file with a Chinese name, a package).
class UpdateRunTest : public EndToEndTest {
protected:
    void SetUp() override
    {
        EndToEndTest::SetUp();
        m_published = m_dir / "published";
        m_www = m_dir / "www";
        m_record = m_dir / "updater-record.txt";
        fs::create_directories(m_published);
        fs::create_directories(m_www);

        // The updater writes what it was given beside the game directory.
        const std::string updaterBody =
            "{ printf 'cwd=%s\\n' \"$(pwd)\"; printf 'argc=%s\\n' \"$#\";\n"
            "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; } > \"$RECORD.part\"\n"
            "mv \"$RECORD.part\" \"$RECORD\"\n";
        WriteFile(m_www / "Updater.exe", "#!/bin/sh\nRECORD='" + m_record.string() + "'\n" + updaterBody);
        WriteFile(m_www / "res.dat", std::string(300000, 'r'));
        WriteFile(m_dir / "src/map1.txt", "map one");
        WriteFile(m_dir / "src/map2.txt", "地图二");
        std::string error;
        ASSERT_TRUE(WritePackage(
            m_www / "pack.zelt",
            {{"maps/map1.txt", m_dir / "src/map1.txt"}, {Gbk("maps/地图2.txt"), m_dir / "src/map2.txt"}},
            error))
            << error;

        m_nginx = std::make_unique<Nginx>(m_www);
        m_server = std::make_unique<VersionServer>(m_published);
        PointAtVersionServer(m_server->hostPort());

        // Written as UTF-8 here, stored as GBK as the release tool stores it.
        const std::string files = FileEntry("updater/Updater.exe", "Updater.exe") +
                                  FileEntry("data/资源.dat", "res.dat") + FileEntry("pack.zelt", "pack.zelt");
        const std::string info = "updater_name \"updater/Updater.exe\"\n"
                                 "gameclient_path \"游戏 客户端/game.exe\"\n"
                                 "updater\n{\n"
                                 "    host_list\n    {\n        host \"" +
                                 m_nginx->hostPort() +
                                 "\"\n    }\n"
                                 "    save_dir client\n"
                                 "    file_list\n    {\n" +
                                 files + "    }\n}\n";
        WriteFile(m_published / "launcher_info.cfg", Gbk(info));
        WriteFile(m_published / "delete_config.txt", "old/obsolete.txt 20200101_000000\nolddir \"\"\n");
        WriteFiles(false);
        WriteFile(m_game / "old/obsolete.txt", "to go");
        WriteFile(m_game / "olddir/inside.txt", "to go with its directory");
        WriteFile(m_game / "old/kept.txt", "stays");
    }

    void TearDown() override
    {
        EndToEndTest::TearDown();
        m_server.reset();
        m_nginx.reset();
    }

    void WriteFiles(bool withLauncher)
    {
        WriteFile(m_published / "files.cfg", std::string("launcher_info.cfg updater\n"
                                                         "delete_config.txt \"\"\n") +
                                                 (withLauncher ? "Launcher.exe \"\"\n" : ""));
    }

    std::string FileEntry(const std::string& name, const std::string& path) const
    {
        const fs::path served = m_www / path;
        return "        file\n        {\n            name \"" + name + "\"\n            path \"" + path +
               "\"\n            sha1 " + ComputeFileSha1(served) + "\n            size " +
               std::to_string(fs::file_size(served)) + "\n        }\n";
    }

    // What the fake updater saw, once it has written it.
    std::string UpdaterRecord()
    {
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(m_record); }, 20s)) << "the updater was not started";
        return ReadFile(m_record);
    }

    // The launcher's run logs in the game directory, as UTF-8 with LF line ends.
    std::string ReadLogUtf8InGame() const
    {
        std::vector<fs::path> logs;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_game / "Log")) {
            logs.push_back(entry.path());
        }
        std::sort(logs.begin(), logs.end());
        std::string text;
        for (const fs::path& log : logs) {
            text += NarrowToUtf8(ReadFile(log));
        }
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }

    std::string ExpectedRecord() const
    {
        return "cwd=" + (m_game / "client").string() + "\nargc=1\narg=游戏 客户端/game.exe\n";
    }

    size_t NginxRequests() const
    {
        const std::string log = m_nginx->accessLog();
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    }

    fs::path m_published;
    fs::path m_www;
    fs::path m_record;
    std::unique_ptr<Nginx> m_nginx;
    std::unique_ptr<VersionServer> m_server;
};

// A run killed in the middle of a download leaves its temporary file; the next run continues it
// with a range from where it stopped and ends with the right file.
TEST_F(UpdateRunTest, RunKilledMidDownloadIsContinuedByTheNextRun)
{
    // Held to 50 KB/s, the 300000 bytes of the resource take seconds: long enough to kill it.
    const pid_t first = Start(false, {"--limit-rate", "50K"});
    const fs::path temporary = m_game / "client/data/资源.dat.tmp";
    const bool partial = WaitUntil(
        [&] {
            boost::system::error_code error;
            return fs::file_size(temporary, error) >= 100000 && !error;
        },
        30s);
    ::kill(first, SIGKILL);
    (void)::waitpid(first, nullptr, 0);
    ASSERT_TRUE(partial) << "no partial download to continue";
    ASSERT_TRUE(WaitUntil(LauncherLockFree, 5s));
    const std::uint64_t kept = fs::file_size(temporary);
    ASSERT_LT(kept, 300000u);

    const ProgramRun second = Run();
    ASSERT_EQ(kExitHandedOver, second.exitCode) << second.out << second.err;
    EXPECT_EQ(ReadFile(m_game / "client/data/资源.dat"), std::string(300000, 'r'));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(m_nginx->waitForAccessLog("GET /res.dat HTTP/1.0 \"bytes=" + std::to_string(kept) +
                                          "-\" 206 " + std::to_string(300000 - kept)))
        << m_nginx->accessLog();
    EXPECT_EQ(ExpectedRecord(), UpdaterRecord());
}

TEST_F(UpdateRunTest, FreshInstallThenASecondRunThatFetchesNothing)
{
    const ProgramRun run = Run();
    ASSERT_EQ(kExitHandedOver, run.exitCode) << run.out << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_TRUE(boost::algorithm::ends_with(run.out, "更新完成 [##############################] 100%\n"))
        << run.out;
    EXPECT_TRUE(boost::algorithm::starts_with(run.out, "正在检测更新...")) << run.out;

    // The version server's files, the deletion orders and their record.
    EXPECT_EQ(ReadFile(m_published / "launcher_info.cfg"), ReadFile(m_game / "updater/launcher_info.cfg"));
    EXPECT_EQ(ReadFile(m_published / "files.cfg"), ReadFile(m_game / "updater/files.cfg"));
    EXPECT_FALSE(fs::exists(m_game / "old/obsolete.txt"));
    EXPECT_FALSE(fs::exists(m_game / "olddir"));
    EXPECT_EQ("stays", ReadFile(m_game / "old/kept.txt"));
    EXPECT_TRUE(
        boost::algorithm::contains(ReadFile(m_game / "updater/file_delete_record.txt"), "old/obsolete.txt"));
    EXPECT_FALSE(fs::exists(m_game / "writeTest.txt"));
    EXPECT_FALSE(fs::is_empty(m_game / "Log"));

    // The updater group below its save directory, the package unpacked there.
    EXPECT_EQ(ReadFile(m_www / "Updater.exe"), ReadFile(m_game / "client/updater/Updater.exe"));
    EXPECT_TRUE(IsOwnerExecutable(m_game / "client/updater/Updater.exe"));
    EXPECT_EQ(ReadFile(m_www / "res.dat"), ReadFile(m_game / "client/data/资源.dat"));
    EXPECT_EQ("map one", ReadFile(m_game / "client/maps/map1.txt"));
    EXPECT_EQ("地图二", ReadFile(m_game / "client/maps/地图2.txt"));

    // The hand-over: the updater below the save directory, started there, with the game client
    // path as its one argument.
    EXPECT_EQ(ExpectedRecord(), UpdaterRecord());

    const size_t requests = NginxRequests();
    EXPECT_EQ(3u, requests) << m_nginx->accessLog();
    const size_t sent = m_server->countInOutput("\" sent ");
    fs::remove(m_record);

    const ProgramRun second = Run();
    ASSERT_EQ(kExitHandedOver, second.exitCode) << second.out << second.err;
    EXPECT_EQ(ExpectedRecord(), UpdaterRecord());
    EXPECT_EQ(requests, NginxRequests()) << "downloaded again:\n" << m_nginx->accessLog();
    EXPECT_EQ(sent, m_server->countInOutput("\" sent ")) << "fetched again:\n" << m_server->output();
    // Nothing to download: from the first text straight to the last.
    EXPECT_EQ("正在检测更新... [..............................]   0%\n"
              "更新完成 [##############################] 100%\n",
              second.out);
}

// --verify finds what was spoilt below the save directory, a package entry among it, repairs it,
// says so, and starts nothing.
TEST_F(UpdateRunTest, VerifyRepairsCorruptedAndDeletedPackageEntries)
{
    const ProgramRun install = Run();
    ASSERT_EQ(kExitHandedOver, install.exitCode) << install.out << install.err;
    EXPECT_EQ(ExpectedRecord(), UpdaterRecord());
    fs::remove(m_record);
    const size_t requests = NginxRequests();

    // Same size, other bytes; a file gone; and a file of the group itself changed.
    WriteFile(m_game / "client/maps/map1.txt", "MAP ONE");
    fs::remove(m_game / "client/maps/地图2.txt");
    const std::string resource = ReadFile(m_game / "client/data/资源.dat");
    WriteFile(m_game / "client/data/资源.dat", std::string(resource.size(), 'R'));
    fs::remove_all(m_game / "Log");

    const ProgramRun verify = Run(false, {"--verify"});
    ASSERT_EQ(kExitVerified, verify.exitCode) << verify.out << verify.err;
    EXPECT_EQ("", verify.err);
    EXPECT_TRUE(boost::algorithm::ends_with(
        verify.out, "更新完成 [##############################] 100%\n"
                    "校验完成：检查文件 3 个，重新下载 1 个；检查更新包 1 个（包内文件 2 个），缺失 1 个，"
                    "不一致 1 个，重新解压 1 个包\n"))
        << verify.out;
    EXPECT_EQ("map one", ReadFile(m_game / "client/maps/map1.txt"));
    EXPECT_EQ("地图二", ReadFile(m_game / "client/maps/地图2.txt"));
    EXPECT_EQ(resource, ReadFile(m_game / "client/data/资源.dat"));
    // The package on disk was right: unpacked again from there, not fetched.
    EXPECT_EQ(requests + 1, NginxRequests()) << m_nginx->accessLog();
    EXPECT_FALSE(fs::exists(m_record)) << "a verifying run starts nothing";
    const std::string log = ReadLogUtf8InGame();
    EXPECT_NE(std::string::npos, log.find("client/maps/map1.txt 与更新包不一致，重新解压 client/pack.zelt\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("client/maps/地图2.txt 不存在，重新解压 client/pack.zelt\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("校验完成：")) << log;

    // All right now: the next verifying run finds nothing.
    const ProgramRun again = Run(false, {"--verify"});
    ASSERT_EQ(kExitVerified, again.exitCode) << again.out << again.err;
    EXPECT_TRUE(boost::algorithm::ends_with(again.out,
                                            "重新下载 0 个；检查更新包 1 个（包内文件 2 个），缺失 0 个，"
                                            "不一致 0 个，重新解压 0 个包\n"))
        << again.out;
    EXPECT_EQ(requests + 1, NginxRequests());
}

// The same run with the window (on Qt's offscreen platform): it ends the process with 0 from
// inside the hand-over, while the worker waits in it.
TEST_F(UpdateRunTest, WindowHandsOverAndEndsTheProcess)
{
    const ProgramRun run = Run(true);
    ASSERT_EQ(kExitHandedOver, run.exitCode) << run.out << run.err;
    EXPECT_EQ("", run.out) << "the window writes nothing on the console";
    EXPECT_EQ(ExpectedRecord(), UpdaterRecord());
    EXPECT_EQ("map one", ReadFile(m_game / "client/maps/map1.txt"));
}

// The version server delivers a new launcher: the run goes on to its end, then the launcher
// exits, the shell puts the new program under both names, and the restarted launcher runs its
// own update and starts the updater.
TEST_F(UpdateRunTest, NewLauncherReplacesItselfAndRestarts)
{
    WriteFiles(true);
    fs::copy_file(kProgram, m_published / "Launcher.exe");
    const std::string newLauncher = ReadFile(m_published / "Launcher.exe");
    // The installed one differs by a few bytes that the program never reads.
    std::ofstream(m_game / "Verudizi.exe", std::ios::app | std::ios::binary) << "old build";
    ASSERT_NE(newLauncher, ReadFile(m_game / "Verudizi.exe"));

    const ProgramRun run = Run();
    ASSERT_EQ(kExitHandedOver, run.exitCode) << run.out << run.err;
    EXPECT_EQ(ExpectedRecord(), UpdaterRecord()) << "the restarted launcher did not hand over";

    EXPECT_EQ(newLauncher, ReadFile(m_game / "Verudizi.exe"));
    EXPECT_EQ(newLauncher, ReadFile(m_game / "Launcher.exe"));
    EXPECT_FALSE(fs::exists(m_game / "Launcher.exe.tmp"));
    EXPECT_TRUE(IsOwnerExecutable(m_game / "Verudizi.exe"));
    EXPECT_TRUE(IsOwnerExecutable(m_game / "Launcher.exe"));
    // Two runs, two logs; the second found its launcher current and fetched no new one.
    EXPECT_TRUE(WaitUntil(LauncherLockFree, 20s));
    EXPECT_EQ(1u, m_server->countInOutput("\"Launcher.exe\" sent ")) << m_server->output();
    EXPECT_EQ(1u, m_server->countInOutput("\"Launcher.exe\" current")) << m_server->output();
}

} // namespace
