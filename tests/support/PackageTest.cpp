/*
 * Tests of the package format and its tools. A package file is one zlib stream whose content is
 * kPackageMagic followed by entries. Each entry is a 32-bit little-endian name length, the name, a
 * 32-bit content length and the content, and ParseRaw reads them that way on its own. Inflate and
 * CompressWith use zlib as the reference, and Tree lists what lands on disk. The tests drive
 * WritePackage, UnpackPackage, ListPackage, ComparePackage and CollectPackageEntries through round
 * trips, path resolution, damaged or trailing stream bytes, names that escape the destination or
 * hit the release files, replacement by rename, and writes that fail while keeping an earlier
 * package.
 */
#include "support/Package.hpp"
#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/PackageTree.hpp"
#include "support/Text.hpp"
#include "tests/common/PackageBytes.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <zlib.h>

#include <random>
#include <set>

namespace fs = boost::filesystem;

namespace {

// Packages are built two ways: with WritePackage from files (the real writer), and byte by byte
// (tests/common/PackageBytes.hpp), for the malformed ones no writer would make.
std::string Inflate(const std::string& compressed)
{
    z_stream stream{};
    inflateInit(&stream);
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    // Each round drains up to 64 KiB of output, and the loop stops at the first result other than
    // Z_OK.
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof(buffer) - stream.avail_out);
    }
    inflateEnd(&stream);
    // Any stop other than Z_STREAM_END, such as a data error or input that runs out before the
    // stream ends, gives the marker "inflate failed". The corrupt-stream test compares against
    // that marker.
    return rc == Z_STREAM_END ? out : "inflate failed";
}

// raw as one zlib stream made with the given deflate settings: every form a packer could choose.
std::string CompressWith(const std::string& raw, int level, int windowBits, int strategy)
{
    z_stream stream{};
    // memLevel is fixed at 8. The level, window size and strategy vary the stream form without
    // changing its content.
    if (deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, strategy) != Z_OK) {
        return "deflateInit2 failed";
    }
    // deflateBound is the most output that one Z_FINISH call can need, so a single deflate call
    // completes the stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(raw.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    stream.avail_in = static_cast<uInt>(raw.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    // The buffer is trimmed to the bytes actually produced.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return rc == Z_STREAM_END ? out : "deflate failed";
}

// The entries of decompressed package content, read by the test itself: name and content.
std::vector<std::pair<std::string, std::string>> ParseRaw(const std::string& raw)
{
    std::vector<std::pair<std::string, std::string>> entries;
    // The caller's content starts with the signature, which is skipped unread.
    size_t at = kPackageMagic.size();
    const auto take32 = [&]() {
        uint32_t value = 0;
        // Byte at + 3 is shifted in first, so it ends up most significant: little-endian.
        for (int i = 3; i >= 0; --i) {
            value = value << 8 | static_cast<unsigned char>(raw.at(at + static_cast<size_t>(i)));
        }
        at += 4;
        return value;
    };
    // This expects well-formed input: raw.at throws if a length field is cut off.
    while (at < raw.size()) {
        const uint32_t nameLength = take32();
        std::string name = raw.substr(at, nameLength);
        at += nameLength;
        const uint32_t contentLength = take32();
        entries.emplace_back(std::move(name), raw.substr(at, contentLength));
        at += contentLength;
    }
    return entries;
}

std::string RandomBytes(size_t size, unsigned seed)
{
    // The same seed gives the same bytes on every call, so content can be rebuilt for comparison.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        // Only the low 8 bits of each generator output are kept.
        byte = static_cast<char>(random());
    }
    return bytes;
}

class PackageTest : public TestDir {
protected:
    // Writes a package of the given decompressed content (signature included or not).
    void WriteRaw(const std::string& decompressed) { WriteFile(m_package, Compress(decompressed)); }

    // Every path below root, relative and with "/" (directories end in "/").
    static std::set<std::string> Tree(const fs::path& root)
    {
        std::set<std::string> tree;
        if (!fs::exists(root)) {
            return tree;
        }
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
            std::string relative = it->path().lexically_relative(root).generic_string();
            // symlink_status does not follow links, so a link to a directory is listed without "/"
            // and is not descended into.
            if (fs::is_directory(it->symlink_status())) {
                relative += "/";
            }
            tree.insert(relative);
        }
        return tree;
    }

    const fs::path m_package = "package.zelt";
    const fs::path m_destination = "work/dest";
};

TEST_F(PackageTest, ASignatureAloneIsAnEmptyPackage)
{
    // The decompressed content is the signature alone, with no entries.
    WriteRaw(kPackageMagic);
    EXPECT_TRUE(UnpackPackage(m_destination, m_package));
    EXPECT_TRUE(fs::is_directory(m_destination));
    EXPECT_TRUE(Tree(m_destination).empty());

    // With no entries, the writer's content is exactly the signature.
    ASSERT_TRUE(WritePackage("written.zelt", {}));
    EXPECT_EQ(Inflate(ReadFile("written.zelt")), kPackageMagic);
}

TEST_F(PackageTest, EntriesLandInTheirDirectoriesWithTheirBytes)
{
    WriteFile("src/top.txt", "top\r\n");
    WriteFile("src/deep.bin", std::string("\0\x1A\r\n\xFF", 5));
    WriteFile("src/empty", "");
    const std::vector<PackageEntry> entries = {
        {"top.txt", "src/top.txt"},
        {"sub\\dir\\\xC9\xEE.bin", "src/deep.bin"}, // sub\dir\深.bin, GBK with backslashes
        {"sub/empty", "src/empty"},
        {"a/./b/../c.txt", "src/top.txt"},
    };
    std::string error;
    ASSERT_TRUE(WritePackage(m_package, entries, error)) << error;
    ASSERT_TRUE(UnpackPackage(m_destination, m_package, error)) << error;

    // Backslashes become directory levels, the GBK name lands as 深, and "a/./b/../c.txt" resolves
    // to a/c.txt without creating a "b" directory.
    const std::set<std::string> expected = {"top.txt",   "sub/", "sub/dir/", "sub/dir/深.bin",
                                            "sub/empty", "a/",   "a/c.txt"};
    EXPECT_EQ(Tree(m_destination), expected);
    EXPECT_EQ(ReadFile(m_destination / "top.txt"), "top\r\n");
    EXPECT_EQ(ReadFile(m_destination / "sub/dir/深.bin"), std::string("\0\x1A\r\n\xFF", 5));
    EXPECT_EQ(ReadFile(m_destination / "a/c.txt"), "top\r\n");
    EXPECT_EQ(fs::file_size(m_destination / "sub/empty"), 0u);

    // The stored form: the signature, then each name as given and its content.
    const std::string expectedRaw = kPackageMagic + Entry("top.txt", "top\r\n") +
                                    Entry("sub\\dir\\\xC9\xEE.bin", std::string("\0\x1A\r\n\xFF", 5)) +
                                    Entry("sub/empty", "") + Entry("a/./b/../c.txt", "top\r\n");
    EXPECT_EQ(Inflate(ReadFile(m_package)), expectedRaw);

    // The listing gives each name in stored form together with the size of its content.
    std::vector<PackageListing> listing;
    ASSERT_TRUE(ListPackage(m_package, listing, error)) << error;
    ASSERT_EQ(listing.size(), 4u);
    EXPECT_EQ(listing[1].name, "sub\\dir\\\xC9\xEE.bin");
    EXPECT_EQ(listing[1].size, 5u);
}

TEST_F(PackageTest, ComparingFindsMissingAndDifferingEntriesWithoutWritingAnything)
{
    const std::string big = RandomBytes(600000, 7); // several copy pieces
    std::string differsLate = big;
    // Only the very last byte differs, so the difference lies in the final copy piece.
    differsLate[599999] ^= 1;
    // Nine entries, one per situation: equal, differing late, shorter on disk, same length with
    // different bytes, absent, a directory, a FIFO, a path through a link, and empty.
    WriteRaw(kPackageMagic + Entry("same.txt", "same") + Entry("sub\\big.bin", big) +
             Entry("shorter.txt", "four") + Entry("other.txt", "abcd") + Entry("gone.txt", "x") +
             Entry("dir.txt", "d") + Entry("fifo.txt", "f") + Entry("link/out.txt", "o") +
             Entry("empty.txt", ""));
    WriteFile(m_destination / "same.txt", "same");
    WriteFile(m_destination / "sub/big.bin", differsLate);
    WriteFile(m_destination / "shorter.txt", "fou");
    WriteFile(m_destination / "other.txt", "abce");
    fs::create_directories(m_destination / "dir.txt");
#ifdef _WIN32
    // No FIFO there, and a link to a directory needs a privilege: an ordinary file and a
    // plain directory stand in for them.
    WriteFile(m_destination / "fifo.txt", "F");
    WriteFile(m_destination / "link/out.txt", "O");
#else
    ASSERT_EQ(::mkfifo((m_destination / "fifo.txt").c_str(), 0644), 0);
    WriteFile("outside/out.txt", "o");
    // On disk, link/out.txt reaches a file outside the destination with the same bytes. It is
    // still expected among the differing entries.
    fs::create_directory_symlink(fs::absolute("outside"), m_destination / "link");
#endif
    WriteFile(m_destination / "empty.txt", "");
    // This snapshot shows later on that comparing created, removed or changed nothing.
    const std::set<std::string> before = Tree(m_destination);

    PackageFindings findings;
    std::string error;
    ASSERT_TRUE(ComparePackage(m_destination, m_package, findings, error)) << error;

    EXPECT_EQ(findings.entries, 9u);
    // Only gone.txt is missing, and empty.txt compares equal. The differing list follows package
    // order.
    EXPECT_EQ(findings.missing, std::vector<fs::path>{m_destination / "gone.txt"});
    const std::vector<fs::path> differing = {m_destination / "sub/big.bin", m_destination / "shorter.txt",
                                             m_destination / "other.txt",   m_destination / "dir.txt",
                                             m_destination / "fifo.txt",    m_destination / "link/out.txt"};
    EXPECT_EQ(findings.differing, differing);
    EXPECT_EQ(Tree(m_destination), before);

    // What unpacking makes compares equal; a package that cannot be read to its end is no answer.
    fs::remove_all(m_destination);
    ASSERT_TRUE(UnpackPackage(m_destination, m_package, error)) << error;
    ASSERT_TRUE(ComparePackage(m_destination, m_package, findings, error)) << error;
    EXPECT_TRUE(findings.missing.empty());
    EXPECT_TRUE(findings.differing.empty());
    // The second entry announces a 4-byte name but only 3 bytes follow, so the stream ends inside
    // a name.
    WriteRaw(kPackageMagic + Entry("same.txt", "same") + LittleEndian(4) + "cut");
    EXPECT_FALSE(ComparePackage(m_destination, m_package, findings, error));
    // The one complete entry before the fault is still counted.
    EXPECT_EQ(findings.entries, 1u);
}

TEST_F(PackageTest, ExistingTargetsAreReplacedEvenWhenReadOnly)
{
    WriteFile(m_destination / "readonly.txt", "old and locked");
    // The target is made read-only for every class before unpacking.
    fs::permissions(m_destination / "readonly.txt", fs::owner_read | fs::group_read | fs::others_read);
    WriteFile(m_destination / "emptied.txt", "old content");
    WriteFile("elsewhere.txt", "must not change");
#ifdef _WIN32
    // Symbolic links need a privilege there; links at a target are tests/windows's.
    WriteFile(m_destination / "link.txt", "old");
    WriteFile(m_destination / "dangling.txt", "old");
#else
    // On POSIX, one target is a link to a real file outside the destination and one is a link to a
    // file that does not exist.
    fs::create_symlink(fs::absolute("elsewhere.txt"), m_destination / "link.txt");
    fs::create_symlink(fs::absolute("nowhere.txt"), m_destination / "dangling.txt");
#endif
    WriteRaw(kPackageMagic + Entry("readonly.txt", "new") + Entry("emptied.txt", "") +
             Entry("link.txt", "via link") + Entry("dangling.txt", "dangling"));

    ASSERT_TRUE(UnpackPackage(m_destination, m_package));
    EXPECT_EQ(ReadFile(m_destination / "readonly.txt"), "new");
#ifdef _WIN32
    EXPECT_FALSE(FileManager::IsReadOnly(m_destination / "readonly.txt"));
#else
    struct stat info;
    ASSERT_EQ(::stat((m_destination / "readonly.txt").c_str(), &info), 0);
    // The replacing file is expected to carry mode 0644, not the old read-only mode.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
#endif
    EXPECT_EQ(ReadFile(m_destination / "emptied.txt"), "");
    // A link in the way is replaced by the file, never written through.
    EXPECT_FALSE(fs::is_symlink(m_destination / "link.txt"));
    EXPECT_EQ(ReadFile(m_destination / "link.txt"), "via link");
    EXPECT_EQ(ReadFile("elsewhere.txt"), "must not change");
    // Writing through the dangling link would have created nowhere.txt.
    EXPECT_FALSE(fs::exists("nowhere.txt"));
    EXPECT_EQ(ReadFile(m_destination / "dangling.txt"), "dangling");
}

TEST_F(PackageTest, ContentLargerThanTheCopyBufferArrivesByteForByte)
{
    // 25 MiB + 3 bytes spans two full 10 MiB copy buffers plus a tail of 5 MiB + 3 bytes.
    const std::string big = RandomBytes(25 * 1048576 + 3, 7);
    const std::string second = RandomBytes(10 * 1048576, 8); // exactly one copy buffer
    WriteFile("src/big.bin", big);
    WriteFile("src/second.bin", second);
    ASSERT_TRUE(WritePackage(m_package, {{"big.bin", "src/big.bin"}, {"x/second.bin", "src/second.bin"}}));
    ASSERT_TRUE(UnpackPackage(m_destination, m_package));
    // EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of content.
    EXPECT_TRUE(ReadFile(m_destination / "big.bin") == big);
    EXPECT_TRUE(ReadFile(m_destination / "x/second.bin") == second);
}

TEST_F(PackageTest, WhatIsNotAPackageWritesNothing)
{
    struct Case {
        const char* label;
        std::string bytes; // the package file as stored
    };
    // The cases are: a different signature, the first 7 signature bytes only, empty content,
    // uncompressed content, a zero-byte file, and a stream whose 2-byte zlib header is removed.
    const Case cases[] = {
        {"wrong signature", Compress("abc_gybyyhuyX" + Entry("a.txt", "a"))},
        {"signature cut short", Compress(kPackageMagic.substr(0, 7))},
        {"nothing at all", Compress("")},
        {"not zlib data", kPackageMagic + Entry("a.txt", "a")},
        {"empty file", ""},
        {"raw deflate without the zlib header", Compress(kPackageMagic + Entry("a.txt", "a")).substr(2)},
    };
    for (const Case& c : cases) {
        fs::remove_all("work");
        WriteFile(m_package, c.bytes);
        std::string error;
        EXPECT_FALSE(UnpackPackage(m_destination, m_package, error)) << c.label;
        EXPECT_FALSE(error.empty()) << c.label;
        // The destination directory exists even after a refusal, and nothing is inside it.
        EXPECT_TRUE(fs::is_directory(m_destination)) << c.label;
        EXPECT_TRUE(Tree(m_destination).empty()) << c.label;
    }
    EXPECT_FALSE(UnpackPackage(m_destination, "missing.zelt"));
}

// Packages are inflated by ISA-L; zlib is the reference. Every form of stream gives zlib's bytes.
TEST_F(PackageTest, EveryFormOfStreamUnpacksToTheBytesZlibGives)
{
    std::string text;
    // Numbers repeating every 977 lines make text that compresses well, which exercises
    // back-references.
    for (int i = 0; i < 20000; ++i) {
        text += "line " + std::to_string(i % 977) + " state=ready\r\n";
    }
    // Six entries: compressible text, random bytes, a mebibyte of zeros, an empty entry, a GBK
    // name under a directory, and text followed by random bytes.
    const std::string raw = kPackageMagic + Entry("text.log", text) +
                            Entry("random.bin", RandomBytes(300000, 11)) +
                            Entry("zeros.dat", std::string(1 << 20, '\0')) + Entry("empty", "") +
                            Entry("d/\xC9\xEE.txt", "GBK name") +
                            Entry("mixed.bin", text.substr(0, 70000) + RandomBytes(5000, 3));
    struct Form {
        int level;
        int windowBits;
        int strategy;
    };
    const Form forms[] = {
        {Z_DEFAULT_COMPRESSION, 15, Z_DEFAULT_STRATEGY},
        {Z_NO_COMPRESSION, 15, Z_DEFAULT_STRATEGY},
        {Z_BEST_SPEED, 15, Z_DEFAULT_STRATEGY},
        {Z_BEST_COMPRESSION, 15, Z_DEFAULT_STRATEGY},
        {6, 9, Z_DEFAULT_STRATEGY}, // a smaller window in the header
        {6, 12, Z_FILTERED},
        {6, 15, Z_HUFFMAN_ONLY},
        {6, 15, Z_RLE},
        {6, 15, Z_FIXED},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE("level " + std::to_string(form.level) + ", window " + std::to_string(form.windowBits) +
                     ", strategy " + std::to_string(form.strategy));
        const std::string stored = CompressWith(raw, form.level, form.windowBits, form.strategy);
        // zlib must read the form first, so a failure further on points at the package reader.
        ASSERT_EQ(Inflate(stored), raw) << "the zlib reference";
        WriteFile(m_package, stored);
        fs::remove_all(m_destination);
        std::string error;
        ASSERT_TRUE(UnpackPackage(m_destination, m_package, error)) << error;
        // Each entry is checked against the test's own parse of the content, not against the
        // reader's output.
        for (const auto& [name, content] : ParseRaw(raw)) {
            EXPECT_EQ(ReadFile(m_destination / PathFromNarrow(name)), content) << name;
        }
        std::vector<PackageListing> listing;
        ASSERT_TRUE(ListPackage(m_package, listing, error)) << error;
        EXPECT_EQ(listing.size(), 6u);
    }
}

// What zlib refuses, the package reader refuses, before or at the damage.
TEST_F(PackageTest, CorruptStreamsAreRefusedAsZlibRefusesThem)
{
    const std::string raw = kPackageMagic + Entry("a.txt", std::string(200000, 'a') + RandomBytes(100000, 5));
    const std::string good = Compress(raw);
    // changed returns the good stream with the given bits flipped at one position.
    const auto changed = [&](size_t at, unsigned char bits) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ bits);
        return bytes;
    };
    // The last byte of the stream belongs to the Adler-32 trailer.
    const std::string adlerWrong = changed(good.size() - 1, 0x01);
    struct Case {
        const char* label;
        std::string bytes;
    };
    const Case cases[] = {
        {"header check bits wrong", changed(1, 0x01)},
        {"not deflate (method 9)", changed(0, 0x01)},
        {"window larger than 32 KiB", changed(0, 0x80)},
        {"a preset dictionary asked for", changed(1, 0x20)},
        {"a block type that does not exist", changed(2, 0x06)},
        {"damage in the middle", changed(good.size() / 2, 0x10)},
        {"the content's Adler-32 wrong", adlerWrong},
        {"the Adler-32 missing", good.substr(0, good.size() - 4)},
        {"cut in the middle", good.substr(0, good.size() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each damaged stream is first shown to be refused by zlib. Unpacking, listing and
        // comparing must then refuse it too.
        ASSERT_EQ(Inflate(c.bytes), "inflate failed") << "zlib accepts it";
        WriteFile(m_package, c.bytes);
        fs::remove_all("work");
        std::string error;
        EXPECT_FALSE(UnpackPackage(m_destination, m_package, error));
        EXPECT_FALSE(error.empty());
        std::vector<PackageListing> listing;
        EXPECT_FALSE(ListPackage(m_package, listing, error));
        PackageFindings findings;
        EXPECT_FALSE(ComparePackage(m_destination, m_package, findings, error));
    }
}

TEST_F(PackageTest, DataThatEndInsideAnEntryFail)
{
    const std::string good = kPackageMagic + Entry("good.txt", "complete");
    const std::string content = RandomBytes(3 * 1048576, 9);
    // About 3 MiB of random content makes cut.bin's bytes span much of the stream.
    const std::string whole = Compress(good + Entry("cut.bin", content));
    std::string corrupted = whole;
    corrupted[corrupted.size() / 2] ^= 0x55;
    std::string badChecksum = whole;
    badChecksum[badChecksum.size() - 1] ^= 0x01;
    // Random content is stored, not compressed: a flipped byte there is found only by the
    // checksum at the end of the stream, after the last entry has been written out.
    enum Cut { InsideContent, AfterContent, BeforeContent };
    struct Case {
        const char* label;
        std::string bytes;
        Cut cut;
    };
    const Case cases[] = {
        {"zlib stream cut in the middle", whole.substr(0, whole.size() / 2), InsideContent},
        {"zlib stream without its checksum", whole.substr(0, whole.size() - 4), AfterContent},
        {"corrupt stored data", corrupted, AfterContent},
        {"wrong checksum", badChecksum, AfterContent},
        {"inside a name length", Compress(good + std::string("\x07\x00", 2)), BeforeContent},
        {"inside a name", Compress(good + LittleEndian(7) + "cut"), BeforeContent},
        {"inside a content length", Compress(good + LittleEndian(7) + "cut.bin" + std::string("\x10\x00", 2)),
         BeforeContent},
        {"inside the content",
         Compress(good + LittleEndian(7) + "cut.bin" + LittleEndian(100) + "only 19 bytes here"),
         InsideContent},
    };
    for (const Case& c : cases) {
        fs::remove_all("work");
        WriteFile(m_package, c.bytes);
        std::string error;
        EXPECT_FALSE(UnpackPackage(m_destination, m_package, error)) << c.label;
        EXPECT_FALSE(error.empty()) << c.label;
        // What came before the fault stays; a cut-off file does not pass for a whole one.
        EXPECT_EQ(ReadFile(m_destination / "good.txt"), "complete") << c.label;
        // cut.bin may exist only when all of its content was delivered before the fault was found.
        // A partly written file must not appear under its name.
        EXPECT_EQ(fs::exists(m_destination / "cut.bin"), c.cut == AfterContent) << c.label;

        std::vector<PackageListing> listing;
        EXPECT_FALSE(ListPackage(m_package, listing, error)) << c.label;
    }
}

TEST_F(PackageTest, ALengthNoNameCouldHaveIsRefusedWithoutTrustingIt)
{
    // The announced name length far exceeds the single byte that follows, and unpacking must fail
    // on that.
    WriteRaw(kPackageMagic + LittleEndian(0xFFFFFFFF) + "x");
    EXPECT_FALSE(UnpackPackage(m_destination, m_package));
}

TEST_F(PackageTest, NamesThatLeaveTheDestinationAreRefusedBeforeAnythingOfThemIsWritten)
{
    const fs::path outside = m_dir / "outside.txt";
    // The names cover: climbing with "/" or "\", absolute paths, drive forms, empty names, names
    // ending in a separator, a name that resolves to the destination itself, an embedded NUL, and
    // a byte that is not GBK.
    const std::string names[] = {
        "../x",
        "..\\x",
        "a/../../x",
        "a\\..\\..\\x",
        "sub/../../../x",
        outside.string(),
        "/" + outside.string(),
        "\\x",
        "C:\\x",
        "c:x",
        "",
        "dir/",
        "dir\\",
        "sub/..",
        ".",
        std::string("x\0/../../x", 10),
        "\x81", // not GBK
    };
    for (const std::string& name : names) {
        fs::remove_all("work");
        // A good entry comes before the refused one and another comes after it, to show where
        // writing stops.
        WriteRaw(kPackageMagic + Entry("good.txt", "good") + Entry(name, "escaped") +
                 Entry("after.txt", "after"));
        std::string error;
        EXPECT_FALSE(UnpackPackage(m_destination, m_package, error)) << name;
        EXPECT_FALSE(error.empty()) << name;
        // Only good.txt exists: the bad entry wrote nothing, and after.txt was never reached.
        EXPECT_EQ(Tree("work"), (std::set<std::string>{"dest/", "dest/good.txt"})) << name;
        // Nothing appeared elsewhere in the test directory either.
        EXPECT_EQ(Tree(m_dir),
                  (std::set<std::string>{"work/", "work/dest/", "work/dest/good.txt", "package.zelt"}))
            << name;
        EXPECT_FALSE(fs::exists(outside)) << name;

        WriteFile("src", "content");
        // The writer refuses the same name and leaves no package file.
        EXPECT_FALSE(WritePackage("refused.zelt", {{name, "src"}}, error)) << name;
        EXPECT_FALSE(fs::exists("refused.zelt")) << name;
        fs::remove("src");
    }
}

TEST_F(PackageTest, DotDotThatStaysInsideIsResolved)
{
    // Only the level ".." climbs: "..maps" is an ordinary name for the reader and the writer.
    WriteRaw(kPackageMagic + Entry("a/../b.txt", "b") + Entry("c\\d\\..\\e.txt", "e") +
             Entry("..maps/x", "m"));
    ASSERT_TRUE(UnpackPackage(m_destination, m_package));
    EXPECT_EQ(Tree(m_destination), (std::set<std::string>{"b.txt", "c/", "c/e.txt", "..maps/", "..maps/x"}));
    WriteFile("src", "content");
    EXPECT_TRUE(WritePackage("dots.zelt", {{"..maps/x", "src"}}));
}

TEST_F(PackageTest, TargetsThatCannotBeWrittenFail)
{
    // A directory stands where an entry wants a file, and it must survive the failure.
    fs::create_directories(m_destination / "taken");
    WriteRaw(kPackageMagic + Entry("taken", "x"));
    EXPECT_FALSE(UnpackPackage(m_destination, m_package));
    EXPECT_TRUE(fs::is_directory(m_destination / "taken"));

    // A plain file stands where the entry needs a directory.
    WriteFile(m_destination / "plain", "a file where a directory should be");
    WriteRaw(kPackageMagic + Entry("plain/inner.txt", "x"));
    EXPECT_FALSE(UnpackPackage(m_destination, m_package));
    EXPECT_EQ(ReadFile(m_destination / "plain"), "a file where a directory should be");

    WriteFile("blocker", "");
    WriteRaw(kPackageMagic + Entry("a.txt", "x"));
    // The destination cannot be created below a plain file.
    EXPECT_FALSE(UnpackPackage("blocker/dest", m_package));
}

TEST_F(PackageTest, BytesAfterTheZlibStreamAreRefusedAndTheWriterNeverLeavesAny)
{
    // Two packages of one digest could otherwise differ where no reader looks. A large package
    // puts the end of the stream deep inside a read of the file, a small one at its first read.
    const std::string large = Compress(kPackageMagic + Entry("a.txt", "a") + Entry("big.bin", RandomBytes(3000000, 5)));
    const std::string small = Compress(kPackageMagic + Entry("a.txt", "a"));
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"one byte after a small stream", small + "x"},
        {"a zero byte after a small stream", small + std::string(1, '\0')},
        {"garbage after a large stream", large + "trailing garbage"},
        {"a second stream", small + small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("work");
        WriteFile(m_package, c.bytes);
        std::string error;
        EXPECT_FALSE(UnpackPackage(m_destination, m_package, error));
        // The error must name trailing bytes as the cause, not a generic failure.
        EXPECT_NE(error.find("after the end of the zlib stream"), std::string::npos) << error;
        std::vector<PackageListing> listing;
        EXPECT_FALSE(ListPackage(m_package, listing, error));
        PackageFindings findings;
        EXPECT_FALSE(ComparePackage(m_destination, m_package, findings, error));
    }
    // The same large stream without trailing bytes is accepted, so the refusals above came from
    // the extra bytes.
    WriteFile(m_package, large);
    EXPECT_TRUE(UnpackPackage(m_destination, m_package));

    // What the writer makes ends exactly with its stream.
    WriteFile("src/a.txt", "a");
    WriteFile("src/b.bin", RandomBytes(2000000, 6));
    ASSERT_TRUE(WritePackage("written.zelt", {{"a.txt", "src/a.txt"}, {"b.bin", "src/b.bin"}}));
    const std::string written = ReadFile("written.zelt");
    // zlib inflates the writer's output into a reused buffer. Only the end state matters:
    // Z_STREAM_END with avail_in at 0 means no byte follows the stream.
    z_stream stream{};
    ASSERT_EQ(inflateInit(&stream), Z_OK);
    std::string out(4096, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(written.data()));
    stream.avail_in = static_cast<uInt>(written.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
        stream.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&stream, Z_NO_FLUSH);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u);
    inflateEnd(&stream);
    EXPECT_TRUE(UnpackPackage("work/written", "written.zelt"));
}

TEST_F(PackageTest, TheReleaseKeyAndStateAreNoPlaceForAnEntry)
{
    WriteFile("src", "content");
    struct Case {
        std::string name;
        fs::path destination; // relative to the game directory, as the launcher's save directory
    };
    // A destination of "" places the entry in the current directory as the game directory. The
    // last two cases reach the protected files through the destination instead of the name.
    const Case cases[] = {
        {"release-key.pub", ""},
        {"updater/release_state.txt", ""},
        {"updater\\release_digests.dat", ""},
        {"x/../release-key.pub", ""},
        {"release_state.txt", "updater"},
        {"release-key.pub", "game/.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " in \"" + c.destination.string() + "\"");
        WriteFile("release-key.pub", "the operator's key");
        WriteFile("updater/release_state.txt", "sequence 5");
        WriteFile("updater/release_digests.dat", "digests");
        WriteRaw(kPackageMagic + Entry(c.name, "a server's key"));
        std::string error;
        EXPECT_FALSE(UnpackPackage(c.destination, m_package, error));
        // The error must name the release key, and each of the three protected files must keep its
        // content.
        EXPECT_NE(error.find("release key"), std::string::npos) << error;
        EXPECT_EQ(ReadFile("release-key.pub"), "the operator's key");
        EXPECT_EQ(ReadFile("updater/release_state.txt"), "sequence 5");
        EXPECT_EQ(ReadFile("updater/release_digests.dat"), "digests");
    }
    // The writer refuses those names as well; below a directory of their own they are ordinary.
    std::string error;
    EXPECT_FALSE(WritePackage("refused.zelt", {{"release-key.pub", "src"}}, error));
    EXPECT_FALSE(WritePackage("refused.zelt", {{"updater/release_state.txt", "src"}}, error));
    EXPECT_FALSE(fs::exists("refused.zelt"));
    // Below a directory of its own, the same file name is an ordinary entry.
    ASSERT_TRUE(WritePackage("fine.zelt", {{"data/release-key.pub", "src"}}, error)) << error;
    EXPECT_TRUE(UnpackPackage("game", "fine.zelt"));
    EXPECT_EQ(ReadFile("game/data/release-key.pub"), "content");
}

TEST_F(PackageTest, EachEntryReplacesItsFileInOneStepAndNothingHalfIsLeft)
{
    // Whatever stands at a place is replaced whole by a rename: another name of the old file
    // (a hard link, as a process that has it open would see it) keeps the old bytes, never a
    // truncated or half-written file, and no working name is left behind.
    WriteFile(m_destination / "a.txt", "old a");
    // The hard link shares the old file's data. It keeps "old a" only if the new file replaced the
    // name by rename instead of being written over in place.
    fs::create_hard_link(m_destination / "a.txt", "old-a-seen-by-someone");
    // A working file left by an interrupted run must be gone once unpacking succeeds.
    WriteFile(m_destination / "b.txt.unpacking", "what a cut unpack left");
    WriteRaw(kPackageMagic + Entry("a.txt", "new a") + Entry("b.txt", "new b"));

    ASSERT_TRUE(UnpackPackage(m_destination, m_package));

    EXPECT_EQ(ReadFile(m_destination / "a.txt"), "new a");
    EXPECT_EQ(ReadFile("old-a-seen-by-someone"), "old a");
    EXPECT_EQ(Tree(m_destination), (std::set<std::string>{"a.txt", "b.txt"}));

    // An entry cut short keeps the old file, whole, and leaves no working name.
    const std::string raw = kPackageMagic + Entry("a.txt", "newer a") + Entry("b.txt", std::string(100000, 'b'));
    // The content is cut 50000 bytes short, inside b.txt's content. a.txt has already been
    // replaced by then, while b.txt keeps its earlier bytes.
    WriteRaw(raw.substr(0, raw.size() - 50000));
    EXPECT_FALSE(UnpackPackage(m_destination, m_package));
    EXPECT_EQ(ReadFile(m_destination / "a.txt"), "newer a");
    EXPECT_EQ(ReadFile(m_destination / "b.txt"), "new b");
    EXPECT_EQ(Tree(m_destination), (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST_F(PackageTest, AFailedWriteLeavesNothingAndKeepsAnEarlierPackage)
{
    WriteFile(m_package, "an earlier package");
    WriteFile("src/a.txt", "a");
    fs::create_directories("src/dir");
    std::string error;
    // The failures are a missing source, a directory as source, and two names that resolve to the
    // same path.
    const std::vector<std::vector<PackageEntry>> failing = {
        {{"a.txt", "src/a.txt"}, {"missing.txt", "src/missing.txt"}},
        {{"a.txt", "src/a.txt"}, {"dir", "src/dir"}},
        {{"a.txt", "src/a.txt"}, {"b/../a.txt", "src/a.txt"}}, // the same file twice
    };
    for (const std::vector<PackageEntry>& entries : failing) {
        EXPECT_FALSE(WritePackage(m_package, entries, error)) << entries[1].name;
        EXPECT_FALSE(error.empty());
        // The earlier package is untouched, and no working file is left in the test directory.
        EXPECT_EQ(ReadFile(m_package), "an earlier package");
        EXPECT_EQ(Tree(m_dir), (std::set<std::string>{"package.zelt", "src/", "src/a.txt", "src/dir/"}));
    }
    EXPECT_TRUE(WritePackage(m_package, {{"a.txt", "src/a.txt"}}, error)) << error;
    // A successful write afterwards replaces the earlier package.
    EXPECT_EQ(Inflate(ReadFile(m_package)), kPackageMagic + Entry("a.txt", "a"));
}

TEST_F(PackageTest, ATreeBecomesSortedGbkEntries)
{
    WriteFile("tree/b.txt", "b");
    WriteFile("tree/a/深/z.bin", "z");
    WriteFile("tree/a/y.txt", "y");
    fs::create_directories("tree/empty-dir");
    WriteFile("tree/out.zelt", "the package itself, from an earlier run");
    std::vector<PackageEntry> entries;
    std::string error;
    // The package from an earlier run lies inside the tree and is left out through the exclusion
    // list.
    ASSERT_TRUE(CollectPackageEntries("tree", entries, error, {"tree/out.zelt"})) << error;
    // The empty directory yields no entry. Names sort by their GBK bytes: 'y' (0x79) comes before
    // 0xC9, so a/y.txt precedes a/深/z.bin, and b.txt comes last.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a/y.txt");
    EXPECT_EQ(entries[1].name, "a/\xC9\xEE/z.bin");
    EXPECT_EQ(entries[2].name, "b.txt");
    // The source is the file on disk, while the name is its GBK relative path.
    EXPECT_EQ(ReadFile(entries[1].source), "z");

    ASSERT_TRUE(WritePackage(m_package, entries, error)) << error;
    ASSERT_TRUE(UnpackPackage(m_destination, m_package, error)) << error;
    EXPECT_EQ(Tree(m_destination), (std::set<std::string>{"a/", "a/y.txt", "a/深/", "a/深/z.bin", "b.txt"}));
}

TEST_F(PackageTest, ATreeWithANameThatCannotBeStoredIsRefusedNamingTheFile)
{
    struct Case {
        const char* file;
        bool symlink;
    };
    const Case cases[] = {
        {"sub/hangul한.txt", false}, // GBK has no code for it; it would come back as "?"
#ifndef _WIN32
        // Windows names hold no backslash, its symbolic links need a privilege, and the path
        // type's UTF-8 there holds no character beyond 16 bits.
        {"sub/smile😀.txt", false},
        {"sub/back\\slash.txt", false}, // would unpack as two levels
        {"sub/link.txt", true},
#endif
    };
    for (const Case& c : cases) {
        fs::remove_all("tree");
        WriteFile("tree/fine.txt", "fine");
        if (c.symlink) {
            fs::create_directories("tree/sub");
            fs::create_symlink("../fine.txt", fs::path("tree") / c.file);
        } else {
            WriteFile(fs::path("tree") / c.file, "x");
        }
        std::vector<PackageEntry> entries;
        std::string error;
        EXPECT_FALSE(CollectPackageEntries("tree", entries, error)) << c.file;
        // The error must contain the offending path, so the file can be found.
        EXPECT_NE(error.find(c.file), std::string::npos) << error;
    }
    std::vector<PackageEntry> entries;
    std::string error;
    // A missing root is refused.
    EXPECT_FALSE(CollectPackageEntries("no-such-tree", entries, error));
}

} // namespace
