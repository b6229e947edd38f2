#pragma once
// What this installation trusts of signed releases: the publisher's key and, for each channel,
// the highest release sequence it has accepted (the channel's floor).
//
// The key comes only from where the network never writes: the build (LAUNCHER_RELEASE_KEY) or,
// for operators who do not rebuild, "release-key.pub" beside the program. A release signed by
// that key may name the key of later releases ("next-key"); the installation then moves to it,
// and keeps the move in its release state until the configured key itself changes.
//
// Channels number their releases from one sequence of the publish history, so a channel's
// release may carry a higher sequence than live's newest. A launcher takes a release of its own
// channel or of live, each at or above that channel's floor; taking another channel's release
// raises live's floor only to the live sequence that release names, so that a player who goes
// back to live takes live's newest release, never one older than what it had already left.

#include "support/ReleaseSignature.hpp"
#include "support/ServiceExtension.hpp"

#include <cstdint>
#include <map>
#include <string>

struct AcceptedRelease {
    std::uint64_t sequence = 0;
    // SignedPartDigest of the release accepted at that sequence; empty when the state does not
    // say. Another release of the same sequence is refused: a new release needs a higher one.
    std::string release;
};

struct ReleaseTrust {
    bool signedReleases = false; // false: no key is configured, releases are taken as they come
    ReleaseKey configured{};     // from the build or release-key.pub
    ReleaseKey current{};        // what releases must be signed by now
    // By channel name, live included ("live"); a channel missing has floor 0.
    std::map<std::string, AcceptedRelease> floors;
    // The channel of the release accepted last: what the installation holds now.
    std::string held = kLiveChannel;

    AcceptedRelease floor(const std::string& channel) const;
    // The sequence of the release the installation holds, as a hello tells it.
    std::uint64_t heldSequence() const { return floor(held).sequence; }
};

// False (logged) when release-key.pub is there but holds no key: this installation wants signed
// releases, and nothing could be checked. A missing or unreadable state starts from floor 0
// everywhere and the configured key.
bool LoadReleaseTrust(ReleaseTrust& trust);

// The channel a release belongs to: its signed channel, or live.
std::string ReleaseChannel(const SignedRelease& release);

enum class ReleaseRefusal {
    None,
    OtherChannel, // neither the launcher's channel nor live
    Older,        // below its channel's floor
    SameSequence, // at the floor, but another release than the one accepted there
};
// Whether a verified release may be taken by a launcher set to channel.
ReleaseRefusal CheckReleaseFloor(const ReleaseTrust& trust, const SignedRelease& release,
                                 const std::string& channel);

// Records a release that was verified and applied in full: its channel's floor, live's floor as
// the release names it, and its next key. Written through a temporary file, so a cut leaves the
// earlier state. False (logged) on failure.
bool RecordAcceptedRelease(const ReleaseTrust& trust, const SignedRelease& release);
