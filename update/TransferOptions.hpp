#pragma once
// How the download step fetches: how many files at once and how fast in all. The rate comes from
// "--limit-rate" or from the local settings file in the game directory.

#include "net/FileDownloader.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <string>

inline constexpr unsigned kDefaultTransfers = 4;
// In the game directory, INFO format like "test.cfg": "limit_rate 2M". Written by the player,
// never by a server.
inline const std::string kSettingsFileName = "launcher_settings.cfg";
inline const std::string kLimitRateKey = "limit_rate";

struct TransferOptions {
    unsigned transfers = kDefaultTransfers;
    std::uint64_t rateLimit = 0; // bytes per second over all transfers; 0: none
    // A transfer that brings fewer than floorBytes in a floorWindow gives way to the next host;
    // the time the rate limit holds a transfer back does not count.
    std::uint64_t floorBytes = vodrin::kFloorBytes;
    std::chrono::milliseconds floorWindow = vodrin::kFloorWindow;
};

// Bytes per second from "250000", "300K", "2M", "1.5M" (K = 1024, M = 1048576, either case).
// "0" means no limit. False, with bytesPerSecond untouched, for anything else.
bool ParseRate(const std::string& text, std::uint64_t& bytesPerSecond);

// Takes limit_rate from the settings file when it is there. False (logged) when the file is
// there but cannot be read or its value is not a rate; options stay as they were then.
bool ReadTransferSettings(const boost::filesystem::path& path, TransferOptions& options);
