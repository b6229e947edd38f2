/*
 * Checks the content-defined chunker against ReferenceChunks, a plain byte-by-byte restatement of
 * its cut rules, and against frozen values. ChunkInPieces drives the real chunker the way callers
 * do: it feeds slices, then asks finish for the tail, so each test can compare the lengths it gets
 * with the reference for any slice size. Other tests pin the gear table and ChunkHash to outside
 * definitions, check cuts after a flush marker, and measure how far a change moves the cuts near
 * it.
 */
#include "support/ContentChunker.hpp"
#include "tests/common/RandomBytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// The cut rules written out byte by byte, as plainly as they are described, for the optimised
// chunker to be held against.
std::vector<std::uint32_t> ReferenceChunks(const std::string& bytes, std::uint32_t min, std::uint32_t avg,
                                           std::uint32_t max)
{
    unsigned avgBits = 0;
    while ((1u << avgBits) < avg) {
        ++avgBits;
    }
    // avgBits is the smallest power of two not below avg, and a cut needs every bit under the mask
    // clear. hard covers the top avgBits + 2 bits and easy the top avgBits - 2. With avg 256 KiB,
    // avgBits is 18, so a cut comes at each byte with a chance of about 1 in 2^20 before the
    // average and 1 in 2^16 after it.
    const std::uint64_t hard = ~std::uint64_t{0} << (64 - (avgBits + 2));
    const std::uint64_t easy = ~std::uint64_t{0} << (64 - (avgBits - 2));
    std::vector<std::uint32_t> lengths;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::uint32_t length = 0;
        std::uint64_t hash = 0;
        std::size_t at = start;
        for (; at < bytes.size(); ++at) {
            const unsigned char byte = static_cast<unsigned char>(bytes[at]);
            ++length;
            // Only the 64 bytes before the minimum and those after it reach a cut.
            if (length + 64 > min) {
                // Each step shifts older bytes left, so a byte leaves the 64-bit hash after 64
                // more steps. Starting 64 bytes before the minimum therefore gives the same hash
                // at the minimum as hashing from the chunk's start.
                hash = (hash << 1) + kGearTable[byte];
            }
            // Nothing cuts below the minimum, not even a marker; only the end of the input can
            // leave a chunk shorter than min, and that chunk is the last.
            if (length < min) {
                continue;
            }
            if (length == max) {
                break;
            }
            // The marker counts only when its four bytes end at the current byte and lie inside
            // this chunk, so the cut falls right after it.
            const bool marker =
                at >= 3 && bytes.compare(at - 3, 4, std::string("\x00\x00\xFF\xFF", 4)) == 0 && length >= 4;
            // The mask switches at avg: the harder one keeps chunks from ending early, the easier
            // one pulls long chunks toward a cut.
            if (marker || (hash & (length < avg ? hard : easy)) == 0) {
                break;
            }
        }
        // A chunk cut short by the end of the input is pushed too, so the lengths always add up to
        // the input size.
        lengths.push_back(length);
        start += length;
    }
    return lengths;
}

// feed appends every cut it finds to lengths, and finish returns the length still pending. That
// length is pushed only when non-zero, so an empty input gives no lengths at all.
std::vector<std::uint32_t> ChunkInPieces(const std::string& bytes, std::size_t piece,
                                         const ChunkingParameters& parameters = {})
{
    ContentChunker chunker(parameters);
    std::vector<std::uint32_t> lengths;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        chunker.feed(bytes.data() + at, std::min(piece, bytes.size() - at), lengths);
    }
    if (const std::uint32_t last = chunker.finish()) {
        lengths.push_back(last);
    }
    return lengths;
}

TEST(ContentChunkerTest, GearTableIsSplitMix64FromItsSeed)
{
    std::uint64_t state = 0x4745415254414231ull;
    // Each entry comes from stepping the state by the SplitMix64 increment and mixing it, so the
    // table must equal that generator's first 256 outputs from the seed.
    for (int i = 0; i < 256; ++i) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        ASSERT_EQ(kGearTable[i], z ^ (z >> 31)) << "entry " << i;
    }
}

TEST(ContentChunkerTest, ChunkHashIsXxh3)
{
    // Values printed by Debian's xxhsum -H3.
    std::string counting;
    for (int round = 0; round < 1024; ++round) {
        for (int byte = 0; byte < 256; ++byte) {
            counting.push_back(static_cast<char>(byte));
        }
    }
    const struct {
        std::string bytes;
        std::uint64_t hash;
    } cases[] = {
        {"", 0x2d06800538d394c2ull},
        {"a", 0xe6c632b61e964e1full},
        {"abc", 0x78af5f94892f3950ull},
        {"The quick brown fox jumps over the lazy dog", 0xce7d19a5418fb365ull},
        {counting, 0xf34cc5c9153c3287ull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChunkHash(c.bytes.data(), c.bytes.size()), c.hash) << c.bytes.size() << " bytes";
    }
}

// Frozen: a change here changes every published map, so it needs a new map version.
TEST(ContentChunkerTest, TestVectors)
{
    // 1 MiB of seeded random bytes, fed in one piece. The first eight lengths, the count and a
    // hash of all the lengths as comma-joined text together pin every cut: 57 chunks of about 18
    // KiB.
    const std::string bytes = RandomBytes(1 << 20, 19);
    const std::vector<std::uint32_t> lengths = ChunkInPieces(bytes, bytes.size());
    const std::vector<std::uint32_t> first(lengths.begin(),
                                           lengths.begin() + std::min<std::size_t>(8, lengths.size()));
    EXPECT_EQ(first, (std::vector<std::uint32_t>{29238, 18218, 12565, 25810, 16850, 14132, 16445, 30099}));
    EXPECT_EQ(lengths.size(), 57u);
    std::string asText;
    for (const std::uint32_t length : lengths) {
        asText += std::to_string(length) + ",";
    }
    EXPECT_EQ(ChunkHash(asText.data(), asText.size()), 11512836533263924326ull);
}

TEST(ContentChunkerTest, PiecesOfAnySizeCutLikeTheRulesSay)
{
    const struct {
        const char* what;
        std::string bytes;
    } inputs[] = {
        {"random", RandomBytes(700000, 1)},
        {"zeros", std::string(300000, '\0')},
        {"text",
         [] {
             std::string text;
             for (int i = 0; text.size() < 400000; ++i) {
                 text += "line " + std::to_string(i * 7919 % 1000) + " of a log that repeats itself\n";
             }
             return text;
         }()},
        {"markers",
         [] {
             std::string bytes = RandomBytes(400000, 2);
             // A marker every 3001 bytes from offset 1000 puts several inside each chunk, and the
             // reference and the chunker must agree on which of them cut.
             for (std::size_t at = 1000; at + 4 < bytes.size(); at += 3001) {
                 std::memcpy(&bytes[at], "\x00\x00\xFF\xFF", 4);
             }
             return bytes;
         }()},
        {"empty", ""},
    };
    for (const auto& input : inputs) {
        const std::vector<std::uint32_t> expected =
            ReferenceChunks(input.bytes, kChunkMinBytes, kChunkAvgBytes, kChunkMaxBytes);
        // Pieces of 1 and 3 bytes split markers and hash windows across feed calls. The last size
        // is the whole input, at least 1.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{65537},
                                        std::max<std::size_t>(input.bytes.size(), 1)}) {
            EXPECT_EQ(ChunkInPieces(input.bytes, piece), expected) << input.what << " in pieces of " << piece;
        }
        // Every chunk stays within the maximum, and every one but the last reaches the minimum.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_LE(expected[i], kChunkMaxBytes) << input.what;
            if (i + 1 < expected.size()) {
                EXPECT_GE(expected[i], kChunkMinBytes) << input.what;
            }
        }
        EXPECT_EQ(std::accumulate(expected.begin(), expected.end(), std::uint64_t{0}), input.bytes.size());
    }
}

TEST(ContentChunkerTest, CutsRightAfterAFlushMarkerPastTheMinimum)
{
    const struct {
        const char* what;
        std::size_t markerEnd; // offset just past the marker
        bool cut;
    } cases[] = {
        {"past the minimum", kChunkMinBytes + 1000, true},
        {"exactly at the minimum", kChunkMinBytes, true},
        {"one byte short of the minimum", kChunkMinBytes - 1, false},
    };
    for (const auto& c : cases) {
        std::string bytes = RandomBytes(3 * kChunkMaxBytes, 3);
        std::memcpy(&bytes[c.markerEnd - 4], "\x00\x00\xFF\xFF", 4);
        // Fed in pieces that split the marker.
        const std::vector<std::uint32_t> lengths = ChunkInPieces(bytes, 4093);
        ASSERT_FALSE(lengths.empty());
        // Only a first chunk ending exactly at markerEnd counts as a cut there. Since nothing cuts
        // below the minimum, the short case must end elsewhere.
        const bool cutThere = std::find(lengths.begin(), lengths.end(), c.markerEnd) != lengths.end() &&
                              lengths.front() == c.markerEnd;
        EXPECT_EQ(cutThere, c.cut) << c.what << ": first chunk " << lengths.front();
    }
}

TEST(ContentChunkerTest, AChangeMovesOnlyTheCutsNearIt)
{
    const std::string old = RandomBytes(4 << 20, 4);
    const struct {
        const char* what;
        std::string bytes;
    } changes[] = {
        {"insertion", old.substr(0, 1500000) + RandomBytes(777, 5) + old.substr(1500000)},
        {"deletion", old.substr(0, 2000000) + old.substr(2000000 + 5000)},
        {"edit", old.substr(0, 3000000) + RandomBytes(100, 6) + old.substr(3000100)},
    };
    // Each chunk's hash and length.
    auto chunksOf = [](const std::string& bytes) {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> chunks;
        std::size_t at = 0;
        // Chunks are known by hash and length. before is sorted so that binary_search can look up
        // each new chunk.
        for (const std::uint32_t length : ChunkInPieces(bytes, 100000)) {
            chunks.emplace_back(ChunkHash(bytes.data() + at, length), length);
            at += length;
        }
        return chunks;
    };
    auto before = chunksOf(old);
    std::sort(before.begin(), before.end());
    for (const auto& change : changes) {
        std::size_t freshChunks = 0;
        std::size_t freshBytes = 0;
        for (const auto& chunk : chunksOf(change.bytes)) {
            if (!std::binary_search(before.begin(), before.end(), chunk)) {
                ++freshChunks;
                freshBytes += chunk.second;
            }
        }
        // The chunks the change touches and at most a maximum-sized chunk on each side of it,
        // where the cuts find their old places again.
        EXPECT_GE(freshChunks, 1u) << change.what;
        EXPECT_LE(freshBytes, 5000 + 2 * kChunkMaxBytes) << change.what << ": " << freshChunks << " chunks";
    }
}

TEST(ContentChunkerTest, OtherParametersKeepTheirBounds)
{
    // Min 64 KiB, avg 256 KiB, max 1 MiB: the reference's masks then cover the top 20 and 16 bits.
    // 5 MiB fed in 1 MiB pieces must give the reference's cuts, with every chunk but the last
    // inside the bounds.
    const ChunkingParameters parameters{64 * 1024, 256 * 1024, 1024 * 1024};
    const std::string bytes = RandomBytes(5 << 20, 7);
    const std::vector<std::uint32_t> lengths = ChunkInPieces(bytes, 1 << 20, parameters);
    EXPECT_EQ(lengths, ReferenceChunks(bytes, parameters.minBytes, parameters.avgBytes, parameters.maxBytes));
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
        EXPECT_GE(lengths[i], parameters.minBytes);
        EXPECT_LE(lengths[i], parameters.maxBytes);
    }
}

} // namespace
