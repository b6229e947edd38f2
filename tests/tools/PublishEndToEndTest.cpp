// A release made by release-tool publish, served by version-server and nginx, applied by the
// real launcher program to a player's directory.

#include "support/FileDigest.hpp"
#include "tests/common/Nginx.hpp"
#include "tests/common/PlayerDir.hpp"
#include "tests/common/TestDir.hpp"
#include "tests/common/VersionServer.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// Relative name -> content of every file below root.
std::map<std::string, std::string> Tree(const fs::path& root)
{
    std::map<std::string, std::string> files;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        if (fs::is_regular_file(it->symlink_status())) {
            std::ifstream in(it->path().string(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            files[it->path().lexically_relative(root).generic_string()] = content.str();
        }
    }
    return files;
}

size_t CountLines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class PublishEndToEnd : public PlayerDirTest {
protected:
    void SetUp() override
    {
        PlayerDirTest::SetUp();
        fs::create_directories("release/http");
        fs::create_directories("release/version");
    }

    void PublishRelease(const std::string& host)
    {
        const std::string command = std::string(LAUNCHER_BINARY_DIR) +
                                    "/bin/release-tool publish source release --host " + host +
                                    " --save-dir game --package data --gameclient 'bin/the game' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
};

TEST_F(PublishEndToEnd, AnEmptyGameDirectoryBecomesThePublishedTreeThenOnlyAChangeIsFetched)
{
    WriteFile("source/updater/Updater.exe", UpdaterThatNotes("'%s|%s' \"$#\" \"$1\""));
    WriteFile("source/bin/the game", "client");
    WriteFile("source/昞文件.txt", "a name whose GBK trail byte is a backslash");
    WriteFile("source/角色/说明.txt", "战士");
    WriteFile("source/empty.dat", "");
    WriteFile("source/big.pak", std::string(3 * 1048576 + 17, 'b'));
    WriteFile("source/data/maps/1.map", std::string(70000, '1'));
    WriteFile("source/data/2.map", "two");

    Nginx nginx("release/http");
    VersionServer versionServer("release/version");
    PublishRelease(nginx.hostPort());
    WriteFile("player/test.cfg", "starter_cfg_host " + versionServer.hostPort() + "\n");

    ASSERT_EQ(RunLauncher(), 0) << ReadFile("player/launcher-output.txt") << ReadLogUtf8();
    EXPECT_EQ(UpdaterNote(), "1|bin/the game");
    std::map<std::string, std::string> expected = Tree("source");
    std::map<std::string, std::string> installed = Tree("player/game");
    // The package stays beside the files it brought: its digest marks it as applied.
    EXPECT_EQ(installed.erase("data.zelt"), 1u);
    EXPECT_EQ(installed.erase("updater/started.txt"), 1u);
    EXPECT_EQ(installed, expected);

    // One changed file in the next release: the next run fetches that file and nothing else.
    WriteFile("source/角色/说明.txt", "法师");
    PublishRelease(nginx.hostPort());
    const std::string before = nginx.accessLog();
    ASSERT_EQ(RunLauncher(), 0) << ReadFile("player/launcher-output.txt");
    const std::string requests = nginx.accessLog().substr(before.size());
    EXPECT_EQ(CountLines(requests), 1u) << requests;
    EXPECT_NE(requests.find(ComputeFileSha1("source/角色/说明.txt")), std::string::npos) << requests;
    EXPECT_EQ(ReadFile("player/game/角色/说明.txt"), "法师");
}

// Two releases, then prune down to the newest: exactly the files only the first one named are
// freed, and the current release still brings an empty game directory up to date.
TEST_F(PublishEndToEnd, PruneFreesOnlyTheStaleFilesAndTheCurrentReleaseStillInstalls)
{
    WriteFile("source/updater/Updater.exe", UpdaterThatNotes("'%s|%s' \"$#\" \"$1\""));
    WriteFile("source/bin/the game", "client");
    WriteFile("source/角色/说明.txt", "战士");
    WriteFile("source/data/1.map", "first maps");
    WriteFile("source/same.txt", "in both releases");

    Nginx nginx("release/http");
    VersionServer versionServer("release/version");
    PublishRelease(nginx.hostPort());
    const std::map<std::string, std::string> first = Tree("release/http");
    WriteFile("source/角色/说明.txt", "法师");
    WriteFile("source/data/1.map", "second maps");
    PublishRelease(nginx.hostPort());
    const std::map<std::string, std::string> both = Tree("release/http");

    const std::string command =
        std::string(LAUNCHER_BINARY_DIR) + "/bin/release-tool prune release --keep 1 >prune.txt 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile("prune.txt");

    // Stale: what the first release named that the second does not (the old text and package).
    std::vector<std::string> freed;
    const std::map<std::string, std::string> after = Tree("release/http");
    for (const auto& [name, content] : both) {
        if (after.count(name) == 0) {
            freed.push_back(name);
        }
    }
    std::vector<std::string> stale;
    const std::string current = ReadFile("release/version/launcher_info.cfg");
    for (const auto& [name, content] : first) {
        if (current.find(name) == std::string::npos) {
            stale.push_back(name);
        }
    }
    EXPECT_EQ(stale.size(), 2u); // the old 说明.txt and the old data.zelt
    EXPECT_EQ(freed, stale);
    for (const std::string& name : stale) {
        EXPECT_NE(ReadFile("prune.txt").find("freed " + name + "  "), std::string::npos)
            << ReadFile("prune.txt");
    }

    WriteFile("player/test.cfg", "starter_cfg_host " + versionServer.hostPort() + "\n");
    ASSERT_EQ(RunLauncher(), 0) << ReadFile("player/launcher-output.txt") << ReadLogUtf8();
    EXPECT_EQ(UpdaterNote(), "1|bin/the game");
    std::map<std::string, std::string> installed = Tree("player/game");
    EXPECT_EQ(installed.erase("data.zelt"), 1u);
    EXPECT_EQ(installed.erase("updater/started.txt"), 1u);
    EXPECT_EQ(installed, Tree("source"));
}

} // namespace
