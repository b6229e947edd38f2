// Packages written so that a patch reuses their unchanged compressed bytes: full flushes where
// entries start and at content-defined points, still one zlib stream every reader takes.

#include "support/ChunkMap.hpp"
#include "support/Defaults.hpp"
#include "support/Package.hpp"
#include "tests/common/RandomBytes.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem/operations.hpp>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>

namespace fs = boost::filesystem;

namespace {

// Text from a small vocabulary: compresses about as well as game scripts and tables do.
std::string Words(std::size_t size, unsigned seed)
{
    static const char* const kWords[] = {"monster", "health", "armour", "sword",  "quest",
                                         "level",   "=",      "42",     "\n",     "{",
                                         "}",       "spawn",  "0.75",   "dragon", "gold"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        text += kWords[random() % (sizeof kWords / sizeof kWords[0])];
        text += ' ';
    }
    text.resize(size);
    return text;
}

std::string Inflate(const std::string& compressed)
{
    z_stream stream{};
    inflateInit(&stream);
    std::string out;
    std::string buffer(1 << 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(&buffer[0]);
        stream.avail_out = static_cast<uInt>(buffer.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - stream.avail_out);
    }
    const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? out : "inflate failed";
}

std::string LittleEndian(std::uint32_t value)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<char>(value >> shift));
    }
    return bytes;
}

class DeltaPackageTest : public TestDir {
protected:
    // A game's data directory: many small files, some middling ones, a few large ones (text and
    // incompressible), sizes spread so that entries never line up by chance. Names sort in
    // this order, which is the package's.
    void WriteData(const fs::path& root)
    {
        std::mt19937 random(7);
        for (int i = 0; i < 120; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%03d", i);
            std::size_t size = 200 + random() % 30000;
            if (i % 17 == 5) {
                size = 200000 + random() % 900000;
            }
            const std::string content = i % 23 == 11 ? RandomBytes(size, i) : Words(size, i);
            WriteFile(root / name, content);
            m_files[name] = content;
        }
    }

    std::vector<PackageEntry> Entries(const fs::path& root)
    {
        std::vector<PackageEntry> entries;
        for (const auto& [name, content] : m_files) {
            entries.push_back({name, root / name});
        }
        return entries;
    }

    // Bytes of after's chunks that before has not (by hash and length): what a patch fetches.
    static std::uint64_t FreshBytes(const ChunkMap& before, const ChunkMap& after)
    {
        std::set<std::pair<std::uint64_t, std::uint32_t>> known;
        for (const ChunkEntry& chunk : before.chunks) {
            known.insert({chunk.hash, chunk.length});
        }
        std::uint64_t fresh = 0;
        for (const ChunkEntry& chunk : after.chunks) {
            fresh += known.count({chunk.hash, chunk.length}) ? 0 : chunk.length;
        }
        return fresh;
    }

    std::map<std::string, std::string> m_files;
};

TEST_F(DeltaPackageTest, FlushedPackagesAreOneZlibStreamThatUnpacksUnchanged)
{
    WriteData("data");
    std::string error;
    ASSERT_TRUE(WritePackage("data.zelt", Entries("data"), error)) << error;
    const std::string package = ReadFile("data.zelt");

    // zlib itself reads one stream, with nothing after it, holding exactly the entries.
    std::string raw = kPackageMagic;
    for (const auto& [name, content] : m_files) {
        raw += LittleEndian(static_cast<std::uint32_t>(name.size())) + name +
               LittleEndian(static_cast<std::uint32_t>(content.size())) + content;
    }
    ASSERT_EQ(Inflate(package), raw);
    // The launcher's reader finds every entry as it was, and writes it so. (Under Wine a volume
    // cannot be flushed, which the unpack's last step does: there the reading alone is checked.)
    PackageFindings findings;
    ASSERT_TRUE(ComparePackage("data", "data.zelt", findings, error)) << error;
    EXPECT_EQ(findings.entries, m_files.size());
    EXPECT_TRUE(findings.missing.empty());
    EXPECT_TRUE(findings.differing.empty());
#ifndef _WIN32
    ASSERT_TRUE(UnpackPackage("unpacked", "data.zelt", error)) << error;
    for (const auto& [name, content] : m_files) {
        EXPECT_EQ(ReadFile(fs::path("unpacked") / name), content) << name;
    }
#endif
    // Flushed: at least one byte-aligned restart before each large entry, and one before the
    // trailer (the last bytes are an empty final block and the Adler-32).
    std::size_t flushes = 0;
    for (std::size_t at = package.find(std::string("\0\0\xFF\xFF", 4)); at != std::string::npos;
         at = package.find(std::string("\0\0\xFF\xFF", 4), at + 1)) {
        ++flushes;
    }
    EXPECT_GE(flushes, 8u);
    EXPECT_EQ(package.rfind(std::string("\0\0\xFF\xFF", 4)), package.size() - 4 - 2 - 4);
    // The same files make the same bytes.
    ASSERT_TRUE(WritePackage("again.zelt", Entries("data"), error)) << error;
    EXPECT_EQ(ReadFile("again.zelt"), package);
}

// What a patch of a package costs: the chunks around what changed, not the rest of the stream.
TEST_F(DeltaPackageTest, PackagesThatDifferInOneEntryShareAllChunksButThoseAroundIt)
{
    WriteData("data");
    std::string error;
    ASSERT_TRUE(WritePackage("old.zelt", Entries("data"), error)) << error;
    ChunkMap before;
    ASSERT_TRUE(ChunkFile("old.zelt", before));
    ASSERT_GT(before.fileSize, 1u << 20);

    const std::string large = m_files["f056"]; // a large text entry
    ASSERT_GT(large.size(), 200000u);
    const struct {
        const char* what;
        const char* name;
        std::string content;
    } changes[] = {
        {"a small entry rewritten", "f040", Words(9000, 999)},
        {"a small entry grown", "f070", m_files["f070"] + Words(3000, 998)},
        {"bytes inserted in a large entry", "f056",
         large.substr(0, large.size() / 2) + Words(500, 997) + large.substr(large.size() / 2)},
        {"the last entry changed", "f119", Words(5000, 996)},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        fs::remove_all("new");
        fs::create_directories("new");
        for (const auto& [name, content] : m_files) {
            fs::copy_file(fs::path("data") / name, fs::path("new") / name);
        }
        WriteFile(fs::path("new") / change.name, change.content);
        ASSERT_TRUE(WritePackage("new.zelt", Entries("new"), error)) << error;
        ChunkMap after;
        ASSERT_TRUE(ChunkFile("new.zelt", after));
        const std::uint64_t fresh = FreshBytes(before, after);
        // The stretch between the flush points around the change (a flush follows 64 KiB of
        // output at the next candidate point) and a chunk on either side. Measured: 47, 175, 109
        // and 19 KiB of a package of 1.05 MiB (56, 97, 108 and 21 before deflate was fed 16 KiB
        // pieces and flushes kept clear of entries' ends: which candidates flush moved).
        EXPECT_GT(fresh, 0u);
        EXPECT_LE(fresh, 200u * 1024) << fresh << " of " << after.fileSize << " bytes";
        EXPECT_LE(fresh * 5, after.fileSize) << fresh << " of " << after.fileSize << " bytes";
    }
}

// A package of large incompressible entries (a game's textures, sounds): a changed entry costs
// its own compressed bytes and a chunk at most, never the entries after it. (The flushes inside
// an entry stay clear of its end, so the next entry's start always flushes.)
TEST_F(DeltaPackageTest, AChangedLargeEntryCostsItselfAlone)
{
    constexpr std::size_t kEntries = 40;
    constexpr std::size_t kEntrySize = 100 * 1024;
    fs::create_directories("old");
    fs::create_directories("new");
    std::vector<PackageEntry> oldEntries;
    std::vector<PackageEntry> newEntries;
    for (std::size_t i = 0; i < kEntries; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "e%03zu", i);
        const std::string content = RandomBytes(kEntrySize, static_cast<unsigned>(i));
        WriteFile(fs::path("old") / name, content);
        // Changed: one entry near the start, one in the middle, one before the last.
        const bool changed = i == 3 || i == 20 || i == 38;
        WriteFile(fs::path("new") / name,
                  changed ? RandomBytes(kEntrySize, static_cast<unsigned>(1000 + i)) : content);
        oldEntries.push_back({name, fs::path("old") / name});
        newEntries.push_back({name, fs::path("new") / name});
    }
    std::string error;
    ASSERT_TRUE(WritePackage("old.zelt", oldEntries, error)) << error;
    ASSERT_TRUE(WritePackage("new.zelt", newEntries, error)) << error;
    ChunkMap before;
    ChunkMap after;
    ASSERT_TRUE(ChunkFile("old.zelt", before));
    ASSERT_TRUE(ChunkFile("new.zelt", after));
    const std::uint64_t fresh = FreshBytes(before, after);
    EXPECT_GE(fresh, 3 * kEntrySize);
    EXPECT_LE(fresh, 3 * (kEntrySize + kChunkMaxBytes)) << fresh << " of " << after.fileSize << " bytes";
}

} // namespace
