// The launcher's reading of a release signature document, VerifySignedRelease, two ways:
//   - the input as the whole document, checked against a fixed key: it must never be taken, since
//     the fuzzer cannot sign;
//   - the input as the signed part, followed by a true signature of the fixed key: it is taken
//     exactly when it is in the one form the publisher writes, and then it reads back to the same
//     bytes.
// The key is fixed so that a crash found replays the same way.

#include "fuzz/FuzzScratch.hpp"

#include "support/ReleaseSignature.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

struct Signer {
    Signer()
    {
        const unsigned char seed[32] = {7};
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof(seed)));
        std::size_t length = publicKey.size();
        fuzz::Require(key && EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) == 1,
                      "no signing key");
    }

    std::string signatureLine(const std::string& part) const
    {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        ReleaseSignatureBytes signature{};
        std::size_t length = signature.size();
        fuzz::Require(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                          EVP_DigestSign(context.get(), signature.data(), &length,
                                         reinterpret_cast<const unsigned char*>(part.data()),
                                         part.size()) == 1,
                      "signing failed");
        return SignatureLine(publicKey, signature);
    }

    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{nullptr, EVP_PKEY_free};
    ReleaseKey publicKey{};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Signer signer;
    const std::string input(reinterpret_cast<const char*>(data), size);

    SignedRelease release;
    SignatureFault fault = SignatureFault::None;
    fuzz::Require(!VerifySignedRelease(input, signer.publicKey, release, fault) &&
                      fault != SignatureFault::None && release.digests.empty(),
                  "an unsigned input was taken");

    const std::string document = input + signer.signatureLine(input);
    if (VerifySignedRelease(document, signer.publicKey, release, fault)) {
        std::string part;
        fuzz::Require(ComposeSignedPart(release, part) && part == input,
                      "a taken document does not read back to its own bytes");
    } else {
        // A signature line inside the input ends the signed part there, before what was signed.
        fuzz::Require(fault == SignatureFault::Malformed || input.find("\nsignature ") != std::string::npos,
                      "a true signature failed on a readable part");
    }
    return 0;
}
