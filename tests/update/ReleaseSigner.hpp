#pragma once
// A publisher's Ed25519 key made for one test, and the signed documents it makes: what
// release-tool writes, made here so that a test can sign releases of any channel, sequence or
// key, and forge them.

#include "support/FileDigest.hpp"
#include "support/ReleaseSignature.hpp"

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class ReleaseSigner {
public:
    ReleaseSigner()
    {
        EVP_PKEY* made = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        std::size_t length = m_public.size();
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
            EVP_PKEY_keygen(context.get(), &made) != 1) {
            throw std::runtime_error("cannot make an Ed25519 key");
        }
        m_key.reset(made);
        if (EVP_PKEY_get_raw_public_key(made, m_public.data(), &length) != 1) {
            throw std::runtime_error("cannot read the public key");
        }
    }

    const ReleaseKey& publicKey() const { return m_public; }
    // As release-key.pub holds it.
    std::string publicKeyText() const { return ReleaseKeyText(m_public) + "\n"; }

    // The signature line of this key over part.
    std::string signatureLine(const std::string& part) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        ReleaseSignatureBytes signature{};
        std::size_t length = signature.size();
        if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
            EVP_DigestSign(context.get(), signature.data(), &length,
                           reinterpret_cast<const unsigned char*>(part.data()), part.size()) != 1) {
            throw std::runtime_error("cannot sign");
        }
        return SignatureLine(m_public, signature);
    }

private:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, KeyDeleter> m_key;
    ReleaseKey m_public{};
};

// The SHA-256 of bytes, as a signature names a file.
inline std::string Sha256Of(const std::string& bytes)
{
    return ComputeBytesDigest(bytes.data(), bytes.size(), DigestKind::Sha256);
}

// The document of release (its digests filled from files, name -> bytes), signed by each signer.
inline std::string SignedDocument(SignedRelease release, const std::map<std::string, std::string>& files,
                                  const std::vector<const ReleaseSigner*>& signers)
{
    for (const auto& [name, bytes] : files) {
        release.digests[name] = Sha256Of(bytes);
    }
    std::string part;
    if (!ComposeSignedPart(release, part)) {
        throw std::runtime_error("the release cannot be composed");
    }
    std::string document = part;
    for (const ReleaseSigner* signer : signers) {
        document += signer->signatureLine(part);
    }
    return document;
}
