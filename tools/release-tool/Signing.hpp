#pragma once
// Release signing for publish: the publisher's Ed25519 keys, the options that choose them, and
// the signature document written into the version server's directory.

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

// Takes --sign KEYFILE, --sequence N, --next-key PUBFILE or --sign-without-downloads at arguments[index] (moving index past
// its value); a key file is read here, so that a bad one is refused before anything is written.
// Refused (reported) for a missing value, an unreadable key, a key that is not Ed25519, or a
// number out of form.
OptionTaken TakeSigningOption(const std::vector<std::string>& arguments, std::size_t& index,
                              ReleaseSigning& signing);

// Refused (reported) when --sequence or --next-key come without --sign, or when the sequence is
// not higher than that of the release already in versionRoot: launchers that took it would
// refuse a lower one, and another release under the same number.
bool CheckSigning(const ReleaseSigning& signing, const boost::filesystem::path& versionRoot);

// Writes release.sig into versionRoot, binding files.cfg and every file it lists, and every
// download (manifest name -> SHA-256 of the file the hosts serve), or removes an earlier one when
// the release is unsigned. False (reported) on failure.
bool WriteReleaseSignature(const boost::filesystem::path& versionRoot, const ReleaseSigning& signing,
                           const std::map<std::string, std::string>& downloads);
