#pragma once
// Which channel of releases this installation follows, and the key of a closed one: "channel"
// and "channel_key" in the settings file beside "limit_rate" (TransferOptions.hpp), written by
// the player or whoever installed the game, never by a server.

#include "support/ServiceExtension.hpp"

#include <boost/filesystem/path.hpp>

#include <string>

inline const std::string kChannelSetting = "channel";
inline const std::string kChannelKeySetting = "channel_key";

struct ChannelSettings {
    std::string channel = kLiveChannel; // IsChannelName
    std::string key;                    // IsChannelKey, or empty: none
};

// Takes "channel" and "channel_key" from the settings file when it is there. A value that breaks
// its rule is ignored (logged with the existing "设置文件无效:" line; a key's value is never
// logged) and the setting keeps its default. A file that cannot be read leaves both at their
// defaults without a line of its own: ReadTransferSettings reports the file.
void ReadChannelSettings(const boost::filesystem::path& path, ChannelSettings& settings);
