#pragma once
// A test directory with a player's directory "player" that holds the real launcher program, for
// end-to-end tests that run it on the console against real servers.
//
//   WriteFile("source/updater/Updater.exe", UpdaterThatNotes("'%s' \"$1\""));
//   ASSERT_EQ(RunLauncher(), 0);
//   EXPECT_EQ(UpdaterNote(), "bin/game");
//
// The program is LAUNCHER_BINARY_DIR/bin/Verudizi.exe; without it (LAUNCHER_BUILD_APP=OFF) the
// test is skipped.

#include "support/Text.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <csignal>
#include <functional>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

class PlayerDirTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        const boost::filesystem::path launcher = std::string(LAUNCHER_BINARY_DIR) + "/bin/Verudizi.exe";
        if (!boost::filesystem::exists(launcher)) {
            GTEST_SKIP() << "the launcher program is not built here (LAUNCHER_BUILD_APP=OFF)";
        }
        boost::filesystem::create_directories("player");
        boost::filesystem::copy_file(launcher, "player/Verudizi.exe");
    }

    void TearDown() override
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            (void)FinishLauncher();
        }
        TestDir::TearDown();
    }

    // An updater program that leaves a note of printf's arguments (shell words) in its working
    // directory. The note is moved into place whole, so that it is never read half written.
    static std::string UpdaterThatNotes(const std::string& printfArguments)
    {
        return "#!/bin/sh\nprintf " + printfArguments +
               " > updater/started.part && mv updater/started.part updater/started.txt\n";
    }

    // Starts the launcher on the console in the player's directory; FinishLauncher waits for it
    // and returns its exit status.
    void StartLauncher()
    {
        (void)boost::filesystem::remove("player/game/updater/started.txt");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execl("/bin/sh", "sh", "-c",
                    "cd player && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 120 "
                    "./Verudizi.exe >launcher-output.txt 2>&1",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    int FinishLauncher()
    {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int RunLauncher()
    {
        StartLauncher();
        return FinishLauncher();
    }

    // Waits while the launcher runs until reached() holds, then kills the launcher program itself
    // with SIGKILL (no chance to clean up, as a power cut or the task manager would end it) and
    // waits for it. False when the launcher ended before reached() held.
    bool KillLauncherWhen(const std::function<bool()>& reached)
    {
        while (!reached()) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            ::usleep(200);
        }
        // The program runs under sh and timeout: find it by its own file.
        const boost::filesystem::path program = boost::filesystem::canonical("player/Verudizi.exe");
        for (const auto& entry : boost::filesystem::directory_iterator("/proc")) {
            boost::system::error_code ec;
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") == std::string::npos &&
                boost::filesystem::read_symlink(entry.path() / "exe", ec) == program && !ec) {
                ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
            }
        }
        (void)FinishLauncher();
        return true;
    }

    // The updater is started detached; wait for the note it leaves.
    static std::string UpdaterNote()
    {
        for (int i = 0; i < 100 && !boost::filesystem::exists("player/game/updater/started.txt"); ++i) {
            ::usleep(50000);
        }
        return ReadFile("player/game/updater/started.txt");
    }

    // The player's run logs, as UTF-8.
    static std::string PlayerLog()
    {
        std::string all;
        if (boost::filesystem::is_directory("player/Log")) {
            for (const auto& entry : boost::filesystem::directory_iterator("player/Log")) {
                all += ReadFile(entry.path());
            }
        }
        return NarrowToUtf8(all);
    }

private:
    pid_t m_pid = -1;
};
