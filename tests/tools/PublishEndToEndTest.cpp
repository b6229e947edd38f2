// A release made by release-tool publish, served by version-server and nginx, applied by the
// real launcher program to a player's directory.

#include "support/FileDigest.hpp"
#include "tests/common/Nginx.hpp"
#include "tests/common/TestDir.hpp"
#include "tests/common/VersionServer.hpp"
#include "tests/tools/PublishedRelease.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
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

class PublishEndToEnd : public PublishedReleaseTest {
protected:
    void PublishRelease(const std::string& host) { PublishedReleaseTest::PublishRelease(host, "--package data"); }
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

// A release whose package replaces 300 files and one large one, cut by a kill at points of its
// unpack: every file stays whole (the old or the new one), and one more run ends with every file
// of the release and "更新完成".
TEST_F(PublishEndToEnd, ALauncherKilledDuringTheUnpackEndsRightAfterOneMoreRun)
{
    constexpr int kFiles = 300;
    // Content that compresses well (the download is quick) and still takes a while to write.
    const auto content = [](const std::string& release, int file, std::size_t size) {
        std::string line = release + " file " + std::to_string(file) + " ";
        line.resize(64, '.');
        std::string bytes;
        bytes.reserve(size);
        while (bytes.size() < size) {
            bytes += line;
        }
        bytes.resize(size);
        return bytes;
    };
    const auto largeSize = [](int release) { return (40u + 8u * static_cast<unsigned>(release)) << 20; };
    const auto writeRelease = [&](int release) {
        const std::string tag = "r" + std::to_string(release);
        for (int i = 0; i < kFiles; ++i) {
            WriteFile("source/data/f" + std::to_string(1000 + i), content(tag, i, 256 * 1024));
        }
        WriteFile("source/data/zz-large.bin", content(tag, -1, largeSize(release)));
    };
    // Every file of the package in the player's directory is one release's, whole.
    const auto eachFileWhole = [&](int older, int newer) {
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "player/game/data/f" + std::to_string(1000 + i);
            const std::string bytes = ReadFile(name);
            EXPECT_TRUE(bytes == content("r" + std::to_string(older), i, 256 * 1024) ||
                        bytes == content("r" + std::to_string(newer), i, 256 * 1024))
                << name << " is neither release's (" << bytes.size() << " bytes)";
        }
        const auto size = fs::file_size("player/game/data/zz-large.bin");
        EXPECT_TRUE(size == largeSize(older) || size == largeSize(newer)) << size;
    };
    WriteFile("source/updater/Updater.exe", UpdaterThatNotes("'%s' \"$1\""));
    WriteFile("source/bin/the game", "client");
    writeRelease(1);
    Nginx nginx("release/http");
    VersionServer versionServer("release/version");
    PublishRelease(nginx.hostPort());
    WriteFile("player/test.cfg", "starter_cfg_host " + versionServer.hostPort() + "\n");
    ASSERT_EQ(RunLauncher(), 0) << ReadFile("player/launcher-output.txt");

    struct Cut {
        const char* point;
        std::function<bool(int release)> reached;
    };
    const Cut cuts[] = {
        {"between entries",
         [&](int release) {
             return ReadFile("player/game/data/f1150") == content("r" + std::to_string(release), 150, 256 * 1024);
         }},
        {"during the large entry", [](int) { return fs::exists("player/game/data/zz-large.bin.unpacking"); }},
        {"after the last entry",
         [&](int release) {
             boost::system::error_code ec;
             return fs::file_size("player/game/data/zz-large.bin", ec) == largeSize(release);
         }},
    };
    int release = 1;
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.point);
        ++release;
        writeRelease(release);
        PublishRelease(nginx.hostPort());

        StartLauncher();
        EXPECT_TRUE(KillLauncherWhen([&] { return cut.reached(release); })) << "the run ended before the cut";
        eachFileWhole(release - 1, release);

        ASSERT_EQ(RunLauncher(), 0) << ReadFile("player/launcher-output.txt");
        EXPECT_NE(ReadFile("player/launcher-output.txt").find("更新完成"), std::string::npos);
        std::map<std::string, std::string> installed = Tree("player/game/data");
        for (int i = 0; i < kFiles; ++i) {
            EXPECT_EQ(installed["f" + std::to_string(1000 + i)], content("r" + std::to_string(release), i, 256 * 1024))
                << i;
        }
        EXPECT_EQ(installed["zz-large.bin"], content("r" + std::to_string(release), -1, largeSize(release)));
        EXPECT_EQ(installed.size(), static_cast<std::size_t>(kFiles) + 1);
        EXPECT_EQ(ReadFile("player/game/data.zelt"), ReadFile("release/packages/data.zelt"));
        EXPECT_FALSE(fs::exists("player/game/data.zelt.tmp"));
    }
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
