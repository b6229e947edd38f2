#pragma once
// The release signature: one text document the version server serves beside files.cfg. It binds
// the name and SHA-256 of every file the server serves for a release, and the release's
// sequence number, to the publisher's Ed25519 key:
//
//   launcher-release-signature 1
//   sequence 1765580000
//   channel beta                                   (only for a channel other than live, with:)
//   live-sequence 1765570000                       (live's sequence when the release was published)
//   next-key ed25519:<base64 of 32 bytes>          (optional: the key later releases are signed by)
//   file <64 hex digits> <name as files.cfg writes it, GBK>
//   ...
//   download <64 hex digits> <name as launcher_info.cfg's file list writes it, GBK>
//   ...
//   signature ed25519:<public key> <base64 of 64 bytes>   (one or more, each by another key)
//
// Every line ends with "\n". Each signature covers exactly the bytes before the first
// "signature" line. A release signed during a key change carries the signatures of both keys, so
// that launchers on either key accept it.

#include <boost/filesystem/path.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using ReleaseKey = std::array<unsigned char, 32>;            // an Ed25519 public key
using ReleaseSignatureBytes = std::array<unsigned char, 64>; // an Ed25519 signature

// The document is small: names and digests, never content.
inline constexpr std::uint64_t kReleaseSignatureLimit = 4u * 1024 * 1024;

// A public key as people paste it and as release-key.pub holds it: "ed25519:" and the 32 bytes
// in base64.
std::string ReleaseKeyText(const ReleaseKey& key);
// Accepts the text with blanks or one line end around it; false for anything else.
bool ParseReleaseKeyText(std::string_view text, ReleaseKey& key);

// A release sequence as every release text writes it: decimal digits without a sign or a leading
// zero, within 64 bits. False for anything else, never an exception.
bool ParseReleaseSequence(std::string_view text, std::uint64_t& value);

struct SignedRelease {
    std::uint64_t sequence = 0;
    // The channel the release was published to; empty for live, whose releases keep the form
    // launchers before channels read. A launcher takes a release of its own channel or of live.
    std::string channel;
    // For a release of another channel: the sequence live's release had when it was published, so
    // that a launcher taking it also stops taking live releases older than that one.
    std::uint64_t liveSequence = 0;
    std::optional<ReleaseKey> nextKey;
    std::map<std::string, std::string> digests; // name (GBK) -> SHA-256, 64 lowercase hex digits
    // Every file the download hosts serve for the release (packages included), by its name in
    // the manifest -> SHA-256: the manifest's SHA-1 alone does not bind a download, as two files
    // of one SHA-1 can be made on purpose.
    std::map<std::string, std::string> downloads;
};

// The bytes every signature covers. False when a name (of a file or a download) cannot stand on
// a line of its own (empty, or with a line end or a zero byte), a digest is not 64 lowercase
// hex digits, or the channel is "live" or breaks the channel name rule.
bool ComposeSignedPart(const SignedRelease& release, std::string& part);
// What tells two releases apart: the SHA-256 of their signed parts (ComposeSignedPart), as 64
// lowercase hex digits; empty when the release cannot be composed.
std::string SignedPartDigest(const SignedRelease& release);
// One "signature" line for the end of the document.
std::string SignatureLine(const ReleaseKey& key, const ReleaseSignatureBytes& signature);

enum class SignatureFault {
    None,
    Malformed,      // not a signature document, or a line out of its form
    NotSignedByKey, // no signature line names the trusted key
    BadSignature,   // the line of the trusted key does not verify
};

// Reads the document and checks the signature made by key. Only a release whose signature by
// key verifies is returned; nothing of the document is trusted otherwise.
bool VerifySignedRelease(std::string_view document, const ReleaseKey& key, SignedRelease& release,
                         SignatureFault& fault);

// The fault in words: GBK for the run log.
const std::string& SignatureFaultGbk(SignatureFault fault);
