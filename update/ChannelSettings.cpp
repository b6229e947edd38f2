/*
 * Resets the settings to their defaults, then takes the channel name and key from the flat
 * settings file and keeps each value only when it passes its own check.
 */
#include "update/ChannelSettings.hpp"

#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"
#include "update/ConfigFiles.hpp"

#include <exception>

namespace {

const GbkText kBadSettings{"设置文件无效:"};

} // namespace

void ReadChannelSettings(const boost::filesystem::path& path, ChannelSettings& settings)
{
    // The reset comes first, so a missing or unreadable file leaves the defaults rather than the
    // values of an earlier call.
    settings = ChannelSettings();
    if (!FileManager::GetInstance().IsFile(path)) {
        return;
    }
    FlatConfig read;
    try {
        read = ReadFlatConfig(path);
    } catch (const std::exception&) {
        return;
    }
    // Built only after a successful read, and shared by both rejection lines below.
    const std::string where = kBadSettings.str() + NarrowFromPath(path);
    const auto channel = read.find(kChannelSetting);
    if (channel != read.end()) {
        if (IsChannelName(channel->second)) {
            settings.channel = channel->second;
        } else {
            LogLine(where, kChannelSetting + " " + PrintableNarrow(channel->second));
        }
    }
    const auto key = read.find(kChannelKeySetting);
    if (key != read.end()) {
        if (IsChannelKey(key->second)) {
            settings.key = key->second;
        } else {
            LogLine(where, kChannelKeySetting); // whatever it holds may be close to the real key
        }
    }
}
