// The hand-over: which updater is started, with what argument and from which directory, and the
// detached shell that puts a new launcher in place. Everything runs for real: the "updater" is
// a shell script that records what it was given, the "new launcher" one that leaves a marker.

#include "update/Launch.hpp"

#include "support/Log.hpp"
#include "support/Text.hpp"
#include "tests/common/TestDir.hpp"
#include "update/Steps.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// Waits (bounded) for a started process; returns its wait status, or -1 after killing it.
int WaitForExit(pid_t pid)
{
    for (int i = 0; i < 400; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "process " << pid << " did not end within 10 s";
    return -1;
}

bool IsOwnerExecutable(const fs::path& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

// What the fake updater saw.
struct Record {
    std::string cwd;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> facts;
};

class LaunchTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        m_record = m_dir / "record.txt";
    }

    // A program that writes its working directory, its arguments, its session and what its
    // standard input and descriptor `probeFd` are into record.txt, then ends.
    std::string FakeUpdater(int probeFd = 9) const
    {
        std::ostringstream script;
        script << "#!/bin/sh\n"
               << "out='" << m_record.string() << "'\n"
               << "{\n"
               << "  printf 'cwd=%s\\n' \"$(pwd)\"\n"
               << "  printf 'argc=%s\\n' \"$#\"\n"
               << "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
               << "  printf 'pid=%s\\n' \"$$\"\n"
               << "  printf 'sid=%s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\"\n"
               << "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
               << "  if [ -e /proc/$$/fd/" << probeFd
               << " ]; then echo probe=open; else echo probe=closed; fi\n"
               << "} > \"$out.part\"\n"
               << "mv \"$out.part\" \"$out\"\n";
        return script.str();
    }

    Record ReadRecord() const
    {
        Record record;
        std::istringstream in(ReadFile(m_record));
        std::string line;
        while (std::getline(in, line)) {
            const size_t equals = line.find('=');
            const std::string key = line.substr(0, equals);
            const std::string value = line.substr(equals + 1);
            if (key == "cwd") {
                record.cwd = value;
            } else if (key == "arg") {
                record.arguments.push_back(value);
            } else {
                record.facts[key] = value;
            }
        }
        return record;
    }

    fs::path m_record;
};

TEST_F(LaunchTest, LauncherDirectoryIsTheDirectoryOfTheRunningProgram)
{
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    EXPECT_EQ(fs::path(self).parent_path(), LauncherDirectory());
    EXPECT_TRUE(LauncherDirectory().is_absolute());
}

// Which program starts, from which directory: Q below saveDir wins when it is a file.
TEST_F(LaunchTest, UpdaterFromSaveDirectoryOrLauncherDirectory)
{
    struct Case {
        const char* name;
        std::string updaterProgram;
        std::string saveDir;
        std::vector<std::string> files;       // created, relative to D
        std::vector<std::string> directories; // created, relative to D
        std::string expectedProgram;          // relative to D
        std::string expectedCwd;              // relative to D, "" for D itself
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"empty saveDir: P in D", "updater/Updater.exe", "", {"updater/Updater.exe"}, {}, "updater/Updater.exe", ""},
        {"Q present", "updater/Updater.exe", "game", {"game/updater/Updater.exe", "updater/Updater.exe"}, {},
         "game/updater/Updater.exe", "game"},
        {"Q absent: P", "updater/Updater.exe", "game", {"updater/Updater.exe"}, {"game"}, "updater/Updater.exe", ""},
        {"Q a directory: P", "updater/Updater.exe", "game", {"updater/Updater.exe"}, {"game/updater/Updater.exe"},
         "updater/Updater.exe", ""},
        {"backslashes of the manifest", "updater\\Updater.exe", "game", {"game/updater/Updater.exe"}, {},
         "game/updater/Updater.exe", "game"},
        {"nested save directory", "bin/up.sh", "data/client", {"data/client/bin/up.sh"}, {}, "data/client/bin/up.sh",
         "data/client"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path launcherDir = m_dir / c.name;
        for (const std::string& dir : c.directories) {
            fs::create_directories(launcherDir / dir);
        }
        for (const std::string& file : c.files) {
            WriteFile(launcherDir / file, FakeUpdater());
        }
        UpdateContext context;
        context.updaterProgram = c.updaterProgram;
        context.fileGroup->saveDir = c.saveDir;

        const UpdaterPlace place = ChooseUpdaterPlace(launcherDir, context);
        EXPECT_EQ(launcherDir / c.expectedProgram, place.program);
        EXPECT_EQ(c.expectedCwd.empty() ? launcherDir : launcherDir / c.expectedCwd, place.workingDirectory);

        fs::remove(m_record);
        const StartedProcess started = StartNextProgram(launcherDir, context);
        ASSERT_TRUE(started) << std::strerror(started.error);
        EXPECT_EQ(0, WaitForExit(started.pid));
        EXPECT_EQ(fs::canonical(place.workingDirectory).string(), ReadRecord().cwd);
    }
}

// The game client path is the updater's whole command line: one argument however it looks, or
// none at all.
TEST_F(LaunchTest, GameClientPathIsOneArgumentOrNone)
{
    struct Case {
        std::string gameClientPath; // UTF-8; the context holds it as GBK
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"client/game.exe", {"client/game.exe"}},
        {"C:\\Games\\My Game\\game.exe -window", {"C:\\Games\\My Game\\game.exe -window"}},
        {"  two  spaces and \"quotes\" 'and' $HOME; ls", {"  two  spaces and \"quotes\" 'and' $HOME; ls"}},
        {"客户端/游戏.exe", {"客户端/游戏.exe"}},
    };
    WriteFile("updater/Updater.exe", FakeUpdater());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gameClientPath);
        UpdateContext context;
        context.gameClientPath = Gbk(c.gameClientPath);
        fs::remove(m_record);
        const StartedProcess started = StartNextProgram(m_dir, context);
        ASSERT_TRUE(started);
        EXPECT_EQ(0, WaitForExit(started.pid));
        const Record record = ReadRecord();
        EXPECT_EQ(std::to_string(c.expected.size()), record.facts.at("argc"));
        EXPECT_EQ(c.expected, record.arguments);
    }
}

// A downloaded updater has mode 0644; it is made executable and runs detached from the
// launcher: own session, no terminal input, none of the launcher's descriptors.
TEST_F(LaunchTest, UpdaterIsMadeExecutableAndDetached)
{
    // A descriptor the launcher forgot to mark close-on-exec.
    const int leaky = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaky, 3);
    ASSERT_LT(leaky, 10) << "the shell keeps its own descriptors from 10 up";
    WriteFile("updater/Updater.exe", FakeUpdater(leaky));
    ::chmod("updater/Updater.exe", 0644);
    ASSERT_FALSE(IsOwnerExecutable("updater/Updater.exe"));

    UpdateContext context;
    const StartedProcess started = StartNextProgram(m_dir, context);
    ::close(leaky);
    ASSERT_TRUE(started) << std::strerror(started.error);
    EXPECT_EQ(0, WaitForExit(started.pid));
    EXPECT_TRUE(IsOwnerExecutable("updater/Updater.exe"));
    const Record record = ReadRecord();
    EXPECT_EQ(std::to_string(started.pid), record.facts.at("pid"));
    EXPECT_EQ(std::to_string(started.pid), record.facts.at("sid")) << "not a session leader";
    EXPECT_EQ("/dev/null", record.facts.at("stdin"));
    EXPECT_EQ("closed", record.facts.at("probe"));
}

// The log's last word on a run says what was started, with what, from where.
TEST_F(LaunchTest, UpdaterStartIsLoggedWithProgramArgumentAndDirectory)
{
    WriteFile("game/updater/Updater.exe", FakeUpdater());
    UpdateContext context;
    context.fileGroup->saveDir = "game";
    context.gameClientPath = Gbk("客户端/游戏.exe -window");

    const StartedProcess started = StartNextProgram(m_dir, context);
    ASSERT_TRUE(started) << std::strerror(started.error);
    EXPECT_EQ(0, WaitForExit(started.pid));

    EXPECT_EQ(ReadLogUtf8(), "启动更新程序: " + (m_dir / "game/updater/Updater.exe").string() +
                                 " 参数: 客户端/游戏.exe -window 目录: " + (m_dir / "game").string() + "\n");
}

TEST_F(LaunchTest, MissingUpdaterFailsAndIsLogged)
{
    UpdateContext context;
    context.updaterProgram = "updater/Nowhere.exe";
    const StartedProcess started = StartNextProgram(m_dir, context);
    EXPECT_FALSE(started);
    EXPECT_EQ(ENOENT, started.error);
    EXPECT_FALSE(LaunchNextProgram(context)); // below the test program's own directory: absent too
    EXPECT_TRUE(boost::algorithm::contains(
        ReadLogUtf8(), "启动更新程序: " + (m_dir / "updater/Nowhere.exe").string() + " 参数:  目录: " +
                           m_dir.string() + "\n启动程序失败： " + (m_dir / "updater/Nowhere.exe").string()))
        << ReadLogUtf8();
}

// The new launcher arrives as Launcher.exe.tmp; the shell waits, puts it under both names, makes
// them executable and starts Verudizi.exe from the launcher directory. The directory name is
// hostile on purpose: it reaches the shell only as "$1".
TEST_F(LaunchTest, ReplacementPutsTheNewLauncherInPlaceAndRestartsIt)
{
    const fs::path launcherDir = m_dir / "Game dir 'q' \"dq\" $HOME `id` ; &";
    const std::string newLauncher = "#!/bin/sh\npwd > restarted.txt\necho \"args=$#\" >> restarted.txt\n";
    WriteFile(launcherDir / "Launcher.exe", "old launcher");
    WriteFile(launcherDir / "Verudizi.exe", "old launcher");
    WriteFile(launcherDir / "Launcher.exe.tmp", newLauncher);
    WriteFile(launcherDir / "updater/Updater.exe", FakeUpdater());

    UpdateContext context;
    context.launcherReplaced = true;
    const auto began = std::chrono::steady_clock::now();
    const StartedProcess started = StartNextProgram(launcherDir, context);
    ASSERT_TRUE(started) << std::strerror(started.error);
    const int status = WaitForExit(started.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900)) << "no pause first";

    EXPECT_EQ(newLauncher, ReadFile(launcherDir / "Launcher.exe"));
    EXPECT_EQ(newLauncher, ReadFile(launcherDir / "Verudizi.exe"));
    EXPECT_FALSE(fs::exists(launcherDir / "Launcher.exe.tmp"));
    EXPECT_TRUE(IsOwnerExecutable(launcherDir / "Launcher.exe"));
    EXPECT_TRUE(IsOwnerExecutable(launcherDir / "Verudizi.exe"));
    EXPECT_EQ(launcherDir.string() + "\nargs=0\n", ReadFile(launcherDir / "restarted.txt"));
    EXPECT_FALSE(fs::exists(m_record)) << "the updater must not start when the launcher was replaced";
    EXPECT_EQ(ReadLogUtf8(), "替换登陆器: Launcher.exe.tmp -> Launcher.exe, Verudizi.exe 目录: " +
                                 launcherDir.string() + "\n");
    fs::remove_all(m_dir / kLogDirectory); // the test's own run log
    EXPECT_EQ(1u, std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()))
        << "nothing may appear outside the launcher directory";
}

// Without a directory to go to, the shell stops: copying in whatever directory it started in
// would overwrite files that are not the launcher's.
TEST_F(LaunchTest, ReplacementStopsWhenTheDirectoryIsGone)
{
    WriteFile("Launcher.exe", "not ours");
    WriteFile("Launcher.exe.tmp", "not ours either");
    UpdateContext context;
    context.launcherReplaced = true;
    const StartedProcess started = StartNextProgram(m_dir / "missing", context);
    ASSERT_TRUE(started);
    const int status = WaitForExit(started.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_EQ("not ours", ReadFile("Launcher.exe"));
    EXPECT_EQ("not ours either", ReadFile("Launcher.exe.tmp"));
    EXPECT_FALSE(fs::exists("Verudizi.exe"));
}

} // namespace
