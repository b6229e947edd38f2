#include "update/ReleaseTrust.hpp"

#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/ServiceExtension.hpp"
#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>

#include <sstream>

namespace fs = boost::filesystem;

namespace {

const GbkText kKeyFileInvalid{"发布公钥文件无效,无法校验发布:"};
const GbkText kBuiltInKeyInvalid{"程序内置的发布公钥无效,无法校验发布"};
const GbkText kStateNotWritten{"保存发布状态失败:"};

// The key file is a line; the state a few lines, two more for each channel ever followed.
constexpr std::uintmax_t kSmallFileLimit = 4096;
constexpr std::uintmax_t kStateLimit = 64 * 1024;

// Live's lines are those of a state written before channels ("sequence N", "release DIGEST");
// another channel's are "sequence.NAME N" and "release.NAME DIGEST", and "held NAME" names the
// channel of the release accepted last when it is not live. Every line is two words, so that a
// launcher built before channels reads live's floor and passes over the rest.
const std::string kSequenceWord = "sequence";
const std::string kReleaseWord = "release";
const std::string kHeldWord = "held";

// The channel a word of the state is about: "" for live's own word, NAME for "word.NAME".
bool ChannelOfWord(const std::string& word, const std::string& base, std::string& channel)
{
    if (word == base) {
        channel = kLiveChannel;
        return true;
    }
    if (word.compare(0, base.size() + 1, base + ".") != 0) {
        return false;
    }
    channel = word.substr(base.size() + 1);
    return IsChannelName(channel) && channel != kLiveChannel;
}

// The moved-to key counts only while the configured key is the one it was reached from.
void ReadState(ReleaseTrust& trust)
{
    std::string text;
    if (!FileManager::ReadSmallFile(kReleaseStatePath, kStateLimit, text)) {
        return;
    }
    std::istringstream lines(text);
    std::map<std::string, AcceptedRelease> floors;
    std::string held = kLiveChannel;
    std::string key;
    std::string anchor;
    bool liveSequence = false;
    std::string word;
    std::string value;
    while (lines >> word >> value) {
        std::string channel;
        if (ChannelOfWord(word, kSequenceWord, channel)) {
            std::uint64_t sequence = 0;
            if (!ParseReleaseSequence(value, sequence)) {
                return;
            }
            floors[channel].sequence = sequence;
            liveSequence = liveSequence || channel == kLiveChannel;
        } else if (ChannelOfWord(word, kReleaseWord, channel)) {
            floors[channel].release = value;
        } else if (word == kHeldWord && IsChannelName(value)) {
            held = value;
        } else if (word == "key") {
            key = value;
        } else if (word == "anchor") {
            anchor = value;
        }
    }
    ReleaseKey current;
    ReleaseKey from;
    if (!liveSequence || !ParseReleaseKeyText(key, current) || !ParseReleaseKeyText(anchor, from)) {
        return;
    }
    trust.floors = std::move(floors);
    trust.held = held;
    if (from == trust.configured) {
        trust.current = current;
    }
}

std::string ComposeState(const ReleaseTrust& trust, const std::map<std::string, AcceptedRelease>& floors,
                         const std::string& held, const ReleaseKey& key)
{
    const auto live = floors.find(kLiveChannel);
    const AcceptedRelease liveFloor = live == floors.end() ? AcceptedRelease() : live->second;
    std::string text = kSequenceWord + " " + std::to_string(liveFloor.sequence) + "\nkey " +
                       ReleaseKeyText(key) + "\nanchor " + ReleaseKeyText(trust.configured) + "\n";
    if (!liveFloor.release.empty()) {
        text += kReleaseWord + " " + liveFloor.release + "\n";
    }
    for (const auto& [channel, floor] : floors) {
        if (channel == kLiveChannel) {
            continue;
        }
        text += kSequenceWord + "." + channel + " " + std::to_string(floor.sequence) + "\n";
        if (!floor.release.empty()) {
            text += kReleaseWord + "." + channel + " " + floor.release + "\n";
        }
    }
    if (held != kLiveChannel) {
        text += kHeldWord + " " + held + "\n";
    }
    return text;
}

} // namespace

bool LoadReleaseTrust(ReleaseTrust& trust)
{
    trust = ReleaseTrust();
    if (!kBuiltInReleaseKey.empty()) {
        if (!ParseReleaseKeyText(kBuiltInReleaseKey, trust.configured)) {
            LogLine(kBuiltInKeyInvalid);
            return false;
        }
    } else {
        boost::system::error_code ec;
        if (!fs::exists(fs::symlink_status(kReleaseKeyFileName, ec))) {
            return true;
        }
        std::string text;
        if (!FileManager::ReadSmallFile(kReleaseKeyFileName, kSmallFileLimit, text) ||
            !ParseReleaseKeyText(text, trust.configured)) {
            LogLine(kKeyFileInvalid, NarrowFromPath(kReleaseKeyFileName));
            return false;
        }
    }
    trust.signedReleases = true;
    trust.current = trust.configured;
    ReadState(trust);
    return true;
}

AcceptedRelease ReleaseTrust::floor(const std::string& channel) const
{
    const auto found = floors.find(channel);
    return found == floors.end() ? AcceptedRelease() : found->second;
}

std::string ReleaseChannel(const SignedRelease& release)
{
    return release.channel.empty() ? kLiveChannel : release.channel;
}

ReleaseRefusal CheckReleaseFloor(const ReleaseTrust& trust, const SignedRelease& release,
                                 const std::string& channel)
{
    const std::string own = ReleaseChannel(release);
    if (own != kLiveChannel && own != channel) {
        return ReleaseRefusal::OtherChannel;
    }
    const AcceptedRelease floor = trust.floor(own);
    if (release.sequence < floor.sequence) {
        return ReleaseRefusal::Older;
    }
    // The same release again is fine; another one under the same number is not: it could be an
    // older one that happened to share it.
    if (release.sequence == floor.sequence && !floor.release.empty() &&
        SignedPartDigest(release) != floor.release) {
        return ReleaseRefusal::SameSequence;
    }
    return ReleaseRefusal::None;
}

bool RecordAcceptedRelease(const ReleaseTrust& trust, const SignedRelease& release)
{
    std::map<std::string, AcceptedRelease> floors = trust.floors;
    const std::string channel = ReleaseChannel(release);
    floors[channel] = AcceptedRelease{release.sequence, SignedPartDigest(release)};
    if (channel != kLiveChannel && release.liveSequence > floors[kLiveChannel].sequence) {
        // Which live release carries that sequence is not known here: any one may, once.
        floors[kLiveChannel] = AcceptedRelease{release.liveSequence, std::string()};
    }
    const std::string text = ComposeState(trust, floors, channel, release.nextKey.value_or(trust.current));
    std::string recorded;
    if (FileManager::ReadSmallFile(kReleaseStatePath, kStateLimit, recorded) && recorded == text) {
        return true; // the same release again: nothing to sync to the disk
    }
    const bool written = FileManager::ReplaceSmallFile(kReleaseStatePath, text);
    if (!written) {
        LogLine(kStateNotWritten, NarrowFromPath(kReleaseStatePath));
    }
    return written;
}
