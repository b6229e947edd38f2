/*
 * Checks the chunk-map code end to end: maps built from a whole buffer, from a ChunkMapBuilder fed
 * in pieces, and from a file on disk must agree. Serialized maps must read back unchanged and
 * match a fixed little-endian byte layout. ParseChunkMap must refuse every corrupted variant of a
 * good map, report a reason, and leave its output untouched. MaxChunkMapBytes must bound the
 * serialized size exactly for the worst case and cap it for absurd sizes.
 */
#include "support/ChunkMap.hpp"
#include "support/FileDigest.hpp"
#include "support/Limits.hpp"
#include "tests/common/RandomBytes.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem/operations.hpp>

#include <cstring>
#include <functional>
#include <random>

namespace fs = boost::filesystem;

namespace {

// Writes value least-significant byte first at offset at, so 0x11223344 becomes 44 33 22 11;
// operator[] does no bounds check, so the caller must ensure at + 4 fits in bytes.
void PutU32(std::string& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

// Same little-endian write for 8 bytes; at + 8 must fit in bytes.
void PutU64(std::string& bytes, std::size_t at, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

class ChunkMapTest : public TestDir {};

TEST_F(ChunkMapTest, BuiltMapsDescribeTheirBytes)
{
    // 3 << 20 is 3,145,728 bytes of seeded random data, so every run sees the same chunk
    // boundaries.
    const std::string bytes = RandomBytes(3 << 20, 11);
    const ChunkMap map = ChunkBuffer(bytes.data(), bytes.size());
    EXPECT_EQ(map.fileSize, bytes.size());
    EXPECT_EQ(map.sha1, ComputeBytesSha1(bytes.data(), bytes.size()));
    std::size_t at = 0;
    // Chunks must tile the input with no gaps: each one starts where the previous ended, and its
    // hash must match ChunkHash over exactly that slice.
    for (const ChunkEntry& chunk : map.chunks) {
        ASSERT_LE(at + chunk.length, bytes.size());
        EXPECT_EQ(chunk.hash, ChunkHash(bytes.data() + at, chunk.length));
        at += chunk.length;
    }
    EXPECT_EQ(at, bytes.size());

    // Fed in uneven pieces, and read from a file: the same map.
    ChunkMapBuilder builder;
    // Piece sizes grow as 1, 4, 13, 40, 121, and so on, so update calls split the data at offsets
    // unrelated to chunk boundaries; std::min clips the final piece to what remains.
    for (std::size_t start = 0, piece = 1; start < bytes.size(); start += piece, piece = piece * 3 + 1) {
        builder.update(bytes.data() + start, std::min(piece, bytes.size() - start));
    }
    const ChunkMap pieces = builder.finish();
    WriteFile("archive.pak", bytes);
    ChunkMap fromFile;
    ASSERT_TRUE(ChunkFile("archive.pak", fromFile));
    const ChunkMap* others[] = {&pieces, &fromFile};
    for (const ChunkMap* other : others) {
        EXPECT_EQ(other->fileSize, map.fileSize);
        EXPECT_EQ(other->sha1, map.sha1);
        // Comparing serialized bytes checks every chunk length and hash at once.
        EXPECT_EQ(SerializeChunkMap(*other), SerializeChunkMap(map));
    }

    ChunkMap missing;
    // Both a missing path and a directory must make ChunkFile report failure.
    EXPECT_FALSE(ChunkFile("absent.pak", missing));
    fs::create_directory("folder");
    EXPECT_FALSE(ChunkFile("folder", missing));

    // Empty input yields no chunks but still carries a size of zero and a SHA-1 over zero bytes.
    const ChunkMap empty = ChunkBuffer("", 0);
    EXPECT_EQ(empty.fileSize, 0u);
    EXPECT_TRUE(empty.chunks.empty());
    EXPECT_EQ(empty.sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(ChunkMapTest, SerializedMapsReadBackExactly)
{
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{100}, std::size_t{1} << 20, std::size_t{5000000}}) {
        const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
        const ChunkMap map = ChunkBuffer(bytes.data(), bytes.size());
        const std::string serialized = SerializeChunkMap(map);
        // The serialized size depends only on the chunk count: a fixed header plus one fixed-size
        // record per chunk.
        EXPECT_EQ(serialized.size(), kChunkMapHeaderBytes + map.chunks.size() * kChunkMapEntryBytes);
        EXPECT_LE(serialized.size(), MaxChunkMapBytes(size));
        ChunkMap back;
        std::string why;
        ASSERT_TRUE(ParseChunkMap(serialized, back, why)) << size << ": " << why;
        EXPECT_EQ(back.fileSize, map.fileSize);
        EXPECT_EQ(back.sha1, map.sha1);
        ASSERT_EQ(back.chunks.size(), map.chunks.size());
        for (std::size_t i = 0; i < map.chunks.size(); ++i) {
            EXPECT_EQ(back.chunks[i].length, map.chunks[i].length);
            EXPECT_EQ(back.chunks[i].hash, map.chunks[i].hash);
        }
    }
    // The layout itself, byte for byte: a header then 12-byte entries, little-endian.
    ChunkMap small;
    // One minimum-sized chunk plus a 5-byte tail, so the file size is kChunkMinBytes + 5.
    small.fileSize = kChunkMinBytes + 5;
    small.sha1 = "0123456789abcdef0123456789abcdef01234567";
    small.chunks = {{kChunkMinBytes, 0x1122334455667788ull}, {5, 0x99}};
    const std::string layout = SerializeChunkMap(small);
    // Header order: 8-byte magic, u32 version 1, u32 min/avg/max chunk sizes, u64 file size, 20
    // raw SHA-1 bytes, u32 entry count, giving 8 + 4 + 12 + 8 + 20 + 4 = 56 bytes.
    std::string expected("VRDZCMAP", 8);
    expected += std::string("\x01\x00\x00\x00", 4);
    std::string numbers(4 * 3 + 8, '\0');
    PutU32(numbers, 0, kChunkMinBytes);
    PutU32(numbers, 4, kChunkAvgBytes);
    PutU32(numbers, 8, kChunkMaxBytes);
    PutU64(numbers, 12, kChunkMinBytes + 5);
    expected += numbers;
    // The 40 hex characters of sha1 are stored packed, two characters per byte, so "01" becomes
    // byte 0x01.
    expected +=
        std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67", 20);
    expected += std::string("\x02\x00\x00\x00", 4);
    // Each entry is a u32 length followed by a u64 hash, 12 bytes, so two entries take 24.
    std::string entries(24, '\0');
    PutU32(entries, 0, kChunkMinBytes);
    PutU64(entries, 4, 0x1122334455667788ull);
    PutU32(entries, 12, 5);
    PutU64(entries, 16, 0x99);
    expected += entries;
    EXPECT_EQ(layout, expected);
}

// Every way a map from a host can lie or be cut short is refused, and leaves the output alone.
TEST_F(ChunkMapTest, HostileMapsAreRefused)
{
    const std::string bytes = RandomBytes(1 << 20, 12);
    const std::string good = SerializeChunkMap(ChunkBuffer(bytes.data(), bytes.size()));
    // Derives the chunk count from the serialized size; at least 3 are needed so the first, middle
    // and last entries differ.
    const std::size_t entries = (good.size() - kChunkMapHeaderBytes) / kChunkMapEntryBytes;
    ASSERT_GE(entries, 3u);
    // Byte offset of the last entry's length field.
    const std::size_t lastEntry = kChunkMapHeaderBytes + (entries - 1) * kChunkMapEntryBytes;
    // Offsets follow the header layout: magic 8 + version 4 + three sizes 12 gives 24, and 24 +
    // file size 8 + SHA-1 20 gives 52.
    const std::size_t fileSizeAt = 24;
    const std::size_t countAt = 52;
    const struct {
        const char* what;
        std::function<void(std::string&)> change;
    } cases[] = {
        {"empty", [](std::string& map) { map.clear(); }},
        {"cut inside the header", [](std::string& map) { map.resize(kChunkMapHeaderBytes - 1); }},
        {"cut inside an entry", [](std::string& map) { map.pop_back(); }},
        {"a trailing byte", [](std::string& map) { map.push_back('\0'); }},
        {"a trailing entry",
         [](std::string& map) { map += map.substr(kChunkMapHeaderBytes, kChunkMapEntryBytes); }},
        {"wrong magic", [](std::string& map) { map[0] = 'X'; }},
        {"another version", [](std::string& map) { PutU32(map, 8, 2); }},
        {"another minimum", [](std::string& map) { PutU32(map, 12, kChunkMinBytes / 2); }},
        {"another average", [](std::string& map) { PutU32(map, 16, kChunkAvgBytes * 2); }},
        {"another maximum", [](std::string& map) { PutU32(map, 20, kChunkMaxBytes * 4); }},
        {"a larger file size", [&](std::string& map) { PutU64(map, fileSizeAt, bytes.size() + 1); }},
        {"a smaller file size", [&](std::string& map) { PutU64(map, fileSizeAt, bytes.size() - 1); }},
        {"a file size too small for the entries", [](std::string& map) { PutU64(map, 24, kChunkMinBytes); }},
        {"a count larger than the entries", [&](std::string& map) { PutU32(map, countAt, entries + 1); }},
        {"a count smaller than the entries", [&](std::string& map) { PutU32(map, countAt, entries - 1); }},
        {"a huge count", [](std::string& map) { PutU32(map, 52, 0xFFFFFFFFu); }},
        {"a chunk of zero bytes", [&](std::string& map) { PutU32(map, lastEntry, 0); }},
        {"a chunk over the maximum",
         [](std::string& map) { PutU32(map, kChunkMapHeaderBytes, kChunkMaxBytes + 1); }},
        {"a chunk under the minimum that is not the last",
         [](std::string& map) { PutU32(map, kChunkMapHeaderBytes, kChunkMinBytes - 1); }},
        {"lengths that wrap around 32 bits",
         [](std::string& map) { PutU32(map, kChunkMapHeaderBytes, 0xFFFFFFFFu); }},
    };
    // Each case mutates a fresh copy of the good map, so only one fault is present at a time.
    for (const auto& c : cases) {
        std::string map = good;
        c.change(map);
        ChunkMap out;
        // 77 is a sentinel: if a refused parse wrote anything into out, the check below catches
        // it.
        out.fileSize = 77;
        std::string why;
        EXPECT_FALSE(ParseChunkMap(map, out, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_EQ(out.fileSize, 77u) << c.what;
    }

    // A last chunk under the minimum is how files end; a map of one short chunk is a short file.
    ChunkMap tail;
    // A minimum-sized chunk followed by a 1-byte chunk is valid because the short chunk is last.
    tail.fileSize = kChunkMinBytes + 1;
    tail.sha1 = std::string(40, 'f');
    tail.chunks = {{kChunkMinBytes, 1}, {1, 2}};
    ChunkMap out;
    std::string why;
    EXPECT_TRUE(ParseChunkMap(SerializeChunkMap(tail), out, why)) << why;
    // Swapping the order puts the short chunk first, and the parse must then fail.
    tail.chunks = {{1, 2}, {kChunkMinBytes, 1}};
    EXPECT_FALSE(ParseChunkMap(SerializeChunkMap(tail), out, why));
}

TEST(ChunkMapBounds, MaxChunkMapBytesCoversTheWorstCaseAndNoMore)
{
    // Even a zero-byte file is allowed one entry beyond the header.
    EXPECT_EQ(MaxChunkMapBytes(0), kChunkMapHeaderBytes + kChunkMapEntryBytes);
    // The bound is one entry per minimum-sized chunk, plus one for a short tail.
    EXPECT_EQ(MaxChunkMapBytes(kChunkMapMinFileBytes),
              kChunkMapHeaderBytes + (kChunkMapMinFileBytes / kChunkMinBytes + 1) * kChunkMapEntryBytes);
    // Sizes from a manifest cannot make a map's bound grow without end.
    EXPECT_EQ(MaxChunkMapBytes(~std::uint64_t{0}), kChunkMapLimit);
    // A file made of minimum-sized chunks and a short tail fits exactly.
    ChunkMap worst;
    // 4 * kChunkMinBytes + 1 bytes split as four minimum chunks plus a 1-byte tail gives (4 * min
    // + 1) / min + 1 = 5 entries, exactly the bound.
    worst.fileSize = 4 * kChunkMinBytes + 1;
    worst.sha1 = std::string(40, '0');
    worst.chunks.assign(4, ChunkEntry{kChunkMinBytes, 0});
    worst.chunks.push_back({1, 0});
    const std::string serialized = SerializeChunkMap(worst);
    EXPECT_EQ(serialized.size(), MaxChunkMapBytes(worst.fileSize));
    ChunkMap out;
    std::string why;
    // The worst-case map must also parse, so the bound is reachable and not just an upper
    // estimate.
    EXPECT_TRUE(ParseChunkMap(serialized, out, why)) << why;
}

} // namespace
