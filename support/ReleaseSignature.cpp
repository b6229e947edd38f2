/*
 * Writes and reads the release signature document. ComposeSignedPart turns a SignedRelease into
 * the bytes publishers sign, and SignedPartDigest hashes them. VerifySignedRelease works the other
 * way: it bounds the document and splits it at the first signature line. It reads the lines before
 * that with ReadSignedPart and checks the form of every signature line, then verifies with Ed25519
 * only the signature naming the trusted key. Keys and signatures pass through Base64 and
 * FromBase64, which accept one spelling for each byte string.
 */
#include "support/ReleaseSignature.hpp"

#include "support/FileDigest.hpp"
#include "support/ServiceExtension.hpp"
#include "support/Text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace {

const std::string kHeader = "launcher-release-signature 1\n";
const std::string kSequence = "sequence ";
const std::string kChannel = "channel ";
const std::string kLiveSequence = "live-sequence ";
const std::string kNextKey = "next-key ";
const std::string kFile = "file ";
const std::string kDownload = "download ";
const std::string kSignature = "signature ";
const std::string kKeyPrefix = "ed25519:";
constexpr std::size_t kDigestDigits = 64;

std::string Base64(const unsigned char* bytes, std::size_t size)
{
    // Four characters for each started group of three bytes, padding included: 32 key bytes take 4
    // * 11 = 44 characters, and 64 signature bytes take 4 * 22 = 88.
    std::string text(4 * ((size + 2) / 3), '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

// Exactly size bytes, and only from their one canonical text: a signature line has one spelling.
template <std::size_t Size> bool FromBase64(std::string_view text, std::array<unsigned char, Size>& bytes)
{
    // Only the padded length of Size bytes is accepted: 44 characters for a key, 88 for a
    // signature.
    if (text.size() != 4 * ((Size + 2) / 3)) {
        return false;
    }
    // EVP_DecodeBlock writes whole groups of three, padding included, so the buffer is rounded up
    // to 33 bytes for a key and 66 for a signature. A text of the right length decodes to exactly
    // that count.
    std::array<unsigned char, 3 * ((Size + 2) / 3)> decoded{};
    if (EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != static_cast<int>(decoded.size())) {
        return false;
    }
    std::copy_n(decoded.begin(), Size, bytes.begin());
    // Encoding the bytes again and comparing refuses every other text that decodes to them, such
    // as a character in place of a '=' or nonzero unused bits in the last character.
    return Base64(bytes.data(), bytes.size()) == text;
}

bool IsDigest(std::string_view text)
{
    return text.size() == kDigestDigits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool StartsWith(std::string_view text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A key as the document writes it: exactly "ed25519:" and the base64, nothing around it.
bool ParseKeyExactly(std::string_view text, ReleaseKey& key)
{
    return StartsWith(text, kKeyPrefix) && FromBase64(text.substr(kKeyPrefix.size()), key);
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Ed25519 signs the message itself, so no digest is named and the whole signed part goes to one
// EVP_DigestVerify call. A refused key, a failed allocation or a mismatch all give false.
bool VerifyEd25519(const ReleaseKey& key, const ReleaseSignatureBytes& signature, std::string_view signedPart)
{
    const std::unique_ptr<EVP_PKEY, KeyDeleter> publicKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    return publicKey && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(signedPart.data()),
                            signedPart.size()) == 1;
}

// The lines of the signed part, after the header, into release. False on any line out of form.
// The form is the one ComposeSignedPart writes and no other: the sequence, then the channel and
// live's sequence for a release of another channel, then the next key if any, then the files by
// the bytes of their names, each once, then the downloads the same way.
bool ReadSignedPart(std::string_view body, SignedRelease& release)
{
    bool sawSequence = false;
    bool channelAllowed = false; // only right after the sequence
    while (!body.empty()) {
        const std::size_t end = body.find('\n');
        if (end == std::string_view::npos) {
            return false;
        }
        const std::string_view line = body.substr(0, end);
        body.remove_prefix(end + 1);
        // channelAllowed is cleared before the branches, so a channel line that does not directly
        // follow the sequence falls to the final else and is refused.
        const bool channelHere = channelAllowed;
        channelAllowed = false;
        if (!sawSequence) {
            if (!StartsWith(line, kSequence) ||
                !ParseReleaseSequence(line.substr(kSequence.size()), release.sequence)) {
                return false;
            }
            sawSequence = true;
            channelAllowed = true;
            continue;
        } else if (channelHere && StartsWith(line, kChannel)) {
            // Live's releases never name it: "channel live" is not a form any publisher writes.
            // Live's sequence follows on the next line, always.
            const std::string_view channel = line.substr(kChannel.size());
            // The live-sequence line is taken from body here, so the loop goes on after it; a
            // document ending right after the channel line is refused.
            const std::size_t nextEnd = body.find('\n');
            if (!IsChannelName(channel) || channel == kLiveChannel || nextEnd == std::string_view::npos) {
                return false;
            }
            const std::string_view next = body.substr(0, nextEnd);
            body.remove_prefix(nextEnd + 1);
            if (!StartsWith(next, kLiveSequence) ||
                !ParseReleaseSequence(next.substr(kLiveSequence.size()), release.liveSequence)) {
                return false;
            }
            release.channel = std::string(channel);
        } else if (StartsWith(line, kNextKey)) {
            ReleaseKey next;
            // A second next-key line, or one after a file line, is refused.
            if (release.nextKey || !release.digests.empty() ||
                !ParseKeyExactly(line.substr(kNextKey.size()), next)) {
                return false;
            }
            release.nextKey = next;
        } else if (StartsWith(line, kFile) || StartsWith(line, kDownload)) {
            const bool download = StartsWith(line, kDownload);
            std::map<std::string, std::string>& into = download ? release.downloads : release.digests;
            if (!download && !release.downloads.empty()) {
                return false; // the files come first
            }
            const std::string_view rest = line.substr(download ? kDownload.size() : kFile.size());
            const std::string_view digest = rest.substr(0, kDigestDigits);
            // Example: after "file ", rest holds 64 hex digits, a space and "a.dll", 70 bytes in
            // all. rest[64] must be the space and at least one name byte must follow, so an empty
            // name is refused.
            if (!IsDigest(digest) || rest.size() < kDigestDigits + 2 || rest[kDigestDigits] != ' ') {
                return false;
            }
            const std::string name(rest.substr(kDigestDigits + 1));
            // Names must strictly ascend in std::map's byte order, the order ComposeSignedPart
            // writes, which also refuses a repeated name. Zero bytes and carriage returns are
            // refused as ComposeSignedPart refuses them.
            const bool ascending = into.empty() || into.rbegin()->first < name;
            if (!ascending || name.find('\0') != std::string::npos || name.find('\r') != std::string::npos) {
                return false;
            }
            into.emplace_hint(into.end(), name, std::string(digest));
        } else {
            return false;
        }
    }
    return sawSequence;
}

} // namespace

bool ParseReleaseSequence(std::string_view text, std::uint64_t& value)
{
    return ParseDecimal(text, value);
}

std::string ReleaseKeyText(const ReleaseKey& key)
{
    return kKeyPrefix + Base64(key.data(), key.size());
}

bool ParseReleaseKeyText(std::string_view text, ReleaseKey& key)
{
    // Example: "  ed25519:<44 characters>\r\n" loses its leading blanks, then the newline, then
    // the carriage return, then any blanks before them.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return ParseKeyExactly(text, key);
}

bool ComposeSignedPart(const SignedRelease& release, std::string& part)
{
    // part is replaced, not appended to; on false it holds the text composed up to the entry that
    // failed.
    part = kHeader + kSequence + std::to_string(release.sequence) + "\n";
    // An empty channel stands for live and writes neither channel line, so a live release keeps
    // the older form.
    if (!release.channel.empty()) {
        if (!IsChannelName(release.channel) || release.channel == kLiveChannel) {
            return false;
        }
        part +=
            kChannel + release.channel + "\n" + kLiveSequence + std::to_string(release.liveSequence) + "\n";
    }
    if (release.nextKey) {
        part += kNextKey + ReleaseKeyText(*release.nextKey) + "\n";
    }
    for (const auto& [name, digest] : release.digests) {
        // The three-byte std::string puts the zero byte among the characters searched for; a plain
        // literal would end at it.
        if (name.empty() || name.find_first_of(std::string("\n\r\0", 3)) != std::string::npos ||
            !IsDigest(digest)) {
            return false;
        }
        part += kFile + digest + " " + name + "\n";
    }
    for (const auto& [name, digest] : release.downloads) {
        if (name.empty() || name.find_first_of(std::string("\n\r\0", 3)) != std::string::npos ||
            !IsDigest(digest)) {
            return false;
        }
        part += kDownload + digest + " " + name + "\n";
    }
    return true;
}

std::string SignedPartDigest(const SignedRelease& release)
{
    std::string part;
    return ComposeSignedPart(release, part) ? ComputeBytesDigest(part.data(), part.size(), DigestKind::Sha256)
                                            : std::string();
}

std::string SignatureLine(const ReleaseKey& key, const ReleaseSignatureBytes& signature)
{
    // Example: "signature ed25519:", then 44 key characters, a space, 88 signature characters and
    // a newline.
    return kSignature + ReleaseKeyText(key) + " " + Base64(signature.data(), signature.size()) + "\n";
}

bool VerifySignedRelease(std::string_view document, const ReleaseKey& key, SignedRelease& release,
                         SignatureFault& fault)
{
    // Both outputs are set first, so every early return leaves an empty release and Malformed.
    release = SignedRelease();
    fault = SignatureFault::Malformed;
    if (document.size() > kReleaseSignatureLimit || !StartsWith(document, kHeader)) {
        return false;
    }
    // The signed part keeps the newline before the first "signature " line, so it ends in a line
    // end as ReadSignedPart needs.
    const std::size_t signatures = document.find("\n" + kSignature);
    // With the document ending in a newline, every signature line ends in one too, so find in the
    // loop never gives npos and end + 1 stays within rest.
    if (signatures == std::string_view::npos || document.back() != '\n') {
        return false;
    }
    const std::string_view signedPart = document.substr(0, signatures + 1);
    SignedRelease read;
    if (!ReadSignedPart(signedPart.substr(kHeader.size()), read)) {
        return false;
    }

    // Every signature line must be well formed, whichever key it names.
    std::optional<ReleaseSignatureBytes> byKey;
    std::string_view rest = document.substr(signatures + 1);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        const std::size_t space = line.find(' ', kSignature.size());
        ReleaseKey signer;
        ReleaseSignatureBytes signature;
        // Anything after the signature, even one extra space, changes the length FromBase64 needs
        // and fails the line.
        if (!StartsWith(line, kSignature) || space == std::string_view::npos ||
            !ParseKeyExactly(line.substr(kSignature.size(), space - kSignature.size()), signer) ||
            !FromBase64(line.substr(space + 1), signature)) {
            return false;
        }
        // When several lines name the trusted key, the last one's signature is the one verified.
        if (signer == key) {
            byKey = signature;
        }
    }
    if (!byKey) {
        fault = SignatureFault::NotSignedByKey;
        return false;
    }
    if (!VerifyEd25519(key, *byKey, signedPart)) {
        fault = SignatureFault::BadSignature;
        return false;
    }
    fault = SignatureFault::None;
    release = std::move(read);
    return true;
}

const std::string& SignatureFaultGbk(SignatureFault fault)
{
    static const GbkText kNone{""};
    static const GbkText kMalformed{"签名文件格式错误"};
    static const GbkText kNotSignedByKey{"发布没有由受信任的公钥签名"};
    static const GbkText kBadSignature{"签名无效"};
    switch (fault) {
    case SignatureFault::None:
        return kNone;
    case SignatureFault::Malformed:
        return kMalformed;
    case SignatureFault::NotSignedByKey:
        return kNotSignedByKey;
    case SignatureFault::BadSignature:
        return kBadSignature;
    }
    // Reached only for a value that no case names, such as one cast from an integer.
    return kNone;
}
