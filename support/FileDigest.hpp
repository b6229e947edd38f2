#pragma once
// SHA-1 of a file as the manifests write it: 40 lowercase hexadecimal digits.

#include "support/platform/NativeFile.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

enum class DigestKind { Sha1, Sha256 };

// A SHA-1 (or, when asked, a SHA-256) fed piece by piece. Throws std::bad_alloc only when no hash
// context can be had.
class Sha1Digest {
public:
    explicit Sha1Digest(DigestKind kind = DigestKind::Sha1);
    ~Sha1Digest();
    Sha1Digest(const Sha1Digest&) = delete;
    Sha1Digest& operator=(const Sha1Digest&) = delete;

    void update(const void* data, std::size_t size);
    // Feeds at most limit bytes of a regular file from its start, read in 256 KiB pieces; the
    // bytes that could be read count, a read error ends early. Returns the number of bytes fed: 0
    // for a missing file or anything that is not a regular file (a symbolic link at path
    // included), which is never read.
    std::uint64_t updateFromFile(const boost::filesystem::path& path, std::uint64_t limit);
    // The digest as 40 (SHA-256: 64) lowercase hexadecimal digits; the object is spent afterwards.
    std::string finish();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// Reads the file front to back in 256 KiB pieces. Never reports an error: a missing or
// unreadable file gives the digest of the bytes that could be read (for a missing file, or for
// anything that is not a regular file, which is never read, the digest of empty input). A
// symbolic link at path is not followed: it counts as no regular file. Throws std::bad_alloc
// only when no hash context can be had.
std::string ComputeFileSha1(const boost::filesystem::path& path);
// The same for a file already open for reading, from its current position to its end.
std::string ComputeOpenFileSha1(NativeFile& file);
// The digest of bytes in memory, in the same form.
std::string ComputeBytesSha1(const void* data, std::size_t size);

// The same rules as ComputeFileSha1, with SHA-256 (64 digits), as release signatures bind files.
std::string ComputeFileSha256(const boost::filesystem::path& path);

// ComputeOpenFileSha1 and ComputeBytesSha1 with either algorithm.
std::string ComputeOpenFileDigest(NativeFile& file, DigestKind kind);
std::string ComputeBytesDigest(const void* data, std::size_t size, DigestKind kind);
