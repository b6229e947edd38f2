// Start-up refusals: a second launcher, and a directory where "writeTest.txt" cannot be made.
// Neither leaves anything behind.

#include "app/StartUp.hpp"
#include "support/SingleInstance.hpp"
#include "tests/app/AppTestSupport.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

// Fixture for the start-up checks; each test gets its own directory m_dir, and the lock name and
// the directory listing below are both taken from it.
class StartUpTest : public TestDir {
protected:
    // A lock name of this test alone, so a launcher running on the machine is not disturbed.
    std::string LockName() const { return "launcher-test-" + m_dir.filename().string(); }

    // Names are sorted so that tests can compare against a fixed vector whatever order the
    // directory is read in.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Holds the alerts raised during the test as (title, text) pairs, in the shape of Alerts
    // below.
    AlertRecorder m_alerts;
};

using Alerts = std::vector<std::pair<std::string, std::string>>;

TEST_F(StartUpTest, SecondInstanceIsRefusedWithoutTouchingAnything)
{
    SingleInstance first(LockName());
    ASSERT_EQ(SingleInstance::State::Acquired, first.state());
    // second uses first's name, so it reports AlreadyTaken; CheckStartUp must refuse before it
    // makes any probe file, which the empty listing checks.
    SingleInstance second(LockName());
    EXPECT_EQ(StartUpResult::AlreadyRunning, CheckStartUp(second));
    EXPECT_EQ((Alerts{{"错误", "不能多次启动登录器"}}), m_alerts.alerts());
    EXPECT_TRUE(Entries().empty());
}

TEST_F(StartUpTest, ReadOnlyProbeFileIsRefused)
{
    // A leftover probe with mode 0444: the refusal must keep both the file and its content.
    WriteFile("writeTest.txt", "left by someone");
    ::chmod("writeTest.txt", 0444);
    SingleInstance lock(LockName());
    EXPECT_EQ(StartUpResult::NoWriteAccess, CheckStartUp(lock));
    EXPECT_EQ((Alerts{{"错误", "没有写文件权限，更改游戏目录"}}), m_alerts.alerts());
    EXPECT_EQ(std::vector<std::string>{"writeTest.txt"}, Entries());
    EXPECT_EQ("left by someone", ReadFile("writeTest.txt"));
}

TEST_F(StartUpTest, ReadOnlyDirectoryIsRefused)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only directories";
    }
    ::chmod(m_dir.c_str(), 0555);
    SingleInstance lock(LockName());
    // The directory's mode is put back right after this call, before any check, so a failed
    // expectation cannot leave it unwritable for the clean-up.
    EXPECT_EQ(StartUpResult::NoWriteAccess, CheckStartUp(lock));
    ::chmod(m_dir.c_str(), 0755);
    EXPECT_EQ((Alerts{{"错误", "没有写文件权限，更改游戏目录"}}), m_alerts.alerts());
    EXPECT_TRUE(Entries().empty());
}

TEST_F(StartUpTest, ProbeLeavesNothingBehindAndOverwritesALeftover)
{
    // Two passes: one in an empty directory, and one with an ordinary writable leftover that the
    // probe must overwrite and then remove as well.
    for (const bool leftover : {false, true}) {
        SCOPED_TRACE(leftover);
        if (leftover) {
            WriteFile("writeTest.txt", "an ordinary leftover");
        }
        SingleInstance lock(LockName());
        EXPECT_EQ(StartUpResult::Ready, CheckStartUp(lock));
        EXPECT_TRUE(Entries().empty());
    }
    EXPECT_TRUE(m_alerts.alerts().empty());
}

// A lock that cannot be tried does not stop the launcher.
TEST_F(StartUpTest, UnavailableLockDoesNotRefuse)
{
    SingleInstance lock(std::string(200, 'x')); // longer than a socket name can be
    // Asserted first, so the test really covers a lock that could not be tried.
    ASSERT_EQ(SingleInstance::State::Unavailable, lock.state());
    EXPECT_EQ(StartUpResult::Ready, CheckStartUp(lock));
    EXPECT_TRUE(m_alerts.alerts().empty());
}

} // namespace
