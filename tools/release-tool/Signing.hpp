#pragma once
// Release signing for publish: the publisher's Ed25519 keys, the options that choose them, and
// the signature document written beside a release's version files.

#include "support/ReleaseSignature.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct evp_pkey_st;

struct SigningKey {
    std::shared_ptr<evp_pkey_st> privateKey;
    ReleaseKey publicKey{};
};

struct ReleaseSigning {
    std::vector<SigningKey> keys;          // --sign, in the order given; none: the release is unsigned
    std::optional<std::uint64_t> sequence; // --sequence; default: the publish time in seconds, or one
                                           // past the published release's when the clock is behind it
    std::optional<ReleaseKey> nextKey;     // --next-key: the key launchers move to
    bool withoutDownloads = false;         // --sign-without-downloads: no "download" lines
};

enum class OptionTaken { No, Yes, Refused };

// Takes --sign KEYFILE, --sequence N, --next-key PUBFILE or --sign-without-downloads at arguments[index]
// (moving index past its value); a key file is read here, so that a bad one is refused before anything is
// written. Refused (reported) for a missing value, an unreadable key, a key that is not Ed25519, or a number
// out of form.
OptionTaken TakeSigningOption(const std::vector<std::string>& arguments, std::size_t& index,
                              ReleaseSigning& signing);

// What a release is signed as besides its files, from the release directory.
struct SignatureContext {
    std::string channel; // the channel published to, live included
    // The version files of the channel's current release; empty when it has none. Its sequence
    // is the one this release must not go below.
    boost::filesystem::path previous;
    // For a channel other than live: the sequence of live's current release (0 when that one is
    // unsigned or there is none), so that launchers taking this release stop taking older live
    // releases.
    std::uint64_t liveSequence = 0;
};

// The sequence of the signature document in folder, if it holds one.
std::optional<std::uint64_t> PublishedSequence(const boost::filesystem::path& folder);

// Refused (reported) when --sequence or --next-key come without --sign, or when the sequence is
// lower than that of the channel's current release (in previous; empty: none): launchers that
// took it would refuse a lower one.
bool CheckSigning(const ReleaseSigning& signing, const std::string& channel,
                  const boost::filesystem::path& previous);

// Writes release.sig into folder, binding files.cfg and every file it lists, and every download
// (manifest name -> SHA-256 of the file the hosts serve), when the release is signed; nothing
// otherwise. The same sequence as the channel's current release is refused unless it signs the
// same files (that release signed again, by another key). sequence receives the release's
// sequence and summary a line for publish's output. False (reported) on failure.
bool WriteReleaseSignature(const boost::filesystem::path& folder, const ReleaseSigning& signing,
                           const SignatureContext& context,
                           const std::map<std::string, std::string>& downloads,
                           std::optional<std::uint64_t>& sequence, std::string& summary);
