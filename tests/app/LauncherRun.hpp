#pragma once
// The real program, build/bin/Verudizi.exe, copied into a temporary game directory and run as a
// player starts it, in console mode (no display in its environment) or in its window on Qt's
// offscreen platform, for the end-to-end tests of tests/app.

#include "support/SingleInstance.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace launcher_run {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

inline const fs::path kProgram = fs::path(LAUNCHER_BINARY_DIR) / "bin" / "Verudizi.exe";

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(25ms);
    }
    return true;
}

inline bool IsOwnerExecutable(const fs::path& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

// The machine-wide lock is free again (a launcher started in the background has ended).
inline bool LauncherLockFree()
{
    return SingleInstance(SingleInstance::kLauncherLockName).state() != SingleInstance::State::AlreadyTaken;
}

struct ProgramRun {
    int exitCode = -1; // -1: killed after the time limit
    std::string out;
    std::string err;
};

class EndToEndTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
        ASSERT_TRUE(WaitUntil(LauncherLockFree, 10s)) << "another launcher holds the machine-wide lock";
        m_game = m_dir / "game";
        fs::create_directories(m_game);
        fs::copy_file(kProgram, m_game / "Verudizi.exe");
    }

    void TearDown() override
    {
        // A launcher restarted in the background must not outlive the test and its directory.
        EXPECT_TRUE(WaitUntil(LauncherLockFree, 20s)) << "a launcher is still running";
        TestDir::TearDown();
    }

    // Starts game/Verudizi.exe with the game directory as its current directory, without any
    // display in its environment (window: with Qt's offscreen platform instead); standard output
    // and error go to files beside the game directory.
    pid_t Start(bool window = false, const std::vector<std::string>& arguments = {})
    {
        std::vector<std::string> kept;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable = *entry;
            if (!boost::algorithm::starts_with(variable, "DISPLAY=") &&
                !boost::algorithm::starts_with(variable, "WAYLAND_DISPLAY=") &&
                !boost::algorithm::starts_with(variable, "QT_QPA_PLATFORM=")) {
                kept.push_back(variable);
            }
        }
        if (window) {
            kept.push_back("QT_QPA_PLATFORM=offscreen");
        }
        std::vector<char*> environment;
        for (std::string& variable : kept) {
            environment.push_back(variable.data());
        }
        environment.push_back(nullptr);
        const std::string game = m_game.string();
        const std::string out = (m_dir / "stdout.txt").string();
        const std::string err = (m_dir / "stderr.txt").string();

        const pid_t pid = ::fork();
        if (pid == 0) {
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int inFd = ::open("/dev/null", O_RDONLY);
            if (outFd < 0 || errFd < 0 || inFd < 0 || ::chdir(game.c_str()) != 0) {
                ::_exit(126);
            }
            ::dup2(inFd, 0);
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            std::vector<char*> argv{const_cast<char*>("./Verudizi.exe")};
            for (const std::string& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            ::execve("./Verudizi.exe", argv.data(), environment.data());
            ::_exit(127);
        }
        return pid;
    }

    ProgramRun Wait(pid_t pid, std::chrono::seconds limit = 120s)
    {
        ProgramRun run;
        int status = 0;
        const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the launcher did not end within " << limit.count() << " s";
        } else if (WIFEXITED(status)) {
            run.exitCode = WEXITSTATUS(status);
        } else {
            ADD_FAILURE() << "the launcher was ended by signal " << WTERMSIG(status);
        }
        run.out = ReadFile(m_dir / "stdout.txt");
        run.err = ReadFile(m_dir / "stderr.txt");
        return run;
    }

    ProgramRun Run(bool window = false, const std::vector<std::string>& arguments = {})
    {
        return Wait(Start(window, arguments));
    }

    std::vector<std::string> GameEntries() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_game)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    void PointAtVersionServer(const std::string& hostPort)
    {
        WriteFile(m_game / "test.cfg", "starter_cfg_host \"" + hostPort + "\"\n");
    }

    fs::path m_game;
};

} // namespace launcher_run
