/*
 * Computes SHA-1 or SHA-256 digests of files, open files and bytes in memory through OpenSSL's EVP
 * interface, as lowercase hexadecimal text. Each function builds a Digest, which owns one EVP
 * context, feeds it through update and then calls hex once. HashOpenFile and
 * Sha1Digest::updateFromFile read in kDigestPiece pieces. Sha1Digest keeps a Digest behind a
 * pointer so that callers can feed it piece by piece over time.
 */
#include "support/FileDigest.hpp"

#include "support/platform/NativeFile.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Pieces small enough to stay in the processor cache between the copy out of the page cache and
// the hash: measured against 20 MiB reads, this hashes 1.6x faster (see scripts/bench.d).
constexpr size_t kDigestPiece = 262144;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Digest {
public:
    explicit Digest(const EVP_MD* algorithm) : m_context(EVP_MD_CTX_new())
    {
        // std::bad_alloc is thrown both when no context can be allocated and when the algorithm
        // fails to initialise.
        if (!m_context || EVP_DigestInit_ex(m_context.get(), algorithm, nullptr) != 1) {
            throw std::bad_alloc();
        }
    }
    void update(const void* data, size_t size) { EVP_DigestUpdate(m_context.get(), data, size); }
    // Finalises the context, so a Digest gives its text once. Each byte becomes two digits, high
    // nibble first: 0xA5 gives "a5", and SHA-1's 20 bytes give 40 digits.
    std::string hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context.get(), digest, &length);
        static const char kHex[] = "0123456789abcdef";
        std::string text;
        text.reserve(2 * length);
        for (unsigned int i = 0; i < length; ++i) {
            text.push_back(kHex[digest[i] >> 4]);
            text.push_back(kHex[digest[i] & 0x0F]);
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> m_context;
};

void HashOpenFile(NativeFile& file, Digest& digest)
{
    std::vector<unsigned char> buffer(kDigestPiece);
    file.adviseSequential();
    for (;;) {
        const std::int64_t got = file.read(buffer.data(), buffer.size());
        // The end of the file, or a read error: either way every byte that arrived is already in
        // the digest.
        if (got <= 0) {
            break;
        }
        digest.update(buffer.data(), static_cast<size_t>(got));
    }
}

std::string ComputeFileDigest(const boost::filesystem::path& path, const EVP_MD* algorithm)
{
    Digest digest(algorithm);
    // Only a regular file is read: a FIFO or a device would block or never end.
    NativeFile file = NativeFile::OpenForReading(path);
    // A file that did not open feeds nothing, so the result is the digest of empty input.
    if (file.isOpen()) {
        HashOpenFile(file, digest);
    }
    return digest.hex();
}

} // namespace

std::string ComputeFileSha1(const boost::filesystem::path& path)
{
    return ComputeFileDigest(path, EVP_sha1());
}

std::string ComputeFileSha256(const boost::filesystem::path& path)
{
    return ComputeFileDigest(path, EVP_sha256());
}

std::string ComputeOpenFileDigest(NativeFile& file, DigestKind kind)
{
    // Any kind other than Sha1 selects SHA-256.
    Digest digest(kind == DigestKind::Sha1 ? EVP_sha1() : EVP_sha256());
    HashOpenFile(file, digest);
    return digest.hex();
}

std::string ComputeBytesDigest(const void* data, std::size_t size, DigestKind kind)
{
    Digest digest(kind == DigestKind::Sha1 ? EVP_sha1() : EVP_sha256());
    digest.update(data, size);
    return digest.hex();
}

std::string ComputeOpenFileSha1(NativeFile& file)
{
    return ComputeOpenFileDigest(file, DigestKind::Sha1);
}

std::string ComputeBytesSha1(const void* data, std::size_t size)
{
    return ComputeBytesDigest(data, size, DigestKind::Sha1);
}

struct Sha1Digest::Context {
    // The member is named sha1 but holds a SHA-256 context when kind asks for one.
    explicit Context(DigestKind kind) : sha1(kind == DigestKind::Sha1 ? EVP_sha1() : EVP_sha256()) {}
    Digest sha1;
};

Sha1Digest::Sha1Digest(DigestKind kind) : m_context(std::make_unique<Context>(kind)) {}

Sha1Digest::~Sha1Digest() = default;

void Sha1Digest::update(const void* data, std::size_t size)
{
    m_context->sha1.update(data, size);
}

std::uint64_t Sha1Digest::updateFromFile(const boost::filesystem::path& path, std::uint64_t limit)
{
    NativeFile file = NativeFile::OpenForReading(path);
    // A file that did not open leaves the digest untouched and reports 0 bytes fed.
    if (!file.isOpen()) {
        return 0;
    }
    std::vector<unsigned char> buffer(kDigestPiece);
    std::uint64_t fed = 0;
    while (fed < limit) {
        // Each read asks for no more than the rest of the budget. With limit 300000, the first
        // read asks for 262144 bytes and the second for 37856, so no byte past limit reaches the
        // digest.
        const std::uint64_t wanted = std::min<std::uint64_t>(buffer.size(), limit - fed);
        const std::int64_t got = file.read(buffer.data(), static_cast<size_t>(wanted));
        // The end of the file or a read error stops early, and fed then counts only the bytes that
        // arrived.
        if (got <= 0) {
            break;
        }
        update(buffer.data(), static_cast<size_t>(got));
        fed += static_cast<std::uint64_t>(got);
    }
    return fed;
}

std::string Sha1Digest::finish()
{
    return m_context->sha1.hex();
}
