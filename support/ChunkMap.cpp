/*
 * Builds chunk maps from bytes and converts them to and from their little-endian byte form.
 * ChunkMapBuilder passes each piece to the SHA-1 digest and to a ContentChunker. It turns the
 * chunk lengths the chunker reports into entries by hashing each chunk's bytes, and keeps the
 * unfinished tail of a chunk in a pending buffer between pieces. ChunkBuffer and ChunkFile each
 * drive one builder through any number of update calls and then a single finish. ParseChunkMap
 * checks a received map field by field and only then hands it to the caller.
 */
#include "support/ChunkMap.hpp"

#include "support/FileDigest.hpp"
#include "support/Limits.hpp"
#include "support/platform/NativeFile.hpp"

#include <cstring>

namespace {

constexpr std::size_t kReadPiece = 262144;

// Little-endian: 0x01020304 is appended as the bytes 04 03 02 01. GetU32 and GetU64 undo this by
// shifting in from the last byte to the first.
void PutU32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

void PutU64(std::string& out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::uint32_t GetU32(const unsigned char* at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

std::uint64_t GetU64(const unsigned char* at)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

int HexValue(char digit)
{
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    return -1;
}

} // namespace

std::string SerializeChunkMap(const ChunkMap& map)
{
    std::string out;
    out.reserve(kChunkMapHeaderBytes + map.chunks.size() * kChunkMapEntryBytes);
    out.append(kChunkMapMagic, sizeof kChunkMapMagic);
    PutU32(out, kChunkMapVersion);
    PutU32(out, kChunkMinBytes);
    PutU32(out, kChunkAvgBytes);
    PutU32(out, kChunkMaxBytes);
    PutU64(out, map.fileSize);
    // The 40 hexadecimal digits become 20 raw bytes, two digits to a byte: "a3" gives high 10 and
    // low 3, so the byte is 0xA3. A string shorter than 40 digits leaves the remaining bytes zero.
    for (std::size_t i = 0; i < 20; ++i) {
        const int high = i * 2 + 1 < map.sha1.size() ? HexValue(map.sha1[i * 2]) : 0;
        const int low = i * 2 + 1 < map.sha1.size() ? HexValue(map.sha1[i * 2 + 1]) : 0;
        out.push_back(static_cast<char>(((high & 0xF) << 4) | (low & 0xF)));
    }
    PutU32(out, static_cast<std::uint32_t>(map.chunks.size()));
    for (const ChunkEntry& chunk : map.chunks) {
        PutU32(out, chunk.length);
        PutU64(out, chunk.hash);
    }
    return out;
}

bool ParseChunkMap(std::string_view bytes, ChunkMap& out, std::string& why)
{
    // The fixed fields are read below by offset: version at 8, the three chunk sizes at 12, 16 and
    // 20, the file size at 24, the SHA-1 at 32 and the count at 52. None of them is read before
    // the header is known to be whole.
    if (bytes.size() < kChunkMapHeaderBytes) {
        why = "shorter than a map header";
        return false;
    }
    const unsigned char* at = reinterpret_cast<const unsigned char*>(bytes.data());
    if (std::memcmp(at, kChunkMapMagic, sizeof kChunkMapMagic) != 0) {
        why = "not a chunk map";
        return false;
    }
    if (GetU32(at + 8) != kChunkMapVersion) {
        why = "chunk map version " + std::to_string(GetU32(at + 8));
        return false;
    }
    const std::uint32_t minBytes = GetU32(at + 12);
    const std::uint32_t avgBytes = GetU32(at + 16);
    const std::uint32_t maxBytes = GetU32(at + 20);
    if (minBytes != kChunkMinBytes || avgBytes != kChunkAvgBytes || maxBytes != kChunkMaxBytes) {
        why = "chunk sizes " + std::to_string(minBytes) + "/" + std::to_string(avgBytes) + "/" +
              std::to_string(maxBytes) + " are not the launcher's";
        return false;
    }
    const std::uint64_t fileSize = GetU64(at + 24);
    // The size cap is checked before the count is believed, so a map cannot claim more entries
    // than a file of its stated size could need.
    if (bytes.size() > MaxChunkMapBytes(fileSize)) {
        why = "map of " + std::to_string(bytes.size()) + " bytes is too large for a file of " +
              std::to_string(fileSize) + " bytes";
        return false;
    }
    const std::uint32_t count = GetU32(at + 52);
    // The product is computed in 64 bits, so a count near 2^32 cannot wrap. The entries must fill
    // the rest exactly, which also refuses trailing bytes: a count of 2 needs exactly the header
    // plus two entries.
    if ((bytes.size() - kChunkMapHeaderBytes) != std::uint64_t{count} * kChunkMapEntryBytes) {
        why = "map of " + std::to_string(bytes.size()) + " bytes for " + std::to_string(count) + " entries";
        return false;
    }
    // The map is built aside and moved into out only at the end, so out is unchanged on any
    // refusal.
    ChunkMap map;
    map.fileSize = fileSize;
    static const char kHex[] = "0123456789abcdef";
    map.sha1.reserve(40);
    // The raw SHA-1 goes back to 40 lowercase digits, high nibble first: 0xA3 gives "a3".
    for (std::size_t i = 0; i < 20; ++i) {
        map.sha1.push_back(kHex[at[32 + i] >> 4]);
        map.sha1.push_back(kHex[at[32 + i] & 0xF]);
    }
    map.chunks.resize(count);
    std::uint64_t total = 0;
    const unsigned char* entry = at + kChunkMapHeaderBytes;
    for (std::uint32_t i = 0; i < count; ++i, entry += kChunkMapEntryBytes) {
        ChunkEntry& chunk = map.chunks[i];
        chunk.length = GetU32(entry);
        chunk.hash = GetU64(entry + 4);
        const bool last = i + 1 == count;
        // Zero-length and over-maximum chunks are refused anywhere. A chunk below the minimum is
        // allowed only at the end, where the file ran out.
        if (chunk.length == 0 || chunk.length > kChunkMaxBytes || (!last && chunk.length < kChunkMinBytes)) {
            why = "chunk " + std::to_string(i) + " of " + std::to_string(chunk.length) + " bytes";
            return false;
        }
        total += chunk.length;
    }
    if (total != fileSize) {
        why = "chunks add up to " + std::to_string(total) + " bytes, not " + std::to_string(fileSize);
        return false;
    }
    out = std::move(map);
    return true;
}

struct ChunkMapBuilder::State {
    ContentChunker chunker;
    Sha1Digest sha1;
    std::uint64_t fileSize = 0;
    // The bytes of the chunk under way, at most the maximum chunk size.
    std::string pending;
    // Scratch space for the lengths the chunker completes within one piece; it is cleared on every
    // update.
    std::vector<std::uint32_t> lengths;
    std::vector<ChunkEntry> chunks;
};

ChunkMapBuilder::ChunkMapBuilder() : m_state(std::make_unique<State>())
{
    // Reserving the maximum up front means pending never reallocates, because the chunker has cut
    // a chunk by the time it reaches that size.
    m_state->pending.reserve(kChunkMaxBytes);
}

ChunkMapBuilder::~ChunkMapBuilder() = default;

void ChunkMapBuilder::update(const void* data, std::size_t size)
{
    State& state = *m_state;
    state.sha1.update(data, size);
    state.fileSize += size;
    state.lengths.clear();
    state.chunker.feed(data, size, state.lengths);
    const char* next = static_cast<const char*>(data);
    const char* const end = next + size;
    for (const std::uint32_t length : state.lengths) {
        // The chunk's first bytes may have come with earlier pieces.
        const std::size_t here = length - state.pending.size();
        // A chunk that began in this piece is hashed in place. Otherwise its tail joins pending
        // and the whole is hashed. Example: with 1000 bytes pending and a reported length of 5000,
        // 4000 bytes are taken from this piece.
        if (state.pending.empty()) {
            state.chunks.push_back({length, ChunkHash(next, here)});
        } else {
            state.pending.append(next, here);
            state.chunks.push_back({length, ChunkHash(state.pending.data(), state.pending.size())});
            state.pending.clear();
        }
        next += here;
    }
    // The bytes after the last cut start the next chunk and wait in pending for later pieces or
    // for finish.
    state.pending.append(next, static_cast<std::size_t>(end - next));
}

ChunkMap ChunkMapBuilder::finish()
{
    State& state = *m_state;
    // The chunker's leftover length equals the number of pending bytes. A nonzero length is the
    // last, possibly short, chunk; input that ended on a cut, or no input at all, adds nothing.
    if (state.chunker.finish() != 0) {
        state.chunks.push_back({static_cast<std::uint32_t>(state.pending.size()),
                                ChunkHash(state.pending.data(), state.pending.size())});
        state.pending.clear();
    }
    ChunkMap map;
    map.fileSize = state.fileSize;
    map.sha1 = state.sha1.finish();
    map.chunks = std::move(state.chunks);
    return map;
}

ChunkMap ChunkBuffer(const void* data, std::size_t size)
{
    ChunkMapBuilder builder;
    builder.update(data, size);
    return builder.finish();
}

bool ChunkFile(const boost::filesystem::path& path, ChunkMap& out)
{
    NativeFile file = NativeFile::OpenForReading(path);
    if (!file.isOpen()) {
        return false;
    }
    file.adviseSequential();
    ChunkMapBuilder builder;
    std::vector<unsigned char> buffer(kReadPiece);
    for (;;) {
        const std::int64_t got = file.read(buffer.data(), buffer.size());
        // A negative count is a read failure and zero is the end of the file. On a failure out is
        // left as it was.
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        builder.update(buffer.data(), static_cast<std::size_t>(got));
    }
    out = builder.finish();
    return true;
}
