// --help and --version: they print and end, before the launcher touches its lock or any file;
// --verify asks for a verifying run.

#include "app/CommandLine.hpp"
#include "support/Defaults.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = boost::filesystem;
using ::testing::HasSubstr;

namespace {

bool Requested(std::vector<std::string> arguments, std::string& printed)
{
    arguments.insert(arguments.begin(), "Verudizi.exe");
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    std::ostringstream out;
    const bool requested = PrintInformationRequested(static_cast<int>(argv.size()), argv.data(), out);
    printed = out.str();
    return requested;
}

TEST(CommandLine, HelpAndVersionAreAnsweredEverythingElseIsLeftAlone)
{
    std::string printed;
    for (const char* help : {"--help", "-h"}) {
        ASSERT_TRUE(Requested({help}, printed)) << help;
        EXPECT_THAT(printed, HasSubstr("--version"));
        EXPECT_THAT(printed, HasSubstr("--verify"));
        EXPECT_THAT(printed, HasSubstr("Exit codes:"));
        EXPECT_THAT(printed, HasSubstr("  3  refused at start"));
    }
    // The values the build was configured with, not only the defaults.
    ASSERT_TRUE(Requested({"-platform", "offscreen", "--version"}, printed));
    EXPECT_THAT(printed, HasSubstr(kLauncherVersion));
    EXPECT_THAT(printed, HasSubstr(kVersionServerHost1 + ", " + kVersionServerHost2));
    EXPECT_THAT(printed, HasSubstr("default updater: " + kDefaultUpdaterProgram));

    // What the launcher was always started with, and Qt's own options, start a run as before.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"-platform", "offscreen"}, {"--unknown"}}) {
        EXPECT_FALSE(Requested(arguments, printed));
        EXPECT_EQ(printed, "");
    }
}

TEST(CommandLine, VerifyIsAskedForOnlyByItsOwnWord)
{
    struct Case {
        std::vector<std::string> arguments;
        bool verify;
    };
    const Case cases[] = {
        {{}, false},
        {{"--verify"}, true},
        {{"-platform", "offscreen", "--verify"}, true},
        {{"--verify=yes"}, false},
        {{"-verify"}, false},
        {{"verify"}, false},
    };
    for (Case c : cases) {
        std::string printed;
        EXPECT_FALSE(Requested(c.arguments, printed)) << "--verify runs, it does not only print";
        c.arguments.insert(c.arguments.begin(), "Verudizi.exe");
        std::vector<char*> argv;
        for (std::string& argument : c.arguments) {
            argv.push_back(&argument[0]);
        }
        EXPECT_EQ(VerifyRequested(static_cast<int>(argv.size()), argv.data()), c.verify)
            << c.arguments.back();
    }
}

class CommandLineProgram : public TestDir {};

TEST_F(CommandLineProgram, HelpOfTheRealProgramRunsNothing)
{
    const fs::path program = fs::path(LAUNCHER_BINARY_DIR) / "bin" / "Verudizi.exe";
    const std::string command = program.string() + " --help >help.txt 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_THAT(ReadFile("help.txt"), HasSubstr("Usage: Verudizi.exe"));
    // No log, no updater directory, no write probe: only what the shell wrote.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"help.txt"});
}

} // namespace
