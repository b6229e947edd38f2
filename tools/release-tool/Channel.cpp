// channel: closes a channel of a release directory with a key, opens it again, and lists the
// channels.

#include "tools/release-tool/Command.hpp"
#include "tools/release-tool/ReleaseHistory.hpp"

#include "tools/common/ReleaseStore.hpp"

#include "support/FileDigest.hpp"
#include "support/ServiceExtension.hpp"

#include <boost/filesystem/operations.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <iostream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// 128 random bits: too many to guess through a version server that takes ten a minute.
constexpr std::size_t kKeyBytes = 16;

void ChannelError(const std::string& message)
{
    ReportError("channel: " + message);
}

// The channel's state, or a new one when the channel has none yet. False (reported) when its
// state file is there and out of form: rewriting it would lose the release it names.
bool ReadOrNewChannel(const fs::path& out, const std::string& name, ChannelState& state, bool& known)
{
    boost::system::error_code failed;
    known = fs::exists(fs::symlink_status(out / kChannelsDir / name, failed));
    if (!known) {
        state = ChannelState{name, 0, ""};
        return true;
    }
    if (!ReadChannel(out, name, state)) {
        ChannelError(
            (out / kChannelsDir / name).string() +
            " is not a channel's state (\"release N\", and \"key-sha256 ...\" for a closed channel)");
        return false;
    }
    return true;
}

int CloseWithKey(const fs::path& out, const std::string& name)
{
    if (name == kLiveChannel) {
        // Every launcher without a channel, and every one whose key is refused, is served live.
        ChannelError("live is the channel of every launcher and cannot be closed");
        return kExitUsage;
    }
    ChannelState state;
    bool known = false;
    if (!ReadOrNewChannel(out, name, state, known)) {
        return kExitFailed;
    }
    std::array<unsigned char, kKeyBytes> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        ChannelError("no random key could be made");
        return kExitFailed;
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string key;
    for (const unsigned char byte : random) {
        key += kDigits[byte >> 4];
        key += kDigits[byte & 0x0F];
    }
    OPENSSL_cleanse(random.data(), random.size());
    // Only the digest is kept: whoever reads the release directory (a backup, a server that
    // serves it) learns nothing that opens the channel.
    const bool replaced = !state.keyDigest.empty();
    state.keyDigest = ComputeBytesDigest(key.data(), key.size(), DigestKind::Sha256);
    std::string error;
    if (!WriteChannel(out, state, error)) {
        OPENSSL_cleanse(&key[0], key.size());
        ChannelError(error);
        return kExitFailed;
    }
    std::cout << "channel " << name << " is closed"
              << (replaced ? " with a new key; the previous one no longer opens it" : "")
              << ". Its key, shown this once and kept nowhere:\n"
              << "  channel_key " << key << "\n"
              << "Testers put that line and \"channel " << name << "\" in launcher_settings.cfg.\n"
              << std::flush;
    OPENSSL_cleanse(&key[0], key.size());
    return kExitOk;
}

int Open(const fs::path& out, const std::string& name)
{
    ChannelState state;
    bool known = false;
    if (!ReadOrNewChannel(out, name, state, known)) {
        return kExitFailed;
    }
    if (!known) {
        ChannelError(out.string() + " has no channel " + name);
        return kExitUsage;
    }
    if (state.keyDigest.empty()) {
        std::cout << "channel " << name << " is open already\n";
        return kExitOk;
    }
    state.keyDigest.clear();
    std::string error;
    if (!WriteChannel(out, state, error)) {
        ChannelError(error);
        return kExitFailed;
    }
    std::cout << "channel " << name << " is open: every launcher set to it is served its releases\n";
    return kExitOk;
}

int List(const fs::path& out)
{
    int result = kExitOk;
    for (const std::string& name : ChannelNames(out)) {
        CurrentRelease current;
        std::string error;
        const ChannelLookup lookup = FindCurrentRelease(out, name, current, error);
        ChannelState state;
        if (lookup == ChannelLookup::Broken) {
            ChannelError(error);
            result = kExitFailed;
            continue;
        }
        const bool closed = ReadChannel(out, name, state) && !state.keyDigest.empty();
        std::cout << name << "  ";
        if (lookup == ChannelLookup::None) {
            std::cout << "no release yet";
        } else if (current.number == 0) {
            std::cout << "the release in " << kVersionDir << "/ (published before releases were numbered)";
        } else {
            std::cout << "release " << current.number;
        }
        std::cout << "  " << (closed ? "closed" : "open") << "\n";
    }
    std::cout << std::flush;
    return result;
}

} // namespace

int RunChannel(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2) {
        return ReportUsage("channel");
    }
    const fs::path out = arguments[0];
    const std::string& action = arguments[1];
    const bool named = action == "key" || action == "open";
    if ((named && arguments.size() != 3) || (action == "list" && arguments.size() != 2) ||
        (!named && action != "list")) {
        return ReportUsage("channel");
    }
    boost::system::error_code failed;
    if (!fs::is_directory(out, failed)) {
        ChannelError(out.string() + " is not a release directory (publish writes one)");
        return kExitUsage;
    }
    if (action == "list") {
        return List(out);
    }
    const std::string& name = arguments[2];
    // The name becomes a file of the release directory: nothing else may.
    if (!IsChannelName(name)) {
        ChannelError("\"" + name + "\" is not a channel name (1 to 32 of a-z, 0-9, \"-\" and \"_\")");
        return kExitUsage;
    }
    if (name == kOtherChannel) {
        ChannelError("\"other\" is taken by the count of unknown channels; no channel has that name");
        return kExitUsage;
    }
    return action == "key" ? CloseWithKey(out, name) : Open(out, name);
}
