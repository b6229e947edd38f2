/*
 * Tests ComputeFileSha1 against published digests, the system's sha1sum and unusual paths. Missing
 * files and directories give the digest of no bytes. Contents sized around the reading piece and
 * block boundaries must match sha1sum byte for byte, and a file with a non-ASCII name must be
 * found.
 */
#include "support/FileDigest.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <random>
#include <regex>

namespace fs = boost::filesystem;

namespace {

// 20 MiB and 256 KiB. The cases below sit one byte either side of each, where a reader's last
// partial read is most easily lost.
constexpr size_t kBlock = 20971520; // the reading block of the Windows launcher
constexpr size_t kPiece = 262144;   // the reading piece of this one

class FileDigestTest : public TestDir {
protected:
    // The digest as the system's own sha1sum computes it: an independent reference.
    static std::string Sha1sum(const fs::path& path)
    {
        const std::string command = "sha1sum '" + fs::absolute(path).string() + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return "popen failed";
        }
        char digest[41] = {};
        // sha1sum prints the 40 hex digits before the file name, so only those are read. A shorter
        // read returns what came, which then fails the comparison.
        const size_t got = std::fread(digest, 1, 40, pipe);
        ::pclose(pipe);
        return std::string(digest, got);
    }

    // Pseudo-random bytes from a fixed seed, so that a failure can be reproduced.
    static std::string Bytes(size_t size, unsigned seed)
    {
        // Each byte takes the low eight bits of one generator output.
        std::mt19937 random(seed);
        std::string bytes(size, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        return bytes;
    }
};

TEST_F(FileDigestTest, KnownVectors)
{
    struct Case {
        std::string content;
        const char* digest;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"zero2327", "0004ed52a2ac96f18581caadf45171703145c7b5"}, // leading zeros kept
    };
    for (const Case& c : cases) {
        WriteFile("file", c.content);
        EXPECT_EQ(ComputeFileSha1("file"), c.digest) << c.content.substr(0, 20);
    }
}

TEST_F(FileDigestTest, MissingAndUnreadablePathsGiveTheDigestOfNothing)
{
    // The digest of zero bytes, the same as the empty case above, is what every failure returns.
    const std::string empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    EXPECT_EQ(ComputeFileSha1("missing"), empty);
    EXPECT_EQ(ComputeFileSha1("missing/dir/file"), empty);
    fs::create_directory("directory"); // opens, but every read fails
    EXPECT_EQ(ComputeFileSha1("directory"), empty);
}

TEST_F(FileDigestTest, BinaryBytesAndBlockBoundariesMatchSha1sum)
{
    struct Case {
        const char* label;
        std::string content;
    };
    const Case cases[] = {
        {"CR LF and 0x1A", std::string("line\r\nnext\x1A\r\n\0tail\n", 18)},
        {"one piece less one byte", Bytes(kPiece - 1, 5)},
        {"exactly one piece", Bytes(kPiece, 6)},
        {"one piece and one byte", Bytes(kPiece + 1, 7)},
        {"one block less one byte", Bytes(kBlock - 1, 1)},
        {"exactly one block", Bytes(kBlock, 2)},
        {"one block and one byte", Bytes(kBlock + 1, 3)},
        {"exactly two blocks", Bytes(2 * kBlock, 4)},
    };
#ifdef _WIN32
    // The skip comes before the loop, so no case runs without its reference.
    GTEST_SKIP() << "sha1sum, the reference, is a Linux program";
#endif
    for (const Case& c : cases) {
        WriteFile("file.bin", c.content);
        const std::string digest = ComputeFileSha1("file.bin");
        EXPECT_EQ(digest, Sha1sum("file.bin")) << c.label;
        // Besides matching, the digest must be exactly 40 lowercase hex digits.
        EXPECT_TRUE(std::regex_match(digest, std::regex("[0-9a-f]{40}"))) << digest;
    }
}

TEST_F(FileDigestTest, NamesWithGbkCharactersAreFound)
{
    // The name is a UTF-8 literal, and the digest must be that of abc, so the file was opened
    // rather than treated as missing.
    WriteFile("更新包.zelt", "abc");
    EXPECT_EQ(ComputeFileSha1("更新包.zelt"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace
