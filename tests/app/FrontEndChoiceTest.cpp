// Window or console, decided from the environment before Qt is asked for anything.

#include "app/qt/FrontEndChoice.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sets the display variables for one test and puts the old values back.
class DisplayEnvironment {
public:
    DisplayEnvironment()
    {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
            ::unsetenv(name);
        }
    }
    ~DisplayEnvironment()
    {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

private:
    static constexpr const char* kNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                             "XDG_RUNTIME_DIR"};
    std::map<std::string, std::optional<std::string>> m_saved;
};

// An Xvfb on a display number it picks itself; number() is empty when none could be started.
class Xvfb {
public:
    Xvfb()
    {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            // -noreset: the probes below connect one after the other, and a server that resets
            // when its last client leaves would refuse the next for a moment.
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
                     "320x240x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd poller{fds[0], POLLIN, 0};
        char c = 0;
        while (m_pid > 0 && ::poll(&poller, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        m_display = number.empty() ? "" : ":" + number;
    }
    ~Xvfb()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            (void)::waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

TEST(FrontEndChoiceTest, NoDisplayMeansConsole)
{
    DisplayEnvironment environment;
    EXPECT_EQ(FrontEnd::Console, ChooseFrontEnd());
    environment.set("DISPLAY", "");
    EXPECT_EQ(FrontEnd::Console, ChooseFrontEnd());
}

TEST(FrontEndChoiceTest, ChosenQtPlatformMeansWindow)
{
    DisplayEnvironment environment;
    environment.set("QT_QPA_PLATFORM", "offscreen");
    EXPECT_EQ(FrontEnd::Window, ChooseFrontEnd());
}

// A DISPLAY (or WAYLAND_DISPLAY) that names no server must not hand the start to Qt, which
// would end the process.
TEST(FrontEndChoiceTest, DeadDisplaysMeanConsole)
{
    DisplayEnvironment environment;
    environment.set("DISPLAY", ":4711");
    EXPECT_FALSE(XServerAccepts(":4711"));
    EXPECT_EQ(FrontEnd::Console, ChooseFrontEnd());
    environment.set("XDG_RUNTIME_DIR", "/nonexistent");
    environment.set("WAYLAND_DISPLAY", "wayland-4711");
    EXPECT_EQ(FrontEnd::Console, ChooseFrontEnd());
}

TEST(FrontEndChoiceTest, LiveXServerMeansWindow)
{
    Xvfb server;
    if (server.display().empty()) {
        GTEST_SKIP() << "Xvfb could not be started";
    }
    DisplayEnvironment environment;
    environment.set("DISPLAY", server.display());
    EXPECT_TRUE(XServerAccepts(server.display().c_str()));
    EXPECT_EQ(FrontEnd::Window, ChooseFrontEnd());
}

} // namespace
