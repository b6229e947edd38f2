// The version service's extension texts: the offer, the hello and its answer, read by the same
// rules at both ends, and every hostile form a peer could send.

#include "support/ServiceExtension.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Thirty-two lowercase hex digits; the cases below build the 31-digit form with substr(1) and the
// 33-digit form by appending "0", so the id's exact length is tested from both sides.
const std::string kId = "0123456789abcdef0123456789abcdef";

// Each text is checked against all three predicates. As the table shows, channel names and ids
// refuse upper case, while keys accept it up to 64 characters. All three refuse the empty text,
// path separators, an embedded NUL and non-ASCII bytes.
TEST(ServiceExtension, NamesIdsAndKeysFollowTheirRules)
{
    // The expected results of IsChannelName, IsInstallationId and IsChannelKey, in that order.
    const struct {
        std::string text;
        bool channel;
        bool id;
        bool key;
    } cases[] = {
        {"live", true, false, true},
        {"beta-2_x", true, false, true},
        {std::string(32, 'a'), true, true, true},
        {std::string(33, 'a'), false, false, true},
        {"", false, false, false},
        {"Beta", false, false, true},
        {"../version", false, false, false},
        {std::string("be\0ta", 5), false, false, false},
        {"b\xc3\xa9ta", false, false, false},
        {"0123456789ABCDEF0123456789abcdef", false, false, true},
        {kId.substr(1), true, false, true},
        {kId + "0", false, false, true},
        {std::string(64, 'K'), false, false, true},
        {std::string(65, 'k'), false, false, false},
        {"key:with:colons", false, false, false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(IsChannelName(test.text), test.channel) << test.text;
        EXPECT_EQ(IsInstallationId(test.text), test.id) << test.text;
        EXPECT_EQ(IsChannelKey(test.text), test.key) << test.text;
    }
}

// An offer is the word verudizi-ext, a version number and capability names, each separated by
// exactly one space.
TEST(ServiceExtension, AnOfferIsRecognisedOnlyInItsOwnForm)
{
    const std::string offer = ComposeOffer({kHelloCapability});
    EXPECT_EQ(offer, "verudizi-ext 1 hello");
    ServiceOffer read;
    ASSERT_TRUE(ParseOffer(offer, read));
    EXPECT_EQ(read.version, 1u);
    EXPECT_TRUE(read.has(kHelloCapability));
    // The version is read from the text rather than required to be 1, and a capability the
    // launcher does not name itself is still recorded.
    ASSERT_TRUE(ParseOffer("verudizi-ext 2 hello report", read));
    EXPECT_EQ(read.version, 2u);
    EXPECT_TRUE(read.has("report"));

    // Whatever else a server puts in the information text is not an offer.
    for (const std::string& text :
         {std::string(), std::string("hello"), std::string("verudizi-ext"),
          std::string("verudizi-ext 0 hello"), std::string("verudizi-ext 01 hello"),
          std::string("verudizi-ext 1  hello"), std::string("verudizi-ext 1 hello "),
          std::string("verudizi-ext 1 Hello"), std::string("verudizi-ext 1 hel\0lo", 21),
          std::string("verudizi-ext 1 ") + std::string(250, 'a'), std::string("VERUDIZI-EXT 1 hello")}) {
        // The NUL case is given an explicit length of 21 so the byte stays inside the string.
        // Without the length, the text would end at "hel" and test something else.
        EXPECT_FALSE(ParseOffer(text, read)) << text;
    }
}

// A composed hello is the request name, a colon, then "1" and the fields in a fixed order. Absent
// fields are left out, not written empty.
TEST(ServiceExtension, AHelloReadsBackAsItWasComposed)
{
    ServiceHello hello;
    hello.id = kId;
    hello.channel = "beta";
    hello.key = "5f2b0c1d9e8a7b6c5d4e3f2a1b0c9d8e";
    hello.sequence = 1765580000;
    std::string text;
    ASSERT_TRUE(ComposeHello(hello, text));
    EXPECT_EQ(text, "/verudizi-hello:1 id=" + kId +
                        " channel=beta key=5f2b0c1d9e8a7b6c5d4e3f2a1b0c9d8e sequence=1765580000");
    // ParseHello takes the request name and its fields separately, so the text is split at its
    // last colon: "/verudizi-hello" and "1 id=...".
    const std::size_t colon = text.rfind(':');
    ServiceHello read;
    ASSERT_EQ(ParseHello(text.substr(0, colon), text.substr(colon + 1), read), HelloParse::Complete);
    EXPECT_EQ(read.id, hello.id);
    EXPECT_EQ(read.channel, hello.channel);
    EXPECT_EQ(read.key, hello.key);
    EXPECT_EQ(read.sequence, hello.sequence);
    // A hello that carried a sequence reads back with no release.
    EXPECT_FALSE(read.release);

    // Without an id or a key, holding a release number instead.
    ServiceHello bare;
    bare.channel = "live";
    bare.release = 7;
    ASSERT_TRUE(ComposeHello(bare, text));
    // The release takes the place the sequence held, after the channel.
    EXPECT_EQ(text, "/verudizi-hello:1 channel=live release=7");

    // The launcher never composes a hello it would not accept from itself.
    for (const auto& change :
         {+[](ServiceHello& h) { h.channel = "Beta"; }, +[](ServiceHello& h) { h.id = "x"; },
          +[](ServiceHello& h) { h.key = "a b"; }, +[](ServiceHello& h) { h.release = 1; }}) {
        // The unary plus turns each captureless lambda into a plain function pointer, so the
        // braced list has a single element type. Each change breaks one rule, including a release
        // set alongside a sequence.
        ServiceHello broken = hello;
        change(broken);
        EXPECT_FALSE(ComposeHello(broken, text));
    }
}

// Wrong values in known fields do not fail the hello. An id or key out of rule reads back empty,
// while the channel is kept exactly as sent, even "../version". Only structure makes a hello
// Malformed: a missing or repeated field, a sequence together with a release, another version, a
// double space, a control byte or too much text.
TEST(ServiceExtension, HostileHellosAreMalformedOrKeepOnlyWhatFollowsTheRules)
{
    const struct {
        const char* what;
        std::string name;
        std::string fields;
        HelloParse result;
        // The three strings are compared only when the result is Complete.
        std::string channel; // as read, on Complete
        std::string id;
        std::string key;
    } cases[] = {
        {"a file request", "files.cfg", "unavailable", HelloParse::NotHello, "", "", ""},
        {"a channel path", kHelloName, "1 channel=../version", HelloParse::Complete, "../version", "", ""},
        {"a capital", kHelloName, "1 channel=Beta", HelloParse::Complete, "Beta", "", ""},
        {"a NUL", kHelloName, std::string("1 channel=be\0ta", 15), HelloParse::Complete,
         std::string("be\0ta", 5), "", ""},
        {"a non-ASCII byte", kHelloName, "1 channel=b\xe9ta", HelloParse::Complete, "b\xe9ta", "", ""},
        {"31 digits", kHelloName, "1 id=" + kId.substr(1) + " channel=beta", HelloParse::Complete, "beta", "",
         ""},
        {"33 digits", kHelloName, "1 id=" + kId + "0 channel=beta", HelloParse::Complete, "beta", "", ""},
        {"upper case", kHelloName, "1 id=0123456789ABCDEF0123456789ABCDEF channel=beta", HelloParse::Complete,
         "beta", "", ""},
        {"a key out of rule", kHelloName, "1 channel=beta key=a/b", HelloParse::Complete, "beta", "", ""},
        {"an unknown field", kHelloName, "1 channel=beta later=1", HelloParse::Complete, "beta", "", ""},
        {"no channel", kHelloName, "1 id=" + kId, HelloParse::Malformed, "", "", ""},
        {"two channels", kHelloName, "1 channel=beta channel=live", HelloParse::Malformed, "", "", ""},
        {"two keys", kHelloName, "1 channel=beta key=a key=b", HelloParse::Malformed, "", "", ""},
        {"both releases", kHelloName, "1 channel=beta sequence=1 release=2", HelloParse::Malformed, "", "",
         ""},
        {"a release out of form", kHelloName, "1 channel=beta release=-1", HelloParse::Malformed, "", "", ""},
        {"another version", kHelloName, "2 channel=beta", HelloParse::Malformed, "", "", ""},
        {"a double space", kHelloName, "1  channel=beta", HelloParse::Malformed, "", "", ""},
        {"a control byte in a field", kHelloName, "1 channel=beta key=\x01", HelloParse::Malformed, "", "",
         ""},
        {"longer than the bound", kHelloName, "1 channel=beta " + std::string(241, 'x'),
         HelloParse::Malformed, "", "", ""},
        {"64 KiB", kHelloName, "1 channel=" + std::string(65536, 'a'), HelloParse::Malformed, "", "", ""},
    };
    // ASSERT_EQ ends the test at the first wrong result.
    for (const auto& test : cases) {
        ServiceHello read;
        ASSERT_EQ(ParseHello(test.name, test.fields, read), test.result) << test.what;
        if (test.result == HelloParse::Complete) {
            EXPECT_EQ(read.channel, test.channel) << test.what;
            EXPECT_EQ(read.id, test.id) << test.what;
            EXPECT_EQ(read.key, test.key) << test.what;
        }
    }
    // The bound holds the whole request text: exactly at it is still a hello.
    const std::string head = "1 channel=beta ";
    // The fields are sized so the name, its one-byte colon and the fields add up to exactly
    // kExtensionTextLimit. The fields come to kExtensionTextLimit - kHelloName.size() - 1 bytes
    // once the head is added back.
    const std::string fields =
        head + std::string(kExtensionTextLimit - kHelloName.size() - 1 - head.size(), 'x');
    ServiceHello read;
    EXPECT_EQ(ParseHello(kHelloName, fields, read), HelloParse::Complete);
}

// An answer is exactly "channel=<name> release=<number>", in that order. Unlike a hello, a channel
// that breaks the name rule makes the whole answer fail.
TEST(ServiceExtension, TheHellosAnswerNamesAChannelAndARelease)
{
    const std::string text = ComposeHelloAnswer({"beta", 12});
    EXPECT_EQ(text, "channel=beta release=12");
    HelloAnswer read;
    ASSERT_TRUE(ParseHelloAnswer(text, read));
    EXPECT_EQ(read.channel, "beta");
    EXPECT_EQ(read.release, 12u);
    for (const std::string& broken :
         {"channel=beta", "channel=Beta release=1", "release=1 channel=beta", "channel=beta release=1 more=2",
          "channel=beta release=01", "channel=../x release=1", ""}) {
        // Also refused: a missing release, the fields reversed, an extra field, a leading zero and
        // the empty text.
        EXPECT_FALSE(ParseHelloAnswer(broken, read)) << broken;
    }
}

} // namespace
