/*
 * Turns a rate text into bytes per second and, from the player's settings file, into
 * TransferOptions; ReadTransferSettings reads only limit_rate and uses ParseRate for it, leaving
 * options unchanged on any failure.
 */
#include "update/TransferOptions.hpp"

#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"
#include "update/ConfigFiles.hpp"

#include <boost/property_tree/ptree.hpp>

#include <cmath>
#include <exception>

namespace {

const GbkText kBadSettings{"设置文件无效:"};

// Well beyond any link; keeps the arithmetic of the limit far from overflow.
constexpr double kLargestRate = 1e15;

} // namespace

bool ParseRate(const std::string& text, std::uint64_t& bytesPerSecond)
{
    // The length cap bounds the text before any number is read.
    if (text.empty() || text.size() > 32) {
        return false;
    }
    std::string number = text;
    double unit = 1;
    const char last = text.back();
    // Only the last character can be a unit: "1.5M" gives 1.5 × 1048576 = 1572864, while "2MB"
    // fails because "2MB" is not a number.
    if (last == 'K' || last == 'k') {
        unit = 1024;
        number.pop_back();
    } else if (last == 'M' || last == 'm') {
        unit = 1048576;
        number.pop_back();
    }
    // Digits with at most one point; no sign, no exponent, no spaces.
    bool point = false;
    bool digit = false;
    for (const char c : number) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // A lone "." has no digit and is refused; ".5" and "5." pass.
    if (!digit) {
        return false;
    }
    const double value = std::strtod(number.c_str(), nullptr) * unit;
    if (!std::isfinite(value) || value > kLargestRate) {
        return false;
    }
    // The fraction is cut off: "1.5" gives 1 byte per second.
    const auto rate = static_cast<std::uint64_t>(value);
    // "0.5" is refused, while "0" passes as no limit.
    if (rate == 0 && value > 0) {
        return false; // a fraction of a byte per second would mean no limit at all
    }
    bytesPerSecond = rate;
    return true;
}

bool ReadTransferSettings(const boost::filesystem::path& path, TransferOptions& options)
{
    if (!FileManager::GetInstance().IsFile(path)) {
        // A missing settings file is not an error; options keep their values.
        return true;
    }
    FlatConfig settings;
    try {
        settings = ReadFlatConfig(path);
    } catch (const std::exception& error) {
        LogLine(kBadSettings.str() + NarrowFromPath(path), error.what());
        return false;
    }
    const auto found = settings.find(kLimitRateKey);
    if (found == settings.end()) {
        return true;
    }
    std::uint64_t rate = 0;
    if (!ParseRate(found->second, rate)) {
        LogLine(kBadSettings.str() + NarrowFromPath(path), kLimitRateKey + " " + found->second);
        return false;
    }
    options.rateLimit = rate;
    return true;
}
