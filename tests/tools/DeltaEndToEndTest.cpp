// A patch release made by release-tool publish (which writes the chunk maps), applied by the real
// launcher program: only the changed region is fetched, and a run killed while it assembles the
// new file leaves the old one whole and is finished by the next run from what it had written.

#include "support/ChunkMap.hpp"
#include "support/FileDigest.hpp"
#include "support/Limits.hpp"
#include "tests/common/Nginx.hpp"
#include "tests/common/TestDir.hpp"
#include "tests/common/VersionServer.hpp"
#include "tests/tools/PublishedRelease.hpp"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <random>
#include <sstream>

namespace fs = boost::filesystem;

namespace {

std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t value = generator();
        bytes.replace(i, 8, reinterpret_cast<const char*>(&value), 8);
    }
    return bytes;
}

// The body bytes nginx sent for the requests whose line holds text.
std::uint64_t BytesSent(const std::string& accessLog, const std::string& text)
{
    std::uint64_t total = 0;
    std::istringstream lines(accessLog);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(text) != std::string::npos) {
            total += std::stoull(line.substr(line.rfind(' ') + 1));
        }
    }
    return total;
}

using DeltaEndToEnd = PublishedReleaseTest;

} // namespace

TEST_F(DeltaEndToEnd, APatchFetchesOnlyTheChangeAndARunKilledWhileAssemblingResumes)
{
    constexpr std::size_t kSize = 64u << 20;
    constexpr std::size_t kRegion = 1u << 20;
    constexpr std::uint64_t kSlack = 2 * kChunkMaxBytes + 4096;
    const std::string first = RandomBytes(kSize, 1);
    std::string second = first;
    second.replace(48u << 20, kRegion, RandomBytes(kRegion, 2));
    WriteFile("source/updater/Updater.exe", UpdaterThatNotes("'%s' \"$1\""));
    WriteFile("source/bin/the game", "client");
    WriteFile("source/big.pak", first);

    Nginx nginx("release/http");
    VersionServer versionServer("release/version");
    PublishRelease(nginx.hostPort());
    WriteFile("player/test.cfg", "starter_cfg_host " + versionServer.hostPort() + "\n");
    ASSERT_EQ(RunLauncher(), 0) << ReadFile("player/launcher-output.txt");
    ASSERT_EQ(ReadFile("player/game/big.pak"), first);

    WriteFile("source/big.pak", second);
    PublishRelease(nginx.hostPort());
    const std::string path = "files/" + ComputeFileSha1("source/big.pak").substr(0, 2) + "/";
    const std::string before = nginx.accessLog();

    // Killed while the new file is being written from local data, past its first chunks.
    StartLauncher();
    EXPECT_TRUE(KillLauncherWhen([] {
        boost::system::error_code error;
        const auto written = fs::file_size("player/game/big.pak.tmp", error);
        return !error && written > (8u << 20) && written < kSize;
    })) << "the run ended before the cut";
    EXPECT_EQ(ReadFile("player/game/big.pak"), first);
    const std::string killed = nginx.accessLog();

    ASSERT_EQ(RunLauncher(), 0) << ReadFile("player/launcher-output.txt");
    EXPECT_EQ(ReadFile("player/game/big.pak"), second);
    EXPECT_FALSE(fs::exists("player/game/big.pak.tmp"));
    EXPECT_FALSE(fs::exists("player/game/big.pak.tmp.ranges"));
    const std::string killedRun = killed.substr(before.size());
    const std::string nextRun = nginx.accessLog().substr(killed.size());
    // Each run: the map and the changed region; never the whole file.
    for (const std::string& run : {killedRun, nextRun}) {
        EXPECT_EQ(run.find("\"bytes=0-\""), std::string::npos) << run;
        EXPECT_NE(run.find(".map HTTP/1.0 \"-\" 200"), std::string::npos) << run;
        EXPECT_LE(BytesSent(run, path), kRegion + kSlack + MaxChunkMapBytes(kSize)) << run;
    }
    EXPECT_NE(PlayerLog().find("差异更新完成:big.pak"), std::string::npos);
}
