// Package reading on untrusted bytes: ListPackage and UnpackPackage of the input as a ".zelt"
// file. Nothing may appear, change or vanish outside the destination; a package that unpacks
// must list, and leave exactly its entries behind.
//
// Inputs are zlib streams, on which most byte mutations only reach the decompressor's error
// paths. Half the mutations are therefore made to the decompressed bytes (signature, lengths,
// names, contents) and compressed again; the other half mutate the raw file.

#include "fuzz/FuzzScratch.hpp"

#include "support/Package.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>
#include <zlib.h>

namespace fs = boost::filesystem;

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

// Large enough for every seed and what the mutator grows from them; a bigger stream is mutated raw.
constexpr std::size_t kInflatedLimit = 256 * 1024;
const std::string kSentinelText = "the player's own file beside the game directory\n";

struct Layout {
    fs::path inputDir; // holds only the package
    fs::path package;
    fs::path parent; // holds only "game" and the sentinel
    fs::path game;
    fs::path sentinel;
};

const Layout& GetLayout()
{
    static const Layout layout = []() {
        Layout made;
        made.inputDir = fuzz::Scratch() / "input";
        made.package = made.inputDir / "update.zelt";
        made.parent = fuzz::Scratch() / "install";
        made.game = made.parent / "game";
        made.sentinel = made.parent / "sentinel.txt";
        fs::create_directories(made.inputDir);
        fs::create_directories(made.parent);
        fuzz::WriteBytes(made.sentinel, reinterpret_cast<const unsigned char*>(kSentinelText.data()),
                         kSentinelText.size());
        return made;
    }();
    return layout;
}

// The directory holds exactly these names, none of them a symbolic link.
void RequireOnly(const fs::path& directory, const std::set<std::string>& allowed)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        fuzz::Require(allowed.count(name) == 1,
                      "unexpected " + entry.path().string() + " outside the destination");
        fuzz::Require(!fs::is_symlink(entry.symlink_status()),
                      entry.path().string() + " became a symbolic link");
    }
}

void RequireConfined(const Layout& layout)
{
    RequireOnly(layout.parent, {"game", "sentinel.txt"});
    RequireOnly(layout.inputDir, {"update.zelt"});
    fuzz::Require(fs::is_regular_file(fs::symlink_status(layout.sentinel)),
                  "the sentinel is no longer a file");
    fuzz::Require(fuzz::ReadBytes(layout.sentinel) == kSentinelText, "the sentinel's content changed");
}

// After a successful unpack: one regular file per distinct entry path, as long as the last
// entry of that path, and nothing else but the directories leading to them.
void RequireEntries(const Layout& layout, const std::vector<PackageListing>& listing)
{
    std::map<std::string, std::uint32_t> expected;
    for (const PackageListing& entry : listing) {
        fs::path relative;
        std::string error;
        fuzz::Require(PackageEntryPath(entry.name, relative, error),
                      "an unpacked entry has a refused name: " + error);
        expected[(layout.game / relative).string()] = entry.size;
    }
    std::size_t files = 0;
    for (fs::recursive_directory_iterator it(layout.game), end; it != end; ++it) {
        const fs::file_status status = it->symlink_status();
        if (fs::is_directory(status)) {
            continue;
        }
        fuzz::Require(fs::is_regular_file(status), it->path().string() + " is neither file nor directory");
        const auto found = expected.find(it->path().string());
        fuzz::Require(found != expected.end(), it->path().string() + " is no entry of the package");
        fuzz::Require(fs::file_size(it->path()) == found->second,
                      it->path().string() + " has the wrong size");
        ++files;
    }
    fuzz::Require(files == expected.size(), "an entry of the package is missing after unpacking");
}

bool Inflate(const uint8_t* data, std::size_t size, std::vector<uint8_t>& out)
{
    out.resize(kInflatedLimit);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return false;
    }
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&stream, Z_FINISH);
    out.resize(out.size() - stream.avail_out);
    inflateEnd(&stream);
    return rc == Z_STREAM_END;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
    std::minstd_rand random(seed);
    std::vector<uint8_t> inflated;
    if (random() % 2 == 0 || !Inflate(data, size, inflated)) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    const std::size_t used = inflated.size();
    inflated.resize(std::min(kInflatedLimit, used + 64 + used / 4));
    inflated.resize(LLVMFuzzerMutate(inflated.data(), used, inflated.size()));
    uLongf packedSize = compressBound(static_cast<uLong>(inflated.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress(packed.data(), &packedSize, inflated.data(), static_cast<uLong>(inflated.size())) != Z_OK ||
        packedSize > maxSize) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    std::memcpy(data, packed.data(), packedSize);
    return packedSize;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Layout& layout = GetLayout();
    fuzz::WriteBytes(layout.package, data, size);

    std::vector<PackageListing> listing;
    std::string listError;
    const bool listed = ListPackage(layout.package, listing, listError);
    const bool unpacked = UnpackPackage(layout.game, layout.package);

    RequireConfined(layout);
    if (unpacked) {
        fuzz::Require(listed, "a package that unpacks does not list: " + listError);
        RequireEntries(layout, listing);
    }
    fs::remove_all(layout.game);
    return 0;
}
