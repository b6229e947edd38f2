#pragma once
// Content-defined chunking of the kind of FastCDC: a gear hash rolled over the bytes cuts a chunk
// where its top bits are zero, so an insertion or deletion moves the cuts only near the change
// and every chunk after it is found again at its new place. Maps published beside download
// files and the launcher that reads them cut with the same code and the same constants: any
// change to the table, the masks or the rules below changes every chunk of every map (the map
// format's version names this chunker).

#include <cstddef>
#include <cstdint>
#include <vector>

// The chunk sizes of published maps. A map that declares others is refused.
inline constexpr std::uint32_t kChunkMinBytes = 4 * 1024;
inline constexpr std::uint32_t kChunkAvgBytes = 16 * 1024;
inline constexpr std::uint32_t kChunkMaxBytes = 64 * 1024;
// Files below this size get no map: they are fetched whole, as a map would save little.
inline constexpr std::uint64_t kChunkMapMinFileBytes = 1024 * 1024;

struct ChunkingParameters {
    std::uint32_t minBytes = kChunkMinBytes;
    std::uint32_t avgBytes = kChunkAvgBytes; // a power of two
    std::uint32_t maxBytes = kChunkMaxBytes;
};

// Fed pieces of any size, reports the length of every chunk as it ends. The cut rules, for a
// chunk of L bytes so far (L counting the byte just fed):
//   - no cut while L < minimum; the gear hash is rolled only over the last 64 bytes before the
//     minimum and after it, so a cut depends on the 64 bytes before it and nothing else;
//   - a cut right after the four bytes 00 00 FF FF (the end of a deflate full flush), so that
//     flush points of a package and chunk boundaries agree;
//   - normalized chunking: below the average size a cut needs the top log2(avg)+2 bits of the
//     hash to be zero, from the average on only the top log2(avg)-2;
//   - a cut at the maximum whatever the hash.
class ContentChunker {
public:
    ContentChunker() : ContentChunker(ChunkingParameters{}) {}
    explicit ContentChunker(const ChunkingParameters& parameters);

    // Appends to lengths the length of each chunk that ends inside these bytes.
    void feed(const void* data, std::size_t size, std::vector<std::uint32_t>& lengths);
    // The length of the last chunk (0 when no byte arrived since the last cut); the chunker then
    // starts afresh.
    std::uint32_t finish();
    // Bytes fed since the last cut.
    std::uint32_t pending() const { return m_length; }

private:
    void restart();

    std::uint32_t m_min;
    std::uint32_t m_avg;
    std::uint32_t m_max;
    std::uint32_t m_hashStart;
    std::uint64_t m_maskSmall;
    std::uint64_t m_maskLarge;
    std::uint32_t m_length = 0;
    std::uint64_t m_hash = 0;
    std::uint32_t m_last4 = 0;
};

// The table the gear hash adds, one random 64-bit value per byte value (SplitMix64 from the seed
// 0x4745415254414231, "GEARTAB1"). Frozen: published maps depend on it.
extern const std::uint64_t kGearTable[256];

// A chunk's hash in maps: XXH3, 64 bits, seed 0. A collision only costs a full download, since
// the finished file is still checked against the manifest's digest.
std::uint64_t ChunkHash(const void* data, std::size_t size);
