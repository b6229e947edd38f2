/*
 * Runs the real release-tool binary as a shell command in a scratch directory and checks what
 * publish leaves behind. It reads back the manifest launcher_info.cfg through ReadLauncherInfo,
 * the copies served under out/http, the version server's lists files.cfg and delete_config.txt,
 * and the numbered releases and live channel. The Publish fixture keeps each run's standard error
 * in m_errors so every failed assertion can print it. Refusal cases each start from a fresh build
 * and no out directory, and dry runs and kept deletion orders are judged by what the tool printed
 * to stdout.txt.
 */
#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/Text.hpp"
#include "tests/common/TestDir.hpp"
#include "update/ConfigFiles.hpp"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fs = boost::filesystem;

namespace {

class Publish : public TestDir {
protected:
    // Runs release-tool with the arguments (a shell command line); returns its exit status and
    // leaves what it wrote on standard error in m_errors.
    int RunReleaseTool(const std::string& arguments)
    {
        // Both streams go to files in the current directory and each run overwrites them, so a
        // test must read stdout.txt before its next call to RunReleaseTool.
        const std::string command =
            std::string(LAUNCHER_BINARY_DIR) + "/bin/release-tool " + arguments + " >stdout.txt 2>stderr.txt";
        // std::system gives a wait status, not the exit code itself.
        const int status = std::system(command.c_str());
        m_errors = ReadFile("stderr.txt");
        // A tool ended by a signal yields -1, which matches neither the 0 nor the 2 the tests
        // expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A manifest that fails to parse only records a failed expectation with the log, so the test
    // goes on checking whatever context holds.
    void ReadManifest(UpdateContext& context)
    {
        EXPECT_TRUE(ReadLauncherInfo("out/version/launcher_info.cfg", context)) << ReadLogUtf8();
    }

    // Standard error of the most recent RunReleaseTool call, replaced on every call.
    std::string m_errors;
};

TEST_F(Publish, ManifestNamesEveryFileAndTheHostsServeItsBytes)
{
    WriteFile("game/bin/game", "client");
    WriteFile("game/updater/Updater.exe", "#!/bin/sh\n");
    WriteFile("game/昞文件.txt", "trail byte 0x5C"); // GBK 95 5C: the backslash must be escaped
    WriteFile("game/data/maps/1.map", std::string(5000, 'm'));
    WriteFile("game/data/2.map", "two");
    // The second host has no port and is still expected in the manifest, in the order given.
    ASSERT_EQ(RunReleaseTool("publish game out --host 127.0.0.1:8080 --host backup.example.net "
                             "--package data --gameclient bin/game --save-dir 游戏"),
              0)
        << m_errors;

    UpdateContext context;
    ReadManifest(context);
    // No --updater option was passed, so this is the default program name, and it matches the file
    // the build holds.
    EXPECT_EQ(context.updaterProgram, "updater/Updater.exe");
    EXPECT_EQ(context.gameClientPath, "bin/game");
    const FileGroup& group = *context.fileGroup;
    EXPECT_EQ(group.saveDir.string(), "游戏");
    EXPECT_EQ(group.hosts, (std::vector<std::string>{"127.0.0.1:8080", "backup.example.net"}));

    // Manifest names are narrow text, so they are converted to UTF-8 here to compare with the
    // source names; the four expected are bin/game, updater/Updater.exe, 昞文件.txt and data.zelt.
    std::map<std::string, FileInfo> byName;
    for (const auto& file : group.files) {
        byName[NarrowToUtf8(file->name)] = *file;
    }
    ASSERT_EQ(byName.size(), 4u); // the two maps travel in data.zelt
    EXPECT_EQ(byName.count("昞文件.txt"), 1u);
    // The narrow name must convert back to a single path component of the same name, the case a
    // trail byte equal to a backslash would break.
    EXPECT_EQ(PathFromNarrow(byName["昞文件.txt"].name).string(), "昞文件.txt");
    for (const auto& [name, file] : byName) {
        // The served copy sits at the manifest's path below out/http, which need not be its name,
        // and must match the manifest's digest and size.
        const fs::path served = fs::path("out/http") / file.path;
        EXPECT_EQ(ComputeFileSha1(served), file.sha1) << name;
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(served)), file.size) << name;
        // The package has no counterpart in the build to compare bytes with.
        if (name != "data.zelt") {
            EXPECT_EQ(ReadFile(served), ReadFile(fs::path("game") / name)) << name;
        }
    }

    // With no deletion orders and no new launcher, the list names only the manifest, with the
    // value "updater".
    const FlatConfig list = ReadFlatConfig("out/version/files.cfg");
    EXPECT_EQ(list, (FlatConfig{{kLauncherInfoFileName, "updater"}}));
}

TEST_F(Publish, RepublishingUnchangedContentGivesTheSameManifest)
{
    WriteFile("game/updater/Updater.exe", "#!/bin/sh\n");
    WriteFile("game/a.txt", "a");
    WriteFile("game/pkg/b.txt", "b");
    ASSERT_EQ(RunReleaseTool("publish game out --host h --package pkg"), 0) << m_errors;
    const std::string first = ReadFile("out/version/launcher_info.cfg");
    // The second publish goes into the same out directory as the first.
    ASSERT_EQ(RunReleaseTool("publish game out --host h --package pkg"), 0) << m_errors;
    // A package made anew from the same files must keep its digest, or every player would
    // download it again after each release.
    EXPECT_EQ(ReadFile("out/version/launcher_info.cfg"), first);
    // The same build published twice is two releases, each kept whole; the history of
    // manifests is no longer written.
    EXPECT_EQ(ReadFile("out/releases/000001/launcher_info.cfg"), first);
    EXPECT_EQ(ReadFile("out/releases/000002/launcher_info.cfg"), first);
    // After two publishes the live channel names the second release.
    EXPECT_EQ(ReadFile("out/channels/live"), "release 2\n");
    EXPECT_FALSE(fs::exists("out/history"));
}

TEST_F(Publish, DeletionOrdersAndANewLauncherAreListedForTheVersionServer)
{
    WriteFile("game/updater/Updater.exe", "#!/bin/sh\n");
    WriteFile("game/a.txt", "a");
    WriteFile("Verudizi.exe", "new launcher");
    ASSERT_EQ(RunReleaseTool("publish game out --host h --launcher Verudizi.exe "
                             "--delete 'old\\maps=20261212_120000' --delete 旧.log"),
              0)
        << m_errors;
    // Each extra file the version server offers is listed with an empty value, beside the manifest
    // entry.
    EXPECT_EQ(ReadFlatConfig("out/version/files.cfg"),
              (FlatConfig{
                  {kDeleteConfigFileName, ""}, {kLauncherExeName, ""}, {kLauncherInfoFileName, "updater"}}));
    // The backslash reaches the tool as given because the shell's single quotes keep it. The name
    // 旧.log is expected in its GBK form, so deletion names are stored in that encoding.
    EXPECT_EQ(ReadFlatConfig("out/version/delete_config.txt"),
              (FlatConfig{{"old\\maps", "20261212_120000"}, {Gbk("旧.log"), ""}}));
    // The launcher passed as Verudizi.exe is served under the name Launcher.exe.
    EXPECT_EQ(ReadFile("out/version/Launcher.exe"), "new launcher");
}

// Each bad input is refused with exit code 2 and one line that names it, before anything is
// written: a release that players cannot apply never reaches the servers.
TEST_F(Publish, RefusesWhatWouldBreakPlayersBeforeWritingAnything)
{
    struct Case {
        const char* setup; // one more file of the build besides its updater; "" for none
        const char* arguments;
        const char* error;
    };
    // The stamp cases are calendar checks: 20250229 is refused because 2025 has no 29 February,
    // while the accepted run below uses 20240229. Month 13, day 99 and hour 24 are refused as
    // well.
    const Case cases[] = {
        {"game/😀.txt", "publish game out --host h", "cannot publish 😀.txt"},
        {"game/a.txt", "publish game out", "at least one --host"},
        {"game/a.txt", "publish game out --host h --package nothing", "--package nothing"},
        {"game/a.txt", "publish missing out --host h", "GAME_DIR missing is not a directory"},
        {"game/a.txt", "publish game out --host h --save-dir 😀", "--save-dir \"😀\" holds characters"},
        {"game/a.txt", "publish game out --host h --delete ../victim.txt",
         "--delete \"../victim.txt\" climbs out"},
        {"game/a.txt", "publish game out --host h --delete /etc=20261212_120000",
         "--delete \"/etc\" is absolute"},
        {"game/a.txt", "publish game out --host h --delete .", "--delete \".\" is empty"},
        {"game/a.txt", "publish game out --host h --save-dir ../up", "--save-dir \"../up\" climbs out"},
        {"game/a.txt", "publish game out --host h --updater /bin/sh", "--updater \"/bin/sh\" is absolute"},
        {"game/a.txt", "publish game out --host h --updater updater/Missing.exe",
         "--updater updater/Missing.exe is not a file of the build"},
        {"game/a.txt", "publish game out --host h --updater updater",
         "--updater updater is not a file of the build"},
        {"", "publish game out --host h --gameclient bin/game",
         "--gameclient bin/game is not a file of the build"},
        {"game/bin/game", "publish game out --host h --gameclient ../game",
         "--gameclient \"../game\" climbs out"},
        {"game/a.txt", "publish game out --host h --launcher build/Verudizi.exe",
         "--launcher build/Verudizi.exe is not a file"},
        {"game/a.txt", "publish game out --host h --launcher game", "--launcher game is not a file"},
        {"game/a.txt", "publish game out --host bad_host:99999", "--host \"bad_host:99999\" is not a host"},
        {"game/a.txt", "publish game out --host h:0", "--host \"h:0\""},
        {"game/a.txt", "publish game out --host h:", "--host \"h:\""},
        {"game/a.txt", "publish game out --host a..b", "--host \"a..b\""},
        {"game/a.txt", "publish game out --host '[::1'", "--host \"[::1\""},
        {"game/a.txt", "publish game out --host '[zz]:80'", "--host \"[zz]:80\""},
        {"game/a.txt", "publish game out --host h --host h", "--host h is given twice"},
        {"game/a.txt", "publish game out --host h --delete old=2026",
         "--delete old=2026: \"2026\" is not a stamp"},
        {"game/a.txt", "publish game out --host h --delete old=20261399_999999",
         "--delete old=20261399_999999: \"20261399_999999\" is not a stamp"},
        {"game/a.txt", "publish game out --host h --delete old=20250229_120000",
         "--delete old=20250229_120000: \"20250229_120000\" is not a stamp"},
        {"game/a.txt", "publish game out --host h --delete old=20261212_240000",
         "--delete old=20261212_240000: \"20261212_240000\" is not a stamp"},
        {"game/a.txt", "publish game out --host h --delete a --delete a=20261212_120000",
         "--delete a is given twice"},
        {"game/pkg/a.txt", "publish game out --host h --package pkg --package pkg/",
         "--package pkg is given twice"},
        {"game/a.txt", "publish game out --host h --keep-deletes --drop-deletes",
         "--keep-deletes and --drop-deletes contradict"},
        {"game/a.txt", "publish game out --host h --frobnicate", "unknown option --frobnicate"},
        {"game/a.txt", "publish game out --host h --launcher game/a.txt --drop-launcher",
         "--launcher and --drop-launcher contradict"},
        {"game/a.txt", "publish game out --host h --channel", "--channel needs a value"},
        {"game/release-key.pub", "publish game out --host h",
         "cannot publish game/release-key.pub: in the save directory it would be release-key.pub, the "
         "release key"},
        {"game/updater/release_state.txt", "publish game out --host h --package updater",
         "cannot publish game/updater/release_state.txt: in the save directory it would be "
         "updater/release_state.txt"},
        {"game/release_digests.dat", "publish game out --host h --save-dir updater",
         "cannot publish game/release_digests.dat: in the save directory it would be "
         "updater/release_digests.dat"},
    };
    // Every case starts from nothing so that one case's build or output cannot hide another's
    // refusal.
    for (const Case& c : cases) {
        fs::remove_all("game");
        fs::remove_all("out");
        // Each build has its updater, so only the file named in setup differs; with setup "" the
        // build lacks bin/game.
        WriteFile("game/updater/Updater.exe", "#!/bin/sh\n");
        if (*c.setup != '\0') {
            WriteFile(c.setup, "x");
        }
        // Exit code 2 is the refusal code, kept apart from a tool that crashed or succeeded.
        EXPECT_EQ(RunReleaseTool(c.arguments), 2) << c.arguments;
        EXPECT_NE(m_errors.find(std::string("release-tool: publish: ") + c.error), std::string::npos)
            << c.arguments << ": " << m_errors;
        // Exactly one newline on standard error means one line of error and nothing else printed
        // before or after it.
        EXPECT_EQ(std::count(m_errors.begin(), m_errors.end(), '\n'), 1) << c.arguments << ": " << m_errors;
        // Out must not exist: refusal happens before any directory is created.
        EXPECT_FALSE(fs::exists("out")) << c.arguments;
    }
    // What the checks must let through: names, addresses and ports of every form, real stamps,
    // the named files of the build.
    fs::remove_all("game");
    // A fresh build without the a.txt of the last case; out is left as is, since the last case
    // never created it.
    WriteFile("game/updater/Updater.exe", "#!/bin/sh\n");
    WriteFile("game/bin/the game", "client");
    WriteFile("Verudizi.exe", "new launcher");
    EXPECT_EQ(
        RunReleaseTool(
            "publish game out --host cdn-1.example.net:8080 --host 10.0.0.1 --host '[2001:db8::1]:65535' "
            "--host '[::1]' --delete old=20240229_235959 --delete other/dir --gameclient 'bin/the game' "
            "--launcher Verudizi.exe"),
        0)
        << m_errors;
    // An accepted run prints nothing on standard error, warnings included.
    EXPECT_EQ(m_errors, "");
    EXPECT_EQ(ReadFile("out/version/Launcher.exe"), "new launcher");
}

// A dry run says what would be published, and writes nothing.
TEST_F(Publish, DryRunPrintsTheReleaseAndWritesNothing)
{
    WriteFile("game/updater/Updater.exe", "#!/bin/sh\n");
    WriteFile("game/data/maps/1.map", "map");
    ASSERT_EQ(RunReleaseTool(
                  "publish game out --host h --package data/maps --delete old=20261212_120000 --dry-run"),
              0)
        << m_errors;
    // A dry run still prints its report on standard output, which RunReleaseTool sent to
    // stdout.txt.
    const std::string output = ReadFile("stdout.txt");
    // The 10 bytes are the size of "#!/bin/sh\n", nine characters and a newline, and the file
    // counts as new because nothing has been published to out yet.
    EXPECT_NE(output.find("file updater/Updater.exe  10 bytes  " +
                          ComputeFileSha1("game/updater/Updater.exe") + "  (new on the hosts)\n"),
              std::string::npos)
        << output;
    // The package file's name comes from its directory, with the slash turned into an underscore:
    // data/maps gives data_maps.zelt.
    EXPECT_NE(output.find("package data_maps.zelt from data/maps: 1 file(s)"), std::string::npos) << output;
    EXPECT_NE(output.find("deletion order: old=20261212_120000\n"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists("out"));
}

// A publish keeps the previous release's deletion orders unless told to drop them, and says so.
TEST_F(Publish, PreviousDeletionOrdersAreKeptUnlessDropped)
{
    WriteFile("game/updater/Updater.exe", "#!/bin/sh\n");
    ASSERT_EQ(RunReleaseTool("publish game out --host h --delete old.txt --delete maps=20261212_120000"), 0)
        << m_errors;

    // This run gives maps again with a later stamp and says nothing of old.txt. The result is maps
    // with the new stamp and old.txt carried over from the previous release.
    ASSERT_EQ(RunReleaseTool("publish game out --host h --delete maps=20261213_080000"), 0) << m_errors;
    EXPECT_EQ(ReadFlatConfig("out/version/delete_config.txt"),
              (FlatConfig{{"maps", "20261213_080000"}, {"old.txt", ""}}));
    // Only one order is reported as kept, because maps was given anew rather than kept.
    EXPECT_NE(ReadFile("stdout.txt")
                  .find("kept 1 deletion order(s) of the previous release (--drop-deletes drops "
                        "them): old.txt\n"),
              std::string::npos)
        << ReadFile("stdout.txt");

    // Dropping without any --delete leaves no orders at all. The list file is removed, and
    // files.cfg goes back to naming the manifest alone.
    ASSERT_EQ(RunReleaseTool("publish game out --host h --drop-deletes"), 0) << m_errors;
    EXPECT_FALSE(fs::exists("out/version/delete_config.txt"));
    EXPECT_EQ(ReadFlatConfig("out/version/files.cfg"), (FlatConfig{{kLauncherInfoFileName, "updater"}}));
    // Two orders are reported as dropped: maps and old.txt of the previous release.
    EXPECT_NE(ReadFile("stdout.txt").find("dropped 2 deletion order(s)"), std::string::npos)
        << ReadFile("stdout.txt");
}

} // namespace
