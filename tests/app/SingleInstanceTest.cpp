// The machine-wide lock: one holder at a time, across processes, freed by the kernel however the
// holder ends, and never passed on to the programs the launcher starts.

#include "support/SingleInstance.hpp"
#include "support/Process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string UniqueName(const char* what)
{
    return std::string("launcher-test-") + what + "-" + std::to_string(::getpid());
}

// A child process that takes the lock, reports whether it got it over a pipe, and then waits to
// be killed.
class LockHolder {
public:
    explicit LockHolder(const std::string& name)
    {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            SingleInstance lock(name);
            const char state = lock.state() == SingleInstance::State::Acquired ? 'A' : 'N';
            (void)!::write(fds[1], &state, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(fds[1]);
        if (m_pid > 0) {
            char state = 0;
            m_acquired = ::read(fds[0], &state, 1) == 1 && state == 'A';
        }
        ::close(fds[0]);
    }
    ~LockHolder() { kill(); }

    bool acquired() const { return m_acquired; }
    // Ends the holder the hard way: no clean-up of its own runs.
    void kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            (void)::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    bool m_acquired = false;
};

TEST(SingleInstanceTest, SecondHolderInTheSameProcessIsRefused)
{
    const std::string name = UniqueName("same");
    auto first = std::make_unique<SingleInstance>(name);
    EXPECT_EQ(SingleInstance::State::Acquired, first->state());
    EXPECT_EQ(SingleInstance::State::AlreadyTaken, SingleInstance(name).state());
    EXPECT_EQ(SingleInstance::State::Acquired, SingleInstance(name + "-other").state());
    first.reset();
    EXPECT_EQ(SingleInstance::State::Acquired, SingleInstance(name).state());
}

TEST(SingleInstanceTest, HeldByAnotherProcessUntilItIsKilled)
{
    const std::string name = UniqueName("child");
    LockHolder holder(name);
    ASSERT_TRUE(holder.acquired());
    EXPECT_EQ(SingleInstance::State::AlreadyTaken, SingleInstance(name).state());
    holder.kill();
    EXPECT_EQ(SingleInstance::State::Acquired, SingleInstance(name).state());
}

TEST(SingleInstanceTest, LauncherNameIsOneForTheMachine)
{
    EXPECT_STREQ("Global\\ZELTLauncher", SingleInstance::kLauncherLockName);
}

// The updater (or the restarted launcher) outlives the launcher: if it inherited the socket, the
// next launcher would be refused for as long as it runs.
TEST(SingleInstanceTest, StartedProgramsDoNotInheritTheLock)
{
    const std::string name = UniqueName("inherit");
    auto lock = std::make_unique<SingleInstance>(name);
    ASSERT_EQ(SingleInstance::State::Acquired, lock->state());
    const StartedProcess sleeper = StartDetachedShell("sleep 3", {});
    ASSERT_TRUE(sleeper);
    lock.reset();
    EXPECT_EQ(SingleInstance::State::Acquired, SingleInstance(name).state());
    ::kill(sleeper.pid, SIGKILL);
    (void)::waitpid(sleeper.pid, nullptr, 0);
}

} // namespace
