// Releases kept whole under their numbers, channels, their keys, and prune over them: the real
// release-tool on a release directory in a temporary directory.

#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/ReleaseSignature.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Tree = std::map<std::string, std::string>; // relative name -> bytes

class ReleaseDirectory : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        WriteFile("game/updater/Updater.exe", "#!/bin/sh\n");
        WriteFile("game/bin/game", "client 1");
        WriteFile("launcher-1.bin", "launcher one");
        WriteFile("launcher-2.bin", "launcher two");
    }

    // Runs release-tool with the arguments (a shell command line); its output is left in
    // m_output and m_errors. Returns the exit status.
    int Tool(const std::string& arguments)
    {
        const std::string command =
            std::string(LAUNCHER_BINARY_DIR) + "/bin/release-tool " + arguments + " >stdout.txt 2>stderr.txt";
        const int status = std::system(command.c_str());
        m_output = ReadFile("stdout.txt");
        m_errors = ReadFile("stderr.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Publish(const std::string& options)
    {
        ASSERT_EQ(Tool("publish game out --host h " + options), 0) << options << ": " << m_errors;
    }

    static Tree Files(const fs::path& root)
    {
        Tree files;
        boost::system::error_code failed;
        for (fs::recursive_directory_iterator it(root, failed), end; !failed && it != end; ++it) {
            if (fs::is_regular_file(it->symlink_status())) {
                files[it->path().lexically_relative(root).generic_string()] = ReadFile(it->path());
            }
        }
        return files;
    }

    // The version files of a release and what the directory records of it.
    static Tree Release(int number)
    {
        char name[16];
        std::snprintf(name, sizeof name, "%06d", number);
        Tree release = Files(fs::path("out/releases") / name);
        release[".release"] = ReadFile(fs::path("out/releases") / (std::string(name) + ".release"));
        return release;
    }

    static std::string Channel(const std::string& name) { return ReadFile("out/channels/" + name); }

    std::string m_output;
    std::string m_errors;
};

TEST_F(ReleaseDirectory, EveryPublishIsANewReleaseKeptWholeAndNeverChangedAfterwards)
{
    ASSERT_EQ(Tool("keygen keys"), 0);
    const std::vector<std::string> publishes = {
        "--launcher launcher-1.bin --delete old.txt --sign keys/release-key --sequence 100",
        // the same build again: its manifest equals the last one, and it is a release all the same
        "--sign keys/release-key --sequence 100",
        "--channel beta --sign keys/release-key --sequence 150",
        "--drop-deletes --drop-launcher",
        "--channel beta --launcher launcher-2.bin",
    };
    std::vector<Tree> releases;
    for (const std::string& options : publishes) {
        SCOPED_TRACE(options);
        Publish(options);
        const int number = static_cast<int>(releases.size()) + 1;
        EXPECT_THAT(m_output,
                    HasSubstr("  release " + std::to_string(number) + " of channel " +
                              (options.find("beta") != std::string::npos ? "beta" : "live") + ": "));
        // Every earlier release is as it was when it was published.
        for (std::size_t i = 0; i < releases.size(); ++i) {
            EXPECT_EQ(Release(static_cast<int>(i) + 1), releases[i]) << "release " << i + 1 << " changed";
        }
        releases.push_back(Release(number));
    }
    EXPECT_FALSE(fs::exists("out/releases/000006"));
    EXPECT_FALSE(fs::exists("out/history")) << "the history of manifests is no longer written";

    // What each is: its channel and, when signed, its sequence.
    EXPECT_EQ(releases[0][".release"], "channel live\nsequence 100\n");
    EXPECT_EQ(releases[1][".release"], "channel live\nsequence 100\n");
    EXPECT_EQ(releases[2][".release"], "channel beta\nsequence 150\n");
    EXPECT_EQ(releases[3][".release"], "channel live\n");
    EXPECT_EQ(releases[4][".release"], "channel beta\n");
    EXPECT_EQ(Channel("live"), "release 4\n");
    EXPECT_EQ(Channel("beta"), "release 5\n");

    // The same build twice: two numbers, one manifest, the same signed release.
    EXPECT_EQ(releases[1], releases[0]);
    // Each release holds exactly the version files its list names, and its signature when signed.
    const std::map<int, std::vector<std::string>> held = {
        {1, {"Launcher.exe", "delete_config.txt", "files.cfg", "launcher_info.cfg", "release.sig"}},
        {3, {"files.cfg", "launcher_info.cfg", "release.sig"}},
        {4, {"files.cfg", "launcher_info.cfg"}},
        {5, {"Launcher.exe", "files.cfg", "launcher_info.cfg"}},
    };
    for (const auto& [number, names] : held) {
        std::vector<std::string> present;
        for (const auto& [name, bytes] : releases[number - 1]) {
            if (name != ".release") {
                present.push_back(name);
            }
        }
        EXPECT_EQ(present, names) << "release " << number;
    }
    EXPECT_EQ(releases[4]["Launcher.exe"], "launcher two");
}

// Live's releases reach version/ as publish has always written it; another channel's never do.
TEST_F(ReleaseDirectory, VersionHoldsLivesCurrentReleaseAndOtherChannelsLeaveItAlone)
{
    ASSERT_EQ(Tool("keygen keys"), 0);
    Publish(
        "--launcher launcher-1.bin --delete old.txt=20261212_120000 --sign keys/release-key --sequence 100");
    Tree version = Files("out/version");
    Tree release = Release(1);
    release.erase(".release");
    EXPECT_EQ(version, release);
    // The bytes of today's version/ for this build, whatever the release directory holds besides.
    EXPECT_EQ(version["files.cfg"], "launcher_info.cfg updater\ndelete_config.txt \"\"\nLauncher.exe \"\"\n");
    EXPECT_EQ(version["delete_config.txt"], "old.txt 20261212_120000\n");
    EXPECT_EQ(version["launcher_info.cfg"], "updater_name updater/Updater.exe\n"
                                            "gameclient_path \"\"\n"
                                            "updater\n"
                                            "{\n"
                                            "    host_list\n"
                                            "    {\n"
                                            "        host h\n"
                                            "    }\n"
                                            "    save_dir \"\"\n"
                                            "    file_list\n"
                                            "    {\n"
                                            "        file\n"
                                            "        {\n"
                                            "            name bin/game\n"
                                            "            path files/" +
                                                ComputeFileSha1("game/bin/game").substr(0, 2) + "/" +
                                                ComputeFileSha1("game/bin/game") +
                                                "\n"
                                                "            sha1 " +
                                                ComputeFileSha1("game/bin/game") +
                                                "\n"
                                                "            size 8\n"
                                                "        }\n"
                                                "        file\n"
                                                "        {\n"
                                                "            name updater/Updater.exe\n"
                                                "            path files/" +
                                                ComputeFileSha1("game/updater/Updater.exe").substr(0, 2) +
                                                "/" + ComputeFileSha1("game/updater/Updater.exe") +
                                                "\n"
                                                "            sha1 " +
                                                ComputeFileSha1("game/updater/Updater.exe") +
                                                "\n"
                                                "            size 10\n"
                                                "        }\n"
                                                "    }\n"
                                                "}\n");
    EXPECT_THAT(version["release.sig"], HasSubstr("launcher-release-signature 1\nsequence 100\nfile "));

    // A beta release, signed or not, changes nothing there.
    WriteFile("game/bin/game", "client 2");
    Publish("--channel beta --sign keys/release-key --sequence 200 --drop-deletes");
    Publish("--channel beta --delete beta.txt");
    EXPECT_EQ(Files("out/version"), version);

    // The next live release replaces it whole: the files it lacks are gone, its signature is its own.
    Publish("--drop-deletes --drop-launcher");
    version = Files("out/version");
    release = Release(4);
    release.erase(".release");
    EXPECT_EQ(version, release);
    EXPECT_EQ(version.count("release.sig"), 0u);
    EXPECT_EQ(version.count("Launcher.exe"), 0u);
    EXPECT_EQ(version["files.cfg"], "launcher_info.cfg updater\n");
}

// A channel's deletion orders and launcher come from its own current release, never another's.
TEST_F(ReleaseDirectory, DeletionOrdersAndTheLauncherAreCarriedWithinTheirChannel)
{
    struct Step {
        const char* options;
        const char* orders;   // delete_config.txt of the release; "" for none
        const char* launcher; // Launcher.exe of the release; "" for none
    };
    const Step steps[] = {
        {"--launcher launcher-1.bin --delete live.txt", "live.txt \"\"\n", "launcher one"},
        // beta's first release starts from nothing of live's
        {"--channel beta --delete beta.txt", "beta.txt \"\"\n", ""},
        {"--channel beta", "beta.txt \"\"\n", ""},
        {"--channel beta --launcher launcher-2.bin", "beta.txt \"\"\n", "launcher two"},
        {"", "live.txt \"\"\n", "launcher one"},
        {"--channel beta --delete more.txt=20261212_120000", "more.txt 20261212_120000\nbeta.txt \"\"\n",
         "launcher two"},
        {"--channel beta --drop-deletes --drop-launcher", "", ""},
        {"--channel beta", "", ""},
        {"--delete live.txt=20270101_000000", "live.txt 20270101_000000\n", "launcher one"},
    };
    int number = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.options);
        Publish(step.options);
        const Tree release = Release(++number);
        const auto file = [&](const char* name) {
            const auto found = release.find(name);
            return found == release.end() ? std::string() : found->second;
        };
        EXPECT_EQ(file("delete_config.txt"), step.orders);
        EXPECT_EQ(file("Launcher.exe"), step.launcher);
        const std::string listed = file("files.cfg");
        EXPECT_EQ(listed.find("Launcher.exe") != std::string::npos, *step.launcher != '\0') << listed;
        EXPECT_EQ(listed.find("delete_config.txt") != std::string::npos, *step.orders != '\0') << listed;
    }
    // The last one carried the launcher on, and said so.
    EXPECT_THAT(m_output,
                HasSubstr("kept the launcher of the previous release (--drop-launcher drops it)\n"));
}

TEST_F(ReleaseDirectory, AKeyClosesAChannelAndIsKeptNowhereButInTheOperatorsHands)
{
    Publish("");
    Publish("--channel beta");
    ASSERT_EQ(Tool("channel out key beta"), 0) << m_errors;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(m_output, found, std::regex("channel_key ([0-9a-f]{32})\n"))) << m_output;
    const std::string key = found[1];
    EXPECT_EQ(m_output.find(key), m_output.rfind(key)) << "the key is shown once: " << m_output;
    EXPECT_EQ(Channel("beta"), "release 2\nkey-sha256 " +
                                   ComputeBytesDigest(key.data(), key.size(), DigestKind::Sha256) + "\n");
    // Nowhere in the release directory, in any case or form the key could be recovered from.
    for (const auto& [name, bytes] : Files("out")) {
        EXPECT_EQ(bytes.find(key), std::string::npos) << name;
    }

    // A new key replaces the old one and keeps the channel's release.
    ASSERT_EQ(Tool("channel out key beta"), 0) << m_errors;
    EXPECT_THAT(m_output, HasSubstr("previous one no longer opens it"));
    ASSERT_TRUE(std::regex_search(m_output, found, std::regex("channel_key ([0-9a-f]{32})\n"))) << m_output;
    const std::string second = found[1];
    EXPECT_NE(second, key);
    EXPECT_EQ(Channel("beta"), "release 2\nkey-sha256 " +
                                   ComputeBytesDigest(second.data(), second.size(), DigestKind::Sha256) +
                                   "\n");

    // A channel may be closed before its first release; a publish keeps its key.
    ASSERT_EQ(Tool("channel out key qa_1"), 0) << m_errors;
    const std::string qa = Channel("qa_1");
    EXPECT_THAT(qa, HasSubstr("release 0\nkey-sha256 "));
    Publish("--channel qa_1");
    EXPECT_EQ(Channel("qa_1"), "release 3\n" + qa.substr(qa.find("key-sha256")));

    ASSERT_EQ(Tool("channel out list"), 0) << m_errors;
    EXPECT_EQ(m_output, "beta  release 2  closed\nlive  release 1  open\nqa_1  release 3  closed\n");
    ASSERT_EQ(Tool("channel out open beta"), 0) << m_errors;
    EXPECT_EQ(Channel("beta"), "release 2\n");
    ASSERT_EQ(Tool("channel out open beta"), 0) << m_errors;
    EXPECT_THAT(m_output, HasSubstr("open already"));
    ASSERT_EQ(Tool("channel out list"), 0) << m_errors;
    EXPECT_EQ(m_output, "beta  release 2  open\nlive  release 1  open\nqa_1  release 3  closed\n");
}

// A name that is not a channel's never becomes a file, and live, every launcher's channel, is
// never closed.
TEST_F(ReleaseDirectory, ChannelNamesOutOfFormAreRefusedAndNothingIsWritten)
{
    Publish("");
    WriteFile("sentinel/version", "outside the release directory");
    const Tree before = Files(".");
    const struct {
        const char* arguments;
        int status;
        const char* error;
    } cases[] = {
        {"channel out key Beta", 2, "\"Beta\" is not a channel name"},
        {"channel out key ../sentinel/version", 2, "is not a channel name"},
        {"channel out key ../../etc", 2, "is not a channel name"},
        {"channel out key a.b", 2, "is not a channel name"},
        {"channel out key ''", 2, "\"\" is not a channel name"},
        {"channel out key abcdefghijklmnopqrstuvwxyz0123456", 2, "is not a channel name"},
        {"channel out key \"$(printf 'be\\nta')\"", 2, "is not a channel name"},
        {"channel out key \"$(printf 'b\\303\\251ta')\"", 2, "is not a channel name"},
        {"channel out open ../sentinel/version", 2, "is not a channel name"},
        {"channel out key live", 2, "live is the channel of every launcher and cannot be closed"},
        {"channel out key other", 2, "taken by the count of unknown channels"},
        {"channel out open nothing", 2, "has no channel nothing"},
        {"channel missing key beta", 2, "missing is not a release directory"},
        {"channel out frobnicate beta", 2, "Usage: release-tool channel"},
        {"channel out key", 2, "Usage: release-tool channel"},
        {"channel out list extra", 2, "Usage: release-tool channel"},
        {"publish game out --host h --channel Beta", 2, "--channel \"Beta\" is not a channel name"},
        {"publish game out --host h --channel ../sentinel", 2,
         "--channel \"../sentinel\" is not a channel name"},
        {"publish game out --host h --channel ''", 2, "--channel \"\" is not a channel name"},
        {"publish game out --host h --channel other", 2, "taken by the count of unknown channels"},
        {"publish game out --host h --channel abcdefghijklmnopqrstuvwxyz0123456", 2, "is not a channel name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Tool(c.arguments), c.status) << c.arguments;
        EXPECT_THAT(m_errors, HasSubstr(c.error)) << c.arguments;
        EXPECT_EQ(m_output, "") << c.arguments;
        Tree now = Files(".");
        now.erase("stdout.txt");
        now.erase("stderr.txt");
        Tree expected = before;
        expected.erase("stdout.txt");
        expected.erase("stderr.txt");
        EXPECT_EQ(now, expected) << c.arguments << " wrote something";
    }
    // The longest name is a name.
    EXPECT_EQ(Tool("channel out key abcdefghijklmnopqrstuvwxyz-_0123"), 0) << m_errors;
}

// Prune keeps what any channel serves, however many releases other channels published since.
TEST_F(ReleaseDirectory, PruneWithTwoChannelsNeverFreesWhatAChannelServes)
{
    const auto hostFile = [](const std::string& content) {
        const std::string sha1 = ComputeBytesSha1(content.data(), content.size());
        return "out/http/files/" + sha1.substr(0, 2) + "/" + sha1;
    };
    WriteFile("game/bin/game", "client 1");
    Publish("--launcher launcher-1.bin");
    WriteFile("game/bin/game", "beta client");
    WriteFile("game/beta-only.txt", "only beta has it");
    WriteFile("game/big.pak", std::string(2 * 1048576, 'b')); // with a chunk map
    Publish("--channel beta --launcher launcher-2.bin");
    fs::remove("game/beta-only.txt");
    fs::remove("game/big.pak");
    for (int i = 2; i <= 5; ++i) {
        WriteFile("game/bin/game", "client " + std::to_string(i));
        Publish("");
    }
    const Tree beta = Release(2);
    ASSERT_TRUE(fs::exists(hostFile(std::string(2 * 1048576, 'b')) + ".map"));

    ASSERT_EQ(Tool("prune out --keep 1"), 0) << m_errors;
    // Beta's release is older than every live one: its files, chunk map and version files stay.
    for (const std::string& content : {std::string("beta client"), std::string("only beta has it")}) {
        EXPECT_TRUE(fs::exists(hostFile(content))) << content;
    }
    EXPECT_TRUE(fs::exists(hostFile(std::string(2 * 1048576, 'b')) + ".map"));
    EXPECT_EQ(Release(2), beta);
    // Live's current release stays; the live releases between are freed, files and version files.
    EXPECT_TRUE(fs::exists(hostFile("client 5")));
    for (int i = 1; i <= 4; ++i) {
        EXPECT_FALSE(fs::exists(hostFile("client " + std::to_string(i)))) << i;
    }
    for (const char* freed : {"000001", "000003", "000004", "000005"}) {
        EXPECT_FALSE(fs::exists(fs::path("out/releases") / freed)) << freed;
        EXPECT_FALSE(fs::exists(fs::path("out/releases") / (std::string(freed) + ".release"))) << freed;
        EXPECT_THAT(m_output, HasSubstr(std::string("freed releases/") + freed + "/\n"));
    }
    EXPECT_TRUE(fs::is_directory("out/releases/000006"));
    EXPECT_THAT(m_output, HasSubstr("current releases of 2 channel(s) and the 1 newest of 6 release(s)"));

    // --keep counts releases of every channel: the newest is beta's, live's current stays too.
    WriteFile("game/bin/game", "beta client 2");
    Publish("--channel beta");
    ASSERT_EQ(Tool("prune out --keep 1"), 0) << m_errors;
    EXPECT_TRUE(fs::exists(hostFile("client 5")));
    EXPECT_TRUE(fs::exists(hostFile("beta client 2")));
    EXPECT_FALSE(fs::exists(hostFile("beta client")));
    EXPECT_FALSE(fs::exists(hostFile("only beta has it")));
    EXPECT_FALSE(fs::exists("out/releases/000002"));
    EXPECT_EQ(Files("out/releases/000006"), Files("out/version"));
    EXPECT_EQ(ReadFile("out/releases/000007/Launcher.exe"), "launcher two");

    // Links in the release directory lead prune nowhere: a link is at most removed, never followed.
    WriteFile("sentinel/release/files.cfg", "outside the release directory");
    WriteFile("sentinel/file", "outside the release directory");
    fs::create_directory_symlink("../../sentinel/release", "out/releases/000002");
    fs::create_directories("out/http/files/ff");
    fs::create_symlink("../../../../sentinel/file", "out/http/files/ff/link");
    fs::create_directory_symlink("../../../sentinel", "out/http/files/fe");
    ASSERT_EQ(Tool("prune out --keep 1"), 0) << m_errors;
    EXPECT_EQ(Files("sentinel"), (Tree{{"file", "outside the release directory"},
                                       {"release/files.cfg", "outside the release directory"}}));

    // A channel whose state cannot be read stops the prune: its files are unknown.
    WriteFile("out/channels/qa", "release 99\n");
    WriteFile("game/bin/game", "client 6");
    Publish("");
    const Tree http = Files("out/http");
    EXPECT_EQ(Tool("prune out --keep 1"), 1);
    EXPECT_THAT(m_errors, HasSubstr("channel qa serves release 99"));
    EXPECT_THAT(m_errors, HasSubstr("nothing is freed"));
    EXPECT_EQ(Files("out/http"), http);
    EXPECT_TRUE(fs::is_directory("out/releases/000006"));
}

// A release directory published before releases were kept whole: version/ and history/ only.
TEST_F(ReleaseDirectory, ADirectoryPublishedBeforeChannelsKeepsWorking)
{
    ASSERT_EQ(Tool("keygen keys"), 0);
    // Made as publish made it: version/ written in place, each manifest copied to history/.
    WriteFile("game/bin/game", "client 1");
    Publish("--launcher launcher-1.bin --delete old.txt --sign keys/release-key --sequence 100");
    fs::create_directories("out/history");
    fs::copy_file("out/releases/000001/launcher_info.cfg", "out/history/000001.cfg");
    WriteFile("game/bin/game", "client 2");
    Publish("--sign keys/release-key --sequence 200");
    fs::copy_file("out/releases/000002/launcher_info.cfg", "out/history/000002.cfg");
    fs::remove_all("out/releases");
    fs::remove_all("out/channels");
    const Tree version = Files("out/version");

    ASSERT_EQ(Tool("channel out list"), 0) << m_errors;
    EXPECT_EQ(m_output, "live  the release in version/ (published before releases were numbered)  open\n");

    // Prune reads the history and version/ as before.
    ASSERT_EQ(Tool("prune out --keep 1 --dry-run"), 0) << m_errors;
    EXPECT_THAT(m_output, HasSubstr("would free files/"));
    EXPECT_THAT(m_output, HasSubstr("the 1 newest of 2 release(s)"));

    // The next publish follows version/: its sequence, its orders, its launcher; and numbers on
    // from the history.
    EXPECT_EQ(Tool("publish game out --host h --sign keys/release-key --sequence 150"), 2);
    EXPECT_THAT(m_errors, HasSubstr("--sequence 150 is lower than 200"));
    EXPECT_EQ(Files("out/version"), version);
    WriteFile("game/bin/game", "client 3");
    Publish("--sign keys/release-key --sequence 300");
    Tree release = Release(3);
    EXPECT_EQ(release[".release"], "channel live\nsequence 300\n");
    EXPECT_EQ(release["Launcher.exe"], "launcher one");
    EXPECT_EQ(release["delete_config.txt"], "old.txt \"\"\n");
    release.erase(".release");
    EXPECT_EQ(Files("out/version"), release);
    EXPECT_EQ(Channel("live"), "release 3\n");

    // The history stays for prune; the releases it names are only manifests to keep.
    ASSERT_EQ(Tool("prune out --keep 2"), 0) << m_errors;
    EXPECT_TRUE(fs::exists("out/history/000002.cfg"));
    EXPECT_THAT(m_output, HasSubstr("the 2 newest of 3 release(s)"));
}

} // namespace
