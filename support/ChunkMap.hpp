#pragma once
// The chunk map published beside a download file ("files/XX/SHA1.map"): the file's size and
// SHA-1 and, for each content-defined chunk (ContentChunker), its length and hash. A launcher
// that has an older copy of the file fetches only the chunks it cannot find locally.
//
// Format, every integer little-endian:
//   8   magic "VRDZCMAP"
//   4   version, 1 (the chunker of ContentChunker.hpp and its gear table, XXH3-64 chunk hashes)
//   4+4+4 minimum, average and maximum chunk size; only the launcher's own are accepted
//   8   file size
//   20  the file's SHA-1, raw
//   4   entry count
//   then per chunk, in file order: 4 length, 8 hash.
// A map is untrusted input: ParseChunkMap takes nothing it cannot check.

#include "support/ContentChunker.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ChunkEntry {
    std::uint32_t length = 0;
    std::uint64_t hash = 0;
};

struct ChunkMap {
    std::uint64_t fileSize = 0;
    std::string sha1; // 40 lowercase hexadecimal digits
    std::vector<ChunkEntry> chunks;
};

inline constexpr char kChunkMapMagic[8] = {'V', 'R', 'D', 'Z', 'C', 'M', 'A', 'P'};
inline constexpr std::uint32_t kChunkMapVersion = 1;
// What a published map is named: the download file's name with this appended.
inline constexpr char kChunkMapSuffix[] = ".map";

// The map's bytes. The map must be well formed (sha1 40 hexadecimal digits).
std::string SerializeChunkMap(const ChunkMap& map);

// Reads a map, refusing (false, with the reason in why) a wrong magic or version, chunk sizes
// other than the launcher's, a chunk length outside them (only the last chunk may be shorter than
// the minimum), lengths that do not add up to the file size, more bytes than
// MaxChunkMapBytes(file size) allows, a count that disagrees with the bytes, trailing bytes.
bool ParseChunkMap(std::string_view bytes, ChunkMap& out, std::string& why);

// Chunks bytes as they arrive, hashing each chunk and the whole (SHA-1) on the way.
class ChunkMapBuilder {
public:
    ChunkMapBuilder();
    ~ChunkMapBuilder();
    ChunkMapBuilder(const ChunkMapBuilder&) = delete;
    ChunkMapBuilder& operator=(const ChunkMapBuilder&) = delete;

    void update(const void* data, std::size_t size);
    // The map of everything fed; the builder is spent afterwards.
    ChunkMap finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The map of bytes in memory.
ChunkMap ChunkBuffer(const void* data, std::size_t size);
// The map of a regular file, read once through the platform layer (the SHA-1 in the same read).
// False when the file cannot be opened (a symbolic link at path is not followed) or a read fails.
bool ChunkFile(const boost::filesystem::path& path, ChunkMap& out);
