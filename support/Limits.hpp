#pragma once
// Bounds on everything that arrives from a server, a package or a file the network delivered.
// A broken or hostile peer can make the launcher allocate, store or wait only this much; every
// reader of outside input takes its bound from here.

#include <cstddef>
#include <cstdint>

#include "support/ContentChunker.hpp"

// A name (file list key or directory, deletion order, manifest name, package entry) in bytes.
// No file system here takes a longer path; a longer name is garbage or an attack.
inline constexpr std::size_t kNameLimit = 4096;
// A package entry's name length field: larger values are a corrupt length, never a name.
inline constexpr std::uint32_t kPackageNameLimit = 65535;
// An INFO file from the network ("files.cfg", "delete_config.txt", "launcher_info.cfg"). Real
// ones are a few KiB; the reader holds the whole tree in memory.
inline constexpr std::uint64_t kInfoFileLimit = 16u * 1024 * 1024;
// The head of an HTTP response, status line through the empty line.
inline constexpr std::size_t kHttpHeadLimit = 65536;
// The version server's information text and content of one exchange.
inline constexpr std::uint32_t kServiceInfoLimit = 64 * 1024;
inline constexpr std::uint32_t kServiceContentLimit = 2u * 1024 * 1024 * 1024;
// The launcher's own digest cache ("updater/digest_cache.dat"). It is read back from disk, where
// anything may have changed it; a few hundred bytes per file keep a game of 200,000 files in it.
inline constexpr std::uint64_t kDigestCacheLimit = 64u * 1024 * 1024;

// A chunk map (ChunkMap.hpp): its fixed header and one entry (length and hash). A map describes
// chunks of at least kChunkMinBytes (the last one may be shorter), so a map for a file of N bytes
// never needs more than N / kChunkMinBytes + 1 entries; anything longer is refused unread. Over
// kChunkMapLimit (files of about 20 GiB) no map is written or read: such a file is fetched whole
// rather than letting a size in a manifest decide how much memory a map may take.
inline constexpr std::uint64_t kChunkMapHeaderBytes = 56;
inline constexpr std::uint64_t kChunkMapEntryBytes = 12;
inline constexpr std::uint64_t kChunkMapLimit = 64u * 1024 * 1024;
inline constexpr std::uint64_t MaxChunkMapBytes(std::uint64_t fileSize)
{
    const std::uint64_t most = kChunkMapHeaderBytes + (fileSize / kChunkMinBytes + 1) * kChunkMapEntryBytes;
    return most < kChunkMapLimit ? most : kChunkMapLimit;
}
