#pragma once
// The version service's extension: how a server offers it, the hello a launcher then sends, and
// the server's answer to that hello. Pure text functions, shared by the launcher's client, the
// version server and their fuzz harnesses, so both ends read every byte by the same rules.
//
// Nothing here changes a byte of the plain exchange. A server offers the extension in the
// information text of its answer to a connection's first request:
//
//   verudizi-ext 1 hello                 (the version, then the capabilities, one space apart)
//
// A launcher that was offered it sends, before "files.cfg" on later connections, a request whose
// name no release can hold (absolute, so every server refuses it as a file and keeps the
// connection) and whose digest part carries the hello's fields:
//
//   /verudizi-hello:1 id=<32 hex> channel=<name> key=<key> sequence=<n>     (or release=<n>)
//
// id, key and the held release are left out when the launcher has none. The server answers with
// status 0x0A, no content, and the information text
//
//   channel=<name> release=<n>
//
// naming what it serves this connection from then on. Every text is at most
// kExtensionTextLimit bytes of printable ASCII.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

inline constexpr unsigned kExtensionVersion = 1;
inline constexpr std::size_t kExtensionTextLimit = 256;
inline const std::string kOfferPrefix = "verudizi-ext";
inline const std::string kHelloCapability = "hello";
// The hello's name: absolute, so neither a launcher nor a server takes it for a file.
inline const std::string kHelloName = "/verudizi-hello";

inline const std::string kLiveChannel = "live";
// What a server counts a hello under when its channel is unknown or breaks the name rule.
inline const std::string kOtherChannel = "other";

// A channel's name: 1 to 32 of a-z, 0-9, "-", "_". Only such a name ever becomes part of a path
// on the server or a line of a signed release.
inline constexpr std::size_t kChannelNameLimit = 32;
bool IsChannelName(std::string_view text);

// An installation id as the launcher keeps and sends it: 32 lowercase hex digits (128 bits).
inline constexpr std::size_t kInstallationIdDigits = 32;
bool IsInstallationId(std::string_view text);

// A channel key as settings hold it and the hello carries it: 1 to 64 of A-Z, a-z, 0-9, "-", "_".
// release-tool makes them as 32 lowercase hex digits (128 random bits).
inline constexpr std::size_t kChannelKeyLimit = 64;
bool IsChannelKey(std::string_view text);

struct ServiceOffer {
    unsigned version = 0;
    std::set<std::string> capabilities;
    bool has(const std::string& capability) const { return capabilities.count(capability) != 0; }
};

// The offer text for this build's version and the given capabilities, space-separated.
std::string ComposeOffer(const std::set<std::string>& capabilities);
// Whether an information text is an offer: "verudizi-ext", a version of 1 or more, capability
// words of a-z, 0-9 and "-", all one space apart, at most kExtensionTextLimit bytes. Any other
// text (today's servers send none, others may send anything) is not an offer.
bool ParseOffer(std::string_view info, ServiceOffer& offer);

struct ServiceHello {
    std::string id;      // empty: the launcher has none to send
    std::string channel; // never empty when composed; may break the name rule when parsed
    std::string key;     // empty: none
    // The release the launcher holds: its accepted sequence when releases are signed, otherwise
    // the release number a server named last. At most one of the two.
    std::optional<std::uint64_t> sequence;
    std::optional<std::uint64_t> release;
};

// The request text "/verudizi-hello:1 id=... channel=...". False when a field breaks its rule
// (the launcher never sends such a hello) or the text would exceed kExtensionTextLimit.
bool ComposeHello(const ServiceHello& hello, std::string& text);

enum class HelloParse {
    NotHello,  // the name is not kHelloName: an ordinary request
    Malformed, // the hello's name, but its fields are out of form or it is too long
    Complete,
};
// Reads a request's name and digest text (as the server's request reader splits them). On
// Complete, the fields are as sent, except that an id out of form is dropped (the hello is then
// counted without one) and a channel that breaks the name rule is kept as sent, for the caller
// to serve live and count as other. A key out of form is dropped: it cannot match any.
HelloParse ParseHello(std::string_view name, std::string_view fields, ServiceHello& hello);

struct HelloAnswer {
    std::string channel;
    std::uint64_t release = 0;
};
std::string ComposeHelloAnswer(const HelloAnswer& answer);
// False for anything but "channel=<name> release=<n>" within kExtensionTextLimit.
bool ParseHelloAnswer(std::string_view info, HelloAnswer& answer);

// Decimal digits without sign or leading zero, within 64 bits.
bool ParseDecimal(std::string_view text, std::uint64_t& value);
