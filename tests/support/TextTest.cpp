#include "support/Text.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/system/system_error.hpp>

namespace {

struct NarrowCase {
    const char* utf8;
    const char* gbk;
};

TEST(Text, ConvertsBetweenGbkAndUtf8)
{
    const NarrowCase cases[] = {
        {"", ""},
        {"plain.txt", "plain.txt"},
        {"下载完成", "\xCF\xC2\xD4\xD8\xCD\xEA\xB3\xC9"},
        {"昞", "\x95\x5C"}, // the trail byte is a backslash
    };
    for (const NarrowCase& c : cases) {
        EXPECT_EQ(Utf8ToNarrow(c.utf8), c.gbk) << c.utf8;
        EXPECT_EQ(NarrowToUtf8(c.gbk), c.utf8) << c.utf8;
    }
}

TEST(Text, CharactersGbkCannotHoldBecomeOneQuestionMarkEach)
{
    EXPECT_EQ(Utf8ToNarrow("a😀b€"), "a?b\x80"); // CP936 has the euro sign at 0x80
    EXPECT_EQ(Utf8ToNarrow("x\xFFy"), "x?y");     // not UTF-8 at all
}

TEST(Text, InvalidGbkThrowsThePathConversionError)
{
    EXPECT_THROW(NarrowToUtf8("\x81"), boost::system::system_error); // lead byte cut off
    EXPECT_THROW(NarrowToUtf8("\xFF\xFF"), boost::system::system_error);
}

TEST(Text, NamesFromOutsideSeparateLevelsWithEitherSlash)
{
    EXPECT_EQ(PathFromNarrow("a\\b/c").generic_string(), "a/b/c");
    // A backslash inside a GBK character is not a separator.
    EXPECT_EQ(PathFromNarrow("dir\\\x95\x5C.txt").string(), "dir/昞.txt");
    EXPECT_EQ(NarrowFromPath(PathFromNarrow("dir\\\x95\x5C.txt")), "dir/\x95\x5C.txt");
}

} // namespace
