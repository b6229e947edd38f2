// The channel settings: which values the settings file may give, and what a bad one leaves.

#include "update/ChannelSettings.hpp"
#include "tests/common/TestDir.hpp"
#include "update/TransferOptions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

class ChannelSettingsTest : public TestDir {};

TEST_F(ChannelSettingsTest, OnlyNamesAndKeysOfTheirRulesAreTakenAndABadOneIsLoggedWithoutTheKey)
{
    const std::string longest(32, 'c');
    const std::string longestKey(64, 'K');
    struct Case {
        const char* label;
        std::string content; // "-": no file
        std::string channel;
        std::string key;
        std::string logged;
    };
    const std::string bad = "设置文件无效:launcher_settings.cfg ";
    const Case cases[] = {
        {"no file", "-", "live", "", ""},
        {"none set", "limit_rate 2M\n", "live", "", ""},
        {"valid", "channel beta\n", "beta", "", ""},
        {"digits, dash and underscore", "channel qa-2_b\n", "qa-2_b", "", ""},
        {"32 characters", "channel " + longest + "\n", longest, "", ""},
        {"a path", "channel ../version\n", "live", "", bad + "channel ../version\n"},
        {"upper case", "channel Beta\n", "live", "", bad + "channel Beta\n"},
        {"33 characters", "channel " + longest + "c\n", "live", "", bad + "channel " + longest + "c\n"},
        {"empty", "channel \"\"\n", "live", "", bad + "channel \n"},
        {"a key", "channel beta\nchannel_key aZ09-_\n", "beta", "aZ09-_", ""},
        {"64-character key", "channel_key " + longestKey + "\n", "live", longestKey, ""},
        {"65-character key", "channel_key " + longestKey + "K\n", "live", "", bad + "channel_key\n"},
        {"key with a space", "channel_key \"secret word\"\n", "live", "", bad + "channel_key\n"},
        {"empty key", "channel_key \"\"\n", "live", "", bad + "channel_key\n"},
        // ReadTransferSettings reports a file that cannot be read.
        {"syntax error", "channel beta\n}\n", "live", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.content != "-") {
            WriteFile(kSettingsFileName, c.content);
        }
        const std::string logBefore = ReadLogUtf8();
        ChannelSettings settings;
        settings.channel = "left";
        settings.key = "left";

        ReadChannelSettings(kSettingsFileName, settings);

        EXPECT_EQ(settings.channel, c.channel);
        EXPECT_EQ(settings.key, c.key);
        EXPECT_EQ(ReadLogUtf8().substr(logBefore.size()), c.logged);
    }
}

} // namespace
