#include "support/Sha1Pipeline.hpp"
#include "support/FileDigest.hpp"
#include "tests/common/TestDir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

class Sha1PipelineTest : public TestDir {
protected:
    // Pseudo-random bytes from a fixed seed, so that a failure can be reproduced.
    static std::string Bytes(std::size_t size, unsigned seed)
    {
        std::mt19937 random(seed);
        std::string bytes(size, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        return bytes;
    }

    // Hands piece i of bytes over whole when i is even, as a copy when it is odd.
    static void Feed(Sha1Pipeline& pipeline, const std::string& bytes, const std::vector<std::size_t>& sizes)
    {
        std::size_t at = 0;
        for (std::size_t i = 0; at < bytes.size(); ++i) {
            const std::size_t size = std::min(sizes[i % sizes.size()], bytes.size() - at);
            if (i % 2 == 0) {
                Sha1Pipeline::Piece piece = pipeline.emptyPiece(size);
                ASSERT_GE(piece.capacity, size);
                std::memcpy(piece.bytes.get(), bytes.data() + at, size);
                piece.size = size;
                pipeline.add(std::move(piece));
            } else {
                pipeline.add(bytes.data() + at, size);
            }
            at += size;
        }
    }
};

// However the stream is cut, fewer pieces than wake the thread or many more than may wait, the
// digests are those of the whole stream, for each kind asked.
TEST_F(Sha1PipelineTest, PiecesHandedOverOrCopiedGiveTheDigestsOfTheWholeStream)
{
    struct Case {
        std::size_t total;
        std::vector<std::size_t> sizes;
    };
    const std::vector<Case> cases = {
        {1, {1}},
        {1000, {7, 1, 300}},                                    // stays below the wake-up
        {Sha1Pipeline::kWakeBytes, {Sha1Pipeline::kWakeBytes}}, // one piece that wakes it
        {3 * Sha1Pipeline::kWakeBytes + 5, {262144, 1, 65536}},
        {5000000, {4096}}, // far more pieces than may wait
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        const std::string bytes = Bytes(c.total, seed++);
        Sha1Pipeline one;
        Feed(one, bytes, c.sizes);
        EXPECT_EQ(ComputeBytesSha1(bytes.data(), bytes.size()), one.finish());

        Sha1Pipeline both({DigestKind::Sha1, DigestKind::Sha256});
        Feed(both, bytes, c.sizes);
        const std::vector<std::string> digests = both.finishAll();
        ASSERT_EQ(2u, digests.size());
        EXPECT_EQ(ComputeBytesDigest(bytes.data(), bytes.size(), DigestKind::Sha1), digests[0]);
        EXPECT_EQ(ComputeBytesDigest(bytes.data(), bytes.size(), DigestKind::Sha256), digests[1]);
    }
    Sha1Pipeline nothing;
    EXPECT_EQ(ComputeBytesSha1("", 0), nothing.finish());
}

// A file's prefix waits for what was added before it, even too little to wake the thread, and
// comes before what is added after it.
TEST_F(Sha1PipelineTest, AFilePrefixKeepsTheOrderOfTheStream)
{
    const std::string before = Bytes(100, 7);
    const std::string file = Bytes(300000, 8);
    const std::string after = Bytes(2 * Sha1Pipeline::kWakeBytes, 9);
    WriteFile("part", file);
    Sha1Pipeline pipeline({DigestKind::Sha1, DigestKind::Sha256});
    pipeline.add(before.data(), before.size());
    EXPECT_EQ(200000u, pipeline.addFilePrefix("part", 200000));
    pipeline.add(after.data(), after.size());
    const std::string whole = before + file.substr(0, 200000) + after;
    const std::vector<std::string> digests = pipeline.finishAll();
    EXPECT_EQ(ComputeBytesDigest(whole.data(), whole.size(), DigestKind::Sha1), digests.at(0));
    EXPECT_EQ(ComputeBytesDigest(whole.data(), whole.size(), DigestKind::Sha256), digests.at(1));
}

// A hashed piece comes back as the next empty one: a download keeps reusing a few buffers.
TEST_F(Sha1PipelineTest, HashedPiecesComeBackForReuse)
{
    Sha1Pipeline pipeline;
    Sha1Pipeline::Piece piece = pipeline.emptyPiece(4096);
    const unsigned char* const buffer = piece.bytes.get();
    std::memset(piece.bytes.get(), 'x', 4096);
    piece.size = 4096;
    pipeline.add(std::move(piece));
    const std::string digest = pipeline.finish();
    EXPECT_EQ(ComputeBytesSha1(std::string(4096, 'x').data(), 4096), digest);
    const Sha1Pipeline::Piece reused = pipeline.emptyPiece(4096);
    const Sha1Pipeline::Piece fresh = pipeline.emptyPiece(4096);
    EXPECT_EQ(buffer, reused.bytes.get());
    EXPECT_NE(buffer, fresh.bytes.get()) << "one piece is given out once";
}

// A pipeline given up with pieces still waiting ends without hashing them, and the next one works.
TEST_F(Sha1PipelineTest, APipelineGivenUpEndsAndTheNextOneWorks)
{
    const std::string bytes = Bytes(3 * Sha1Pipeline::kWakeBytes, 11);
    for (int round = 0; round < 3; ++round) {
        auto abandoned = std::make_unique<Sha1Pipeline>();
        Feed(*abandoned, bytes, {65536});
        abandoned.reset();
        Sha1Pipeline next;
        Feed(next, bytes, {65536});
        EXPECT_EQ(ComputeBytesSha1(bytes.data(), bytes.size()), next.finish());
    }
}

} // namespace
