#pragma once
// A player's directory beside a release published from "source" into "release" by the real
// release-tool (save directory "game", game client "bin/the game"), for the whole-program tests
// of publish and of patches.

#include "tests/common/PlayerDir.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class PublishedReleaseTest : public PlayerDirTest {
protected:
    void SetUp() override
    {
        PlayerDirTest::SetUp();
        boost::filesystem::create_directories("release/http");
        boost::filesystem::create_directories("release/version");
    }

    // Publishes with the download host given; options go to publish as they are ("--package data").
    void PublishRelease(const std::string& host, const std::string& options = "")
    {
        const std::string command = std::string(LAUNCHER_BINARY_DIR) +
                                    "/bin/release-tool publish source release --host " + host +
                                    " --save-dir game " + options + " --gameclient 'bin/the game' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
};
