// The release signature document: what verifies, and every way a document is refused.

#include "support/ReleaseSignature.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace {

// A throwaway Ed25519 key that signs as the publisher's tool does.
class TestKey {
public:
    // Each instance generates a fresh Ed25519 key with OpenSSL's one-call keygen, so no two tests
    // share key material; the deleter frees it when the object goes.
    TestKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free)
    {
        // The length goes in as the capacity of m_public and comes back as the bytes written, so
        // OpenSSL refuses rather than overruns a too-small buffer.
        std::size_t length = m_public.size();
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(m_key.get(), m_public.data(), &length), 1);
    }

    const ReleaseKey& publicKey() const { return m_public; }

    // Signs the exact bytes of part and formats the result with this key's public key beside it,
    // so one document can carry several signature lines, each naming its signer.
    std::string signatureLine(const std::string& part) const
    {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        ReleaseSignatureBytes signature{};
        std::size_t length = signature.size();
        // Ed25519 hashes internally, so no digest is passed and signing must be the one-shot
        // EVP_DigestSign rather than update/final calls.
        EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()), 1);
        EXPECT_EQ(EVP_DigestSign(context.get(), signature.data(), &length,
                                 reinterpret_cast<const unsigned char*>(part.data()), part.size()),
                  1);
        return SignatureLine(m_public, signature);
    }

private:
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> m_key;
    ReleaseKey m_public{};
};

// Two distinct 64-character lowercase hex digests; kDigestA serves two names, so repeated digests
// are allowed where repeated names are not.
const std::string kDigestA(64, 'a');
const std::string kDigestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

SignedRelease SampleRelease()
{
    SignedRelease release;
    release.sequence = 1765580000;
    // Names with non-ASCII text, a backslash and spaces show that a name runs verbatim to the end
    // of its line.
    release.digests = {{"files.cfg", kDigestA}, {"资源\\图标.png", kDigestB}, {"name with spaces", kDigestA}};
    return release;
}

// The signed part is everything the composer writes; the signature line is appended after it and
// is not itself signed.
std::string SignedDocument(const TestKey& key, const SignedRelease& release)
{
    std::string part;
    EXPECT_TRUE(ComposeSignedPart(release, part));
    return part + key.signatureLine(part);
}

TEST(ReleaseSignature, ASignedDocumentReadsBackWhatWasSignedAndAKeyChangeCarriesBothSignatures)
{
    // Two independent keys stand for a key rotation: the outgoing key and the one the release
    // announces as next.
    const TestKey oldKey;
    const TestKey newKey;
    SignedRelease release = SampleRelease();
    release.nextKey = newKey.publicKey();
    std::string part;
    ASSERT_TRUE(ComposeSignedPart(release, part));
    // Both keys sign the same part, so verifying with either one must find its own line among the
    // two.
    const std::string document = part + oldKey.signatureLine(part) + newKey.signatureLine(part);

    for (const TestKey* key : {&oldKey, &newKey}) {
        SignedRelease read;
        // Starting the fault at Malformed lets the check below prove that a success resets it to
        // None.
        SignatureFault fault = SignatureFault::Malformed;
        ASSERT_TRUE(VerifySignedRelease(document, key->publicKey(), read, fault));
        EXPECT_EQ(fault, SignatureFault::None);
        EXPECT_EQ(read.sequence, release.sequence);
        EXPECT_EQ(read.digests, release.digests);
        ASSERT_TRUE(read.nextKey.has_value());
        EXPECT_EQ(*read.nextKey, newKey.publicKey());
    }
}

TEST(ReleaseSignature, AChannelsReleaseNamesItsChannelAndLivesSequenceWhileLivesKeepsTodaysForm)
{
    const TestKey key;
    SignedRelease live = SampleRelease();
    std::string livePart;
    ASSERT_TRUE(ComposeSignedPart(live, livePart));
    // A release with no channel writes no channel line, keeping live's documents in the form older
    // launchers read.
    EXPECT_EQ(livePart.find("channel"), std::string::npos);

    SignedRelease beta = SampleRelease();
    beta.channel = "beta";
    beta.liveSequence = 1765570000;
    beta.nextKey = TestKey().publicKey();
    std::string betaPart;
    ASSERT_TRUE(ComposeSignedPart(beta, betaPart));
    // The expected prefix fixes the line order: header, sequence, channel, live-sequence, then
    // next-key.
    EXPECT_EQ(betaPart.substr(0, betaPart.find("next-key")),
              "launcher-release-signature 1\nsequence 1765580000\nchannel beta\nlive-sequence 1765570000\n");
    SignedRelease read;
    SignatureFault fault = SignatureFault::Malformed;
    ASSERT_TRUE(VerifySignedRelease(SignedDocument(key, beta), key.publicKey(), read, fault));
    EXPECT_EQ(read.channel, "beta");
    EXPECT_EQ(read.liveSequence, 1765570000u);
    EXPECT_EQ(read.nextKey, beta.nextKey);
    // The channel fields change the signed digest, so they are covered by the signature.
    EXPECT_NE(SignedPartDigest(read), SignedPartDigest(live));

    // A channel named "live", or one out of the rule, is never composed.
    for (const char* channel : {"live", "Beta", "../version"}) {
        // "live", capitals and path characters are each refused at composition, matching what
        // verification refuses below.
        beta.channel = channel;
        EXPECT_FALSE(ComposeSignedPart(beta, betaPart)) << channel;
    }
}

TEST(ReleaseSignature, AnyChangedByteOrAnotherKeyIsRefusedAndNothingIsReturned)
{
    const TestKey key;
    const TestKey stranger;
    const std::string document = SignedDocument(key, SampleRelease());

    // Every byte of the signed part matters: flip each in turn.
    const std::size_t signedSize = document.find("\nsignature ") + 1;
    // signedSize counts up to and including the newline before the first signature line; flipping
    // the low bit of each such byte must always be refused.
    for (std::size_t at = 0; at < signedSize; ++at) {
        std::string changed = document;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        // read starts filled, so the empty check proves a refusal clears the output rather than
        // leaving earlier data.
        SignedRelease read = SampleRelease();
        SignatureFault fault = SignatureFault::None;
        EXPECT_FALSE(VerifySignedRelease(changed, key.publicKey(), read, fault)) << "byte " << at;
        // A flip may break the form (Malformed) or only the signature (BadSignature), so only None
        // is excluded.
        EXPECT_NE(fault, SignatureFault::None);
        EXPECT_TRUE(read.digests.empty()) << "byte " << at;
    }

    SignedRelease read;
    SignatureFault fault = SignatureFault::None;
    // A key with no signature line in the document is reported as NotSignedByKey, distinct from a
    // bad signature.
    EXPECT_FALSE(VerifySignedRelease(document, stranger.publicKey(), read, fault));
    EXPECT_EQ(fault, SignatureFault::NotSignedByKey);

    // A signature line claiming the trusted key over another key's signature.
    std::string forged = document;
    const std::string keyText = ReleaseKeyText(key.publicKey());
    const std::string strangerLine = stranger.signatureLine(document.substr(0, signedSize));
    forged.replace(signedSize, std::string::npos,
                   "signature " + keyText + strangerLine.substr(strangerLine.rfind(' ')));
    EXPECT_FALSE(VerifySignedRelease(forged, key.publicKey(), read, fault));
    EXPECT_EQ(fault, SignatureFault::BadSignature);
}

TEST(ReleaseSignature, DocumentsOutOfFormAreRefusedEvenWhenSigned)
{
    const TestKey key;
    const std::string header = "launcher-release-signature 1\n";
    const std::string file = "file " + kDigestA + " files.cfg\n";
    // Every case carries a valid signature by key, so each refusal comes from form alone and must
    // be Malformed; the oversized sequence is 2^64, one past the largest 64-bit value.
    const struct {
        const char* what;
        std::string signedPart;
    } cases[] = {
        {"another format", "launcher-release-signature 2\nsequence 1\n" + file},
        {"no sequence", header + file},
        {"sequence after a file", header + file + "sequence 1\n"},
        {"sequence with a leading zero", header + "sequence 01\n" + file},
        {"sequence past 64 bits", header + "sequence 18446744073709551616\n" + file},
        {"a name given twice", header + "sequence 1\n" + file + file},
        {"names out of order", header + "sequence 1\nfile " + kDigestA + " b\nfile " + kDigestA + " a\n"},
        {"the next key after a file",
         header + "sequence 1\n" + file + "next-key " + ReleaseKeyText(key.publicKey()) + "\n"},
        {"a digest in capitals", header + "sequence 1\nfile " + std::string(64, 'A') + " files.cfg\n"},
        {"a short digest", header + "sequence 1\nfile " + std::string(63, 'a') + " files.cfg\n"},
        {"no name", header + "sequence 1\nfile " + kDigestA + " \n"},
        {"a carriage return", header + "sequence 1\nfile " + kDigestA + " files.cfg\r\n"},
        {"an unknown line", header + "sequence 1\n" + file + "note hello\n"},
        {"a key with blanks", header + "sequence 1\nnext-key  " + ReleaseKeyText(key.publicKey()) + "\n"},
        // Live's releases keep the form launchers before channels read; a channel stands right
        // after the sequence, always with live's sequence.
        {"channel live", header + "sequence 5\nchannel live\nlive-sequence 4\n" + file},
        {"a channel without live's sequence", header + "sequence 5\nchannel beta\n" + file},
        {"live's sequence without a channel", header + "sequence 5\nlive-sequence 4\n" + file},
        {"a channel after the next key", header + "sequence 5\nnext-key " + ReleaseKeyText(key.publicKey()) +
                                             "\nchannel beta\nlive-sequence 4\n" + file},
        {"a channel out of rule", header + "sequence 5\nchannel Beta\nlive-sequence 4\n" + file},
        {"a channel path", header + "sequence 5\nchannel ../version\nlive-sequence 4\n" + file},
        {"two channels",
         header + "sequence 5\nchannel beta\nlive-sequence 4\nchannel test\nlive-sequence 4\n" + file},
    };
    for (const auto& test : cases) {
        SignedRelease read;
        SignatureFault fault = SignatureFault::None;
        // Signing the malformed part shows that a good signature never rescues a document out of
        // form.
        const std::string document = test.signedPart + key.signatureLine(test.signedPart);
        EXPECT_FALSE(VerifySignedRelease(document, key.publicKey(), read, fault)) << test.what;
        EXPECT_EQ(fault, SignatureFault::Malformed) << test.what;
    }

    // The signature lines themselves: one spelling only, and the document ends with a line end.
    const std::string document = SignedDocument(key, SampleRelease());
    // noEnd drops the final newline; padded puts an "=" before it, a second spelling of the same
    // signature; unsignedDocument has no signature lines at all.
    const std::string noEnd = document.substr(0, document.size() - 1);
    std::string padded = document;
    padded.insert(padded.size() - 1, "=");
    const std::string unsignedDocument = document.substr(0, document.find("\nsignature ") + 1);
    for (const std::string& broken : {noEnd, padded, unsignedDocument, document + "trailing"}) {
        SignedRelease read;
        SignatureFault fault = SignatureFault::None;
        EXPECT_FALSE(VerifySignedRelease(broken, key.publicKey(), read, fault));
        EXPECT_EQ(fault, SignatureFault::Malformed);
    }

    // A name that could not stand on its own line is never composed.
    SignedRelease release;
    // A newline inside a name would split its file line in two, so composition refuses it.
    release.digests = {{"two\nlines", kDigestA}};
    std::string part;
    EXPECT_FALSE(ComposeSignedPart(release, part));
}

TEST(ReleaseSignature, KeyTextsAsPeoplePasteThem)
{
    const TestKey key;
    const std::string text = ReleaseKeyText(key.publicKey());
    // rfind with position 0 tests for the "ed25519:" prefix only.
    EXPECT_EQ(text.rfind("ed25519:", 0), 0u);
    // Eight prefix characters plus 44 base64 characters, the encoding of a 32-byte Ed25519 key
    // with one padding sign.
    EXPECT_EQ(text.size(), 8u + 44u);

    // Surrounding blanks and a single LF or CRLF ending are tolerated when a key is pasted.
    for (const std::string& pasted : {text, text + "\n", text + "\r\n", "  " + text + " \n"}) {
        ReleaseKey read{};
        EXPECT_TRUE(ParseReleaseKeyText(pasted, read)) << pasted;
        EXPECT_EQ(read, key.publicKey());
    }
    const std::string body = text.substr(8);
    // Refused: empty text, a body without prefix, another algorithm's prefix, a body short by two
    // characters, two line ends, and 44 characters outside base64.
    for (const std::string& wrong : {std::string(), body, "ed448:" + body, text.substr(0, text.size() - 2),
                                     text + "\n\n", "ed25519:" + std::string(44, '!')}) {
        ReleaseKey read{};
        EXPECT_FALSE(ParseReleaseKeyText(wrong, read)) << wrong;
    }
}

} // namespace
