/*
 * Checks and builds the three texts of the version service's extension: the offer, the hello and
 * the answer to the hello. Each parser first bounds its text by kExtensionTextLimit and cuts it
 * with SplitWords, so no word is empty and no double space passes. ParseDecimal reads every number
 * here and in the release signature's sequences. ParseOffer, ParseHello and ParseHelloAnswer write
 * their output only once the whole text is accepted.
 */
#include "support/ServiceExtension.hpp"

#include <algorithm>
#include <vector>

namespace {

const std::string kHelloVersion = "1";
const std::string kFieldId = "id=";
const std::string kFieldChannel = "channel=";
const std::string kFieldKey = "key=";
const std::string kFieldSequence = "sequence=";
const std::string kFieldRelease = "release=";

bool IsLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool IsCapabilityChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Printable ASCII without the space, which separates fields.
bool IsFieldChar(char c)
{
    return c > 0x20 && c < 0x7F;
}

// The text cut at single spaces; false when it is empty, or has a leading, trailing or double
// space.
bool SplitWords(std::string_view text, std::vector<std::string_view>& words)
{
    words.clear();
    while (true) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        // An empty word means the text was empty or had a leading, trailing or double space.
        // Example: "a  b" yields "a", then an empty word, and fails.
        if (word.empty()) {
            return false;
        }
        words.push_back(word);
        if (space == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(space + 1);
    }
}

bool StartsWith(std::string_view text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

bool ParseDecimal(std::string_view text, std::uint64_t& value)
{
    // 18446744073709551615 has 20 digits, so a longer text cannot fit. "0" alone passes, "07" does
    // not.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    std::uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Checks, before multiplying, that result * 10 + digit stays within 64 bits. With result
        // 1844674407370955161, digit 5 gives exactly UINT64_MAX. Digit 6 is refused, since the
        // result exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160.
        if (result > (UINT64_MAX - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

bool IsChannelName(std::string_view text)
{
    return !text.empty() && text.size() <= kChannelNameLimit &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
           });
}

bool IsInstallationId(std::string_view text)
{
    return text.size() == kInstallationIdDigits && std::all_of(text.begin(), text.end(), IsLowerHex);
}

bool IsChannelKey(std::string_view text)
{
    return !text.empty() && text.size() <= kChannelKeyLimit &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

std::string ComposeOffer(const std::set<std::string>& capabilities)
{
    // A std::set yields its words sorted and without repeats, so {"hello"} gives "verudizi-ext 1
    // hello"; the capability words are not checked here.
    std::string text = kOfferPrefix + " " + std::to_string(kExtensionVersion);
    for (const std::string& capability : capabilities) {
        text += " " + capability;
    }
    return text;
}

bool ParseOffer(std::string_view info, ServiceOffer& offer)
{
    std::vector<std::string_view> words;
    if (info.size() > kExtensionTextLimit || !SplitWords(info, words) || words.size() < 2 ||
        words[0] != kOfferPrefix) {
        return false;
    }
    std::uint64_t version = 0;
    // Version 0 and versions above 0xFFFF are refused; an offer with no capability words is still
    // an offer.
    if (!ParseDecimal(words[1], version) || version == 0 || version > 0xFFFF) {
        return false;
    }
    ServiceOffer read;
    read.version = static_cast<unsigned>(version);
    for (std::size_t i = 2; i < words.size(); ++i) {
        if (!std::all_of(words[i].begin(), words[i].end(), IsCapabilityChar)) {
            return false;
        }
        // A repeated capability collapses into one set entry.
        read.capabilities.emplace(words[i]);
    }
    offer = std::move(read);
    return true;
}

bool ComposeHello(const ServiceHello& hello, std::string& text)
{
    // A hello may carry a held sequence or a held release but never both; a channel is always
    // required.
    if ((!hello.id.empty() && !IsInstallationId(hello.id)) || !IsChannelName(hello.channel) ||
        (!hello.key.empty() && !IsChannelKey(hello.key)) || (hello.sequence && hello.release)) {
        return false;
    }
    // Example: channel "live" and sequence 5 give "/verudizi-hello:1 channel=live sequence=5"; the
    // fields always come in this order.
    text = kHelloName + ":" + kHelloVersion;
    if (!hello.id.empty()) {
        text += " " + kFieldId + hello.id;
    }
    text += " " + kFieldChannel + hello.channel;
    if (!hello.key.empty()) {
        text += " " + kFieldKey + hello.key;
    }
    if (hello.sequence) {
        text += " " + kFieldSequence + std::to_string(*hello.sequence);
    }
    if (hello.release) {
        text += " " + kFieldRelease + std::to_string(*hello.release);
    }
    // text is already written when this length check fails, so it must not be used after false.
    return text.size() <= kExtensionTextLimit;
}

HelloParse ParseHello(std::string_view name, std::string_view fields, ServiceHello& hello)
{
    if (name != kHelloName) {
        return HelloParse::NotHello;
    }
    // The whole request text, name and separator included, is what the bound is on.
    std::vector<std::string_view> words;
    if (name.size() + 1 + fields.size() > kExtensionTextLimit || !SplitWords(fields, words) ||
        words[0] != kHelloVersion) {
        return HelloParse::Malformed;
    }
    ServiceHello read;
    bool sawChannel = false;
    bool sawId = false;
    bool sawKey = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        // A channel may hold any byte but the space: it is judged by the caller, who serves one
        // that breaks the rule live. Every other field is printable ASCII.
        const auto value = [&](const std::string& field) { return word.substr(field.size()); };
        // An empty "channel=" is accepted here and kept as an empty channel.
        if (StartsWith(word, kFieldChannel)) {
            if (sawChannel) {
                return HelloParse::Malformed;
            }
            sawChannel = true;
            read.channel = std::string(value(kFieldChannel));
            continue;
        }
        // Unknown fields must pass this printable check too, so a later field with a control byte
        // makes the hello Malformed.
        if (!std::all_of(word.begin(), word.end(), IsFieldChar)) {
            return HelloParse::Malformed;
        }
        std::uint64_t number = 0;
        if (StartsWith(word, kFieldId)) {
            if (sawId) {
                return HelloParse::Malformed;
            }
            sawId = true;
            // An id out of form is dropped but still counts as seen, so a second id= after it is
            // Malformed.
            if (IsInstallationId(value(kFieldId))) {
                read.id = std::string(value(kFieldId));
            }
        } else if (StartsWith(word, kFieldKey)) {
            if (sawKey) {
                return HelloParse::Malformed;
            }
            sawKey = true;
            if (IsChannelKey(value(kFieldKey))) {
                read.key = std::string(value(kFieldKey));
            }
        } else if (StartsWith(word, kFieldSequence) || StartsWith(word, kFieldRelease)) {
            const bool sequence = StartsWith(word, kFieldSequence);
            // sequence= and release= together, or either one twice, make the hello Malformed.
            if (read.sequence || read.release ||
                !ParseDecimal(value(sequence ? kFieldSequence : kFieldRelease), number)) {
                return HelloParse::Malformed;
            }
            (sequence ? read.sequence : read.release) = number;
        }
        // Fields of later versions are passed over: a newer launcher still gets its channel.
    }
    if (!sawChannel) {
        return HelloParse::Malformed;
    }
    hello = std::move(read);
    return HelloParse::Complete;
}

std::string ComposeHelloAnswer(const HelloAnswer& answer)
{
    // No check here: the channel goes out as the caller gives it.
    return kFieldChannel + answer.channel + " " + kFieldRelease + std::to_string(answer.release);
}

bool ParseHelloAnswer(std::string_view info, HelloAnswer& answer)
{
    std::vector<std::string_view> words;
    // Exactly two words in this order. The channel must pass the name rule, so "channel=live
    // release=0" passes.
    if (info.size() > kExtensionTextLimit || !SplitWords(info, words) || words.size() != 2 ||
        !StartsWith(words[0], kFieldChannel) || !StartsWith(words[1], kFieldRelease)) {
        return false;
    }
    const std::string_view channel = words[0].substr(kFieldChannel.size());
    std::uint64_t release = 0;
    if (!IsChannelName(channel) || !ParseDecimal(words[1].substr(kFieldRelease.size()), release)) {
        return false;
    }
    answer.channel = std::string(channel);
    answer.release = release;
    return true;
}
