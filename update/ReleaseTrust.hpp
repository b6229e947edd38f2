#pragma once
// What this installation trusts of signed releases: the publisher's key and the highest release
// sequence it has accepted.
//
// The key comes only from where the network never writes: the build (LAUNCHER_RELEASE_KEY) or,
// for operators who do not rebuild, "release-key.pub" beside the program. A release signed by
// that key may name the key of later releases ("next-key"); the installation then moves to it,
// and keeps the move in its release state until the configured key itself changes.

#include "support/ReleaseSignature.hpp"

#include <cstdint>

struct ReleaseTrust {
    bool signedReleases = false; // false: no key is configured, releases are taken as they come
    ReleaseKey configured{};     // from the build or release-key.pub
    ReleaseKey current{};        // what releases must be signed by now
    std::uint64_t acceptedSequence = 0;
    // SignedPartDigest of the release accepted last; empty when the state does not say. Another
    // release of the same sequence is refused: a new release needs a higher one.
    std::string acceptedRelease;
};

// False (logged) when release-key.pub is there but holds no key: this installation wants signed
// releases, and nothing could be checked. A missing or unreadable state starts from sequence 0
// and the configured key.
bool LoadReleaseTrust(ReleaseTrust& trust);

// Records a release that was verified and applied in full: its sequence, and its next key.
// Written through a temporary file, so a cut leaves the earlier state. False (logged) on failure.
bool RecordAcceptedRelease(const ReleaseTrust& trust, const SignedRelease& release);
