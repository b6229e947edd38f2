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

// Runs PrintInformationRequested on the given words as if they followed the program name, and
// hands back through `printed` whatever it wrote; the vector is taken by value so the name can be
// put in front without touching the caller's list.
bool Requested(std::vector<std::string> arguments, std::string& printed)
{
    arguments.insert(arguments.begin(), "Verudizi.exe");
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        // The pointers lead into the strings of `arguments`, so they stay valid only while that
        // vector is left unchanged, which holds until the call below returns.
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
        // The help text must list the exit codes; the value 3 is checked here because it is the
        // code of a run refused at start.
        EXPECT_THAT(printed, HasSubstr("  3  refused at start"));
    }
    // The values the build was configured with, not only the defaults.
    ASSERT_TRUE(Requested({"-platform", "offscreen", "--version"}, printed));
    // The version output must carry the launcher version, both version server hosts joined by ", "
    // and the default updater program.
    EXPECT_THAT(printed, HasSubstr(kLauncherVersion));
    EXPECT_THAT(printed, HasSubstr(kVersionServerHost1 + ", " + kVersionServerHost2));
    EXPECT_THAT(printed, HasSubstr("default updater: " + kDefaultUpdaterProgram));

    // What the launcher was always started with, and Qt's own options, start a run as before.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"-platform", "offscreen"}, {"--unknown"}}) {
        // No arguments, Qt's own options and an unknown word all fall through to a normal run, and
        // nothing may be printed for them.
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
    // Each case is copied so that the program name can be inserted without changing the const
    // table.
    for (Case c : cases) {
        std::string printed;
        // A verifying run is a real run, so asking for it must not count as a request only to
        // print.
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
    // The shell writes the output into help.txt, so that file is the one entry the directory may
    // have afterwards.
    const std::string command = program.string() + " --help >help.txt 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, so the exit code can only be read after WIFEXITED
    // confirms the program ended normally.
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

namespace {

TEST(CommandLine, LimitRateTakesBytesPerSecondWithSuffixes)
{
    struct Case {
        std::vector<std::string> arguments;
        bool accepted;
        std::uint64_t rate; // what the limit is afterwards (it starts at 7)
    };
    // K and M are multiples of 1024, so 500K gives 512000, 2M gives 2097152, and lowercase 1.5m
    // gives 1.5 × 1048576 = 1572864. A bare number means bytes, and 0 is accepted. A missing
    // value, a word, a negative value and a G suffix are refused.
    const Case cases[] = {
        {{}, true, 7},
        {{"--limit-rate", "500K"}, true, 512000},
        {{"--limit-rate=2M"}, true, 2097152},
        {{"--verify", "--limit-rate", "1.5m"}, true, 1572864},
        {{"--limit-rate", "250000"}, true, 250000},
        {{"--limit-rate", "0"}, true, 0},
        {{"--limit-rate"}, false, 7},
        {{"--limit-rate", "fast"}, false, 7},
        {{"--limit-rate=-5K"}, false, 7},
        {{"--limit-rate", "5G"}, false, 7},
    };
    for (Case c : cases) {
        c.arguments.insert(c.arguments.begin(), "Verudizi.exe");
        std::vector<char*> argv;
        for (std::string& argument : c.arguments) {
            argv.push_back(&argument[0]);
        }
        // The limit starts at 7, so every refused case also shows that it was left untouched.
        std::uint64_t rate = 7;
        std::string error;
        EXPECT_EQ(ReadRateLimit(static_cast<int>(argv.size()), argv.data(), rate, error), c.accepted)
            << c.arguments.back();
        EXPECT_EQ(rate, c.rate) << c.arguments.back();
        // An error text must be written exactly when the value is refused.
        EXPECT_EQ(error.empty(), c.accepted) << error;
    }
    std::string printed;
    ASSERT_TRUE(Requested({"--help"}, printed));
    EXPECT_THAT(printed, HasSubstr("--limit-rate RATE"));
    EXPECT_THAT(printed, HasSubstr("--verify"));
}

} // namespace
