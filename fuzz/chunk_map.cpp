// The launcher's reading of a chunk map from a host, ParseChunkMap, and the chunker on any bytes:
//   - a map taken has lengths inside the launcher's bounds that add up to its file size, is no
//     larger than the bound for that size, and serializes back to exactly the input;
//   - a map refused says why and leaves the output untouched;
//   - the map of the input as file content is taken, reads back to itself and covers the input.

#include "fuzz/FuzzScratch.hpp"

#include "support/ChunkMap.hpp"
#include "support/Limits.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    ChunkMap map;
    map.fileSize = 12345;
    std::string why;
    if (ParseChunkMap(input, map, why)) {
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < map.chunks.size(); ++i) {
            const std::uint32_t length = map.chunks[i].length;
            fuzz::Require(length >= 1 && length <= kChunkMaxBytes, "a chunk length out of bounds was taken");
            fuzz::Require(i + 1 == map.chunks.size() || length >= kChunkMinBytes,
                          "a short chunk before the last was taken");
            total += length;
        }
        fuzz::Require(total == map.fileSize, "lengths that do not add up to the file size were taken");
        fuzz::Require(size <= MaxChunkMapBytes(map.fileSize), "a map over its bound was taken");
        fuzz::Require(map.sha1.size() == 40, "a digest of the wrong length");
        fuzz::Require(SerializeChunkMap(map) == input, "a taken map does not read back to its own bytes");
    } else {
        fuzz::Require(!why.empty(), "a refusal without a reason");
        fuzz::Require(map.fileSize == 12345 && map.chunks.empty() && map.sha1.empty(),
                      "a refused map changed the output");
    }

    const ChunkMap own = ChunkBuffer(data, size);
    const std::string bytes = SerializeChunkMap(own);
    ChunkMap back;
    fuzz::Require(ParseChunkMap(bytes, back, why), "the map of the input was refused: " + why);
    fuzz::Require(back.fileSize == size && SerializeChunkMap(back) == bytes,
                  "the input's map does not read back");
    std::size_t at = 0;
    for (const ChunkEntry& chunk : back.chunks) {
        fuzz::Require(chunk.hash == ChunkHash(data + at, chunk.length), "a chunk's hash is not its bytes'");
        at += chunk.length;
    }
    return 0;
}
