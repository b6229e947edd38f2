// bench-chunking: the figures behind the chunk sizes of chunk maps and the flushes of packages.
//
//   bench-chunking sizes [MIB [TRIALS]]   an archive-like file of MIB MiB (default 256) and a
//       second release of it where 1 MiB regions are replaced, inserted and deleted over 2% of
//       its bytes, TRIALS times (default 4) from other seeds; for each set of chunk sizes, the
//       bytes a launcher would fetch (the new file's chunks the old one lacks, plus the map)
//       against the bytes that changed.
//   bench-chunking pack DIR      the package of DIR as release-tool writes it (with its full
//       flushes) against the same entries deflated in one go with the same settings, as
//       packages were written before: the compression ratio lost to the flushes.
//   bench-chunking patch OLD NEW  two releases of a file (packages written by release-tool
//       pack): the bytes of NEW's chunks OLD lacks, what a launcher holding OLD fetches.

#include "support/ChunkMap.hpp"
#include "support/ContentChunker.hpp"
#include "support/Defaults.hpp"
#include "support/Limits.hpp"
#include "support/Package.hpp"
#include "support/PackageTree.hpp"

#include <boost/filesystem/operations.hpp>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Mostly incompressible stretches (compressed textures, sounds) with stretches of text between
// them (scripts, tables), of varied lengths, like a game's asset archive.
std::string ArchiveLike(std::size_t size, std::mt19937_64& random)
{
    static const char* const kWords[] = {"monster", "health", "armour", "sword", "quest", "level", "=",
                                         "42",      "\n",     "{",      "}",     "spawn", "0.75",  "dragon"};
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        const std::size_t stretch = 1024 + random() % (512 * 1024);
        if (random() % 10 < 7) {
            for (std::size_t i = 0; i < stretch; i += 8) {
                const std::uint64_t value = random();
                bytes.append(reinterpret_cast<const char*>(&value), 8);
            }
        } else {
            const std::size_t end = bytes.size() + stretch;
            while (bytes.size() < end) {
                bytes += kWords[random() % (sizeof kWords / sizeof kWords[0])];
                bytes += ' ';
            }
        }
    }
    bytes.resize(size);
    return bytes;
}

struct ChunkList {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> chunks; // hash, length
};

ChunkList Chunk(const std::string& bytes, const ChunkingParameters& parameters)
{
    ContentChunker chunker(parameters);
    std::vector<std::uint32_t> lengths;
    chunker.feed(bytes.data(), bytes.size(), lengths);
    if (const std::uint32_t last = chunker.finish()) {
        lengths.push_back(last);
    }
    ChunkList list;
    std::size_t at = 0;
    for (const std::uint32_t length : lengths) {
        list.chunks.emplace_back(ChunkHash(bytes.data() + at, length), length);
        at += length;
    }
    return list;
}

// One trial: a file and its second release, chunked with each set of sizes; adds what each set
// would fetch and what changed.
void Trial(std::size_t mib, unsigned seed, const std::vector<ChunkingParameters>& sets,
           std::vector<double>& fetched, std::vector<double>& maps, std::vector<std::size_t>& chunks,
           double& changedTotal)
{
    std::mt19937_64 random(seed);
    const std::string old = ArchiveLike(mib * kMiB, random);
    // Release 2: regions of 1 MiB over 2% of the bytes, in turn replaced, inserted, deleted, at
    // random places of their own stretch of the file.
    const std::size_t regions = std::max<std::size_t>(1, (mib * 2 + 50) / 100);
    const std::size_t stretch = old.size() / regions;
    std::string fresh;
    std::size_t changed = 0;
    std::size_t from = 0;
    for (std::size_t r = 0; r < regions; ++r) {
        const std::size_t at = r * stretch + random() % (stretch - kMiB);
        fresh.append(old, from, at - from);
        const std::string region = ArchiveLike(kMiB, random);
        switch ((r + seed) % 3) {
        case 0: // replaced
            fresh += region;
            from = at + kMiB;
            changed += kMiB;
            break;
        case 1: // inserted
            fresh += region;
            from = at;
            changed += kMiB;
            break;
        default: // deleted
            from = at + kMiB;
            break;
        }
    }
    fresh.append(old, from, std::string::npos);
    changedTotal += changed;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const ChunkList before = Chunk(old, sets[i]);
        const ChunkList after = Chunk(fresh, sets[i]);
        std::set<std::pair<std::uint64_t, std::uint32_t>> known(before.chunks.begin(), before.chunks.end());
        std::uint64_t missing = 0;
        for (const auto& chunk : after.chunks) {
            missing += known.count(chunk) ? 0 : chunk.second;
        }
        const std::uint64_t map = kChunkMapHeaderBytes + after.chunks.size() * kChunkMapEntryBytes;
        fetched[i] += missing + map;
        maps[i] += map;
        chunks[i] += after.chunks.size();
    }
}

int Sizes(std::size_t mib, unsigned trials)
{
    const std::vector<ChunkingParameters> sets = {
        {4 * 1024, 16 * 1024, 64 * 1024},
        {8 * 1024, 32 * 1024, 128 * 1024},
        {16 * 1024, 64 * 1024, 256 * 1024},
    };
    std::vector<double> fetched(sets.size()), maps(sets.size());
    std::vector<std::size_t> chunks(sets.size());
    double changed = 0;
    for (unsigned trial = 0; trial < trials; ++trial) {
        Trial(mib, 2026 + trial, sets, fetched, maps, chunks, changed);
    }
    std::cout << trials << " trial(s): a file of " << mib << " MiB whose second release has "
              << std::max<std::size_t>(1, (mib * 2 + 50) / 100)
              << " regions of 1 MiB replaced, inserted or deleted (2% of its bytes); mean per trial:\n";
    std::printf("%-14s %10s %14s %10s %12s %10s %12s\n", "min/avg/max", "chunks", "new bytes KiB", "map KiB",
                "map/file %", "fetch KiB", "fetch/new");
    for (std::size_t i = 0; i < sets.size(); ++i) {
        char label[32];
        std::snprintf(label, sizeof label, "%u/%u/%u", sets[i].minBytes / 1024, sets[i].avgBytes / 1024,
                      sets[i].maxBytes / 1024);
        std::printf("%-14s %10zu %14.0f %10.1f %12.3f %10.0f %12.3f\n", label, chunks[i] / trials,
                    changed / trials / 1024, maps[i] / trials / 1024, 100.0 * maps[i] / trials / (mib * kMiB),
                    fetched[i] / trials / 1024, fetched[i] / changed);
    }
    return 0;
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Le32(std::uint32_t value)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<char>(value >> shift));
    }
    return bytes;
}

int Pack(const fs::path& dir)
{
    std::vector<PackageEntry> entries;
    std::string error;
    if (!CollectPackageEntries(dir, entries, error)) {
        std::cerr << "bench-chunking: " << error << "\n";
        return 1;
    }
    // The stream as one deflate run: how packages were written before the flushes.
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return 1;
    }
    std::uint64_t raw = 0;
    std::uint64_t plain = 0;
    std::vector<unsigned char> out(kMiB);
    const auto feed = [&](const std::string& bytes, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream.avail_in = static_cast<uInt>(bytes.size());
        raw += bytes.size();
        int rc = Z_OK;
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&stream, flush);
            plain += out.size() - stream.avail_out;
        } while (flush == Z_FINISH ? rc != Z_STREAM_END : stream.avail_out == 0);
    };
    feed(kPackageMagic, Z_NO_FLUSH);
    for (const PackageEntry& entry : entries) {
        const std::string content = ReadAll(entry.source);
        feed(Le32(static_cast<std::uint32_t>(entry.name.size())) + entry.name +
                 Le32(static_cast<std::uint32_t>(content.size())),
             Z_NO_FLUSH);
        feed(content, Z_NO_FLUSH);
    }
    feed(std::string(), Z_FINISH);
    deflateEnd(&stream);

    const fs::path package = fs::temp_directory_path() / fs::unique_path("bench-chunking-%%%%%%.zelt");
    if (!WritePackage(package, entries, error)) {
        std::cerr << "bench-chunking: " << error << "\n";
        return 1;
    }
    const std::uint64_t flushed = fs::file_size(package);
    fs::remove(package);
    std::printf("%zu entries, %.1f MiB: one deflate run %.2f MiB (ratio %.4f), with flushes %.2f MiB (ratio "
                "%.4f): %.3f%% larger\n",
                entries.size(), raw / double(kMiB), plain / double(kMiB), double(plain) / raw,
                flushed / double(kMiB), double(flushed) / raw, 100.0 * (double(flushed) / plain - 1));
    return 0;
}

int Patch(const fs::path& old, const fs::path& fresh)
{
    ChunkMap before;
    ChunkMap after;
    if (!ChunkFile(old, before) || !ChunkFile(fresh, after)) {
        std::cerr << "bench-chunking: cannot read " << old << " or " << fresh << "\n";
        return 1;
    }
    std::set<std::pair<std::uint64_t, std::uint32_t>> known;
    for (const ChunkEntry& chunk : before.chunks) {
        known.insert({chunk.hash, chunk.length});
    }
    std::uint64_t missing = 0;
    std::size_t missingChunks = 0;
    for (const ChunkEntry& chunk : after.chunks) {
        if (known.count({chunk.hash, chunk.length}) == 0) {
            missing += chunk.length;
            ++missingChunks;
        }
    }
    std::printf("%s: %.2f MiB, %zu chunks; %zu not in %s: %.3f MiB\n", fresh.string().c_str(),
                after.fileSize / double(kMiB), after.chunks.size(), missingChunks, old.string().c_str(),
                missing / double(kMiB));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sizes") {
        return Sizes(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256,
                     argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 4);
    }
    if (mode == "pack" && argc > 2) {
        return Pack(argv[2]);
    }
    if (mode == "patch" && argc > 3) {
        return Patch(argv[2], argv[3]);
    }
    std::cerr << "usage: bench-chunking sizes [MIB [TRIALS]] | bench-chunking pack DIR | bench-chunking "
                 "patch OLD NEW\n";
    return 2;
}
