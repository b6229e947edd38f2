/*
 * Parses, without keeping any state, the two things that can stand at the front of a connection's
 * bytes: a launcher request and a PROXY protocol version 1 line. Each function takes everything
 * buffered so far and first resets its output. It reports Incomplete until enough bytes are there,
 * so the caller calls it again on a longer buffer. On success, size gives how many bytes the
 * parsed item takes, to be dropped before the next parse.
 */
#include "tools/version-server/RequestParser.hpp"

#include "support/Defaults.hpp"

#include <algorithm>
#include <vector>

namespace {

const std::string_view kProxySignature = "PROXY ";
const std::string_view kLineEnd = "\r\n";

// Leading zeros and more than five digits are rejected before any arithmetic, so value cannot
// overflow. "080" and "65536" fail; "0" and "65535" pass.
bool ParsePort(std::string_view text, unsigned short& port)
{
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    unsigned long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) {
        return false;
    }
    port = static_cast<unsigned short>(value);
    return true;
}

// Only the plain dotted or colon forms: no scope, no other spelling inet_pton would not take.
bool ParseAddress(std::string_view text, bool v6, boost::asio::ip::address& address)
{
    // 45 characters is the longest textual IPv6 form. The character filter keeps out scope
    // suffixes, signs and spaces before asio sees the text.
    if (text.empty() || text.size() > 45 ||
        text.find_first_not_of(v6 ? "0123456789abcdefABCDEF:." : "0123456789.") != std::string_view::npos) {
        return false;
    }
    boost::system::error_code ec;
    if (v6) {
        address = boost::asio::ip::make_address_v6(std::string(text), ec);
    } else {
        address = boost::asio::ip::make_address_v4(std::string(text), ec);
    }
    return !ec;
}

} // namespace

RequestParse ParseRequest(std::string_view buffered, ParsedRequest& request)
{
    request = ParsedRequest();
    // Incomplete with size 5 asks for the whole head before anything is judged.
    if (buffered.size() < kRequestHeadSize) {
        request.size = kRequestHeadSize;
        return RequestParse::Incomplete;
    }
    const auto byte = [&buffered](std::size_t index) { return static_cast<unsigned char>(buffered[index]); };
    request.command = byte(0);
    if (request.command != kRequestCommand) {
        return RequestParse::UnknownCommand;
    }
    // Big-endian: bytes 00 00 00 0C give 12, so the whole request takes 17 bytes.
    request.textLength = (std::uint32_t(byte(1)) << 24) | (std::uint32_t(byte(2)) << 16) |
                         (std::uint32_t(byte(3)) << 8) | std::uint32_t(byte(4));
    if (request.textLength > kRequestTextLimit) {
        return RequestParse::TooLong;
    }
    request.size = kRequestHeadSize + request.textLength;
    if (buffered.size() < request.size) {
        return RequestParse::Incomplete;
    }
    const std::string_view text = buffered.substr(kRequestHeadSize, request.textLength);
    // The last separator splits the text, so a separator inside the name stays in the name:
    // "a:b:ff" gives name "a:b" and digest "ff".
    const std::string_view::size_type separator = text.rfind(kServiceFieldSeparator);
    request.name = std::string(text.substr(0, separator));
    if (separator != std::string_view::npos) {
        request.digest = std::string(text.substr(separator + kServiceFieldSeparator.size()));
    }
    return RequestParse::Complete;
}

ProxyParse ParseProxyHeader(std::string_view buffered, ProxyHeader& header)
{
    header = ProxyHeader();
    // Only as many signature bytes as are buffered are compared, so "PRO" can still become a
    // header. A wrong first byte is Malformed at once.
    const std::size_t signature = std::min(buffered.size(), kProxySignature.size());
    if (buffered.substr(0, signature) != kProxySignature.substr(0, signature)) {
        return ProxyParse::Malformed;
    }
    // Only the first 107 bytes are searched. A full window without CRLF is Malformed rather than
    // waiting forever.
    const std::string_view window = buffered.substr(0, kProxyHeaderLimit);
    const std::string_view::size_type end = window.find(kLineEnd);
    if (end == std::string_view::npos) {
        // A lone CR may still be followed by its LF; anything else without one is out of form.
        return window.size() < kProxyHeaderLimit ? ProxyParse::Incomplete : ProxyParse::Malformed;
    }
    // size is set before the UNKNOWN test, so an UNKNOWN line is still taken off the stream.
    header.size = end + kLineEnd.size();
    const std::string_view line = buffered.substr(kProxySignature.size(), end - kProxySignature.size());
    if (line.rfind("UNKNOWN", 0) == 0) {
        return ProxyParse::Complete; // the balancer does not know the source: keep its own
    }
    std::vector<std::string_view> fields;
    std::string_view::size_type start = 0;
    for (;;) {
        // Fields are split on single spaces, so a doubled space yields an empty field that fails
        // its parse. The loop stops after a sixth field, so any extra field makes the count wrong.
        const std::string_view::size_type space = line.find(' ', start);
        fields.push_back(line.substr(start, space == std::string_view::npos ? space : space - start));
        if (space == std::string_view::npos || fields.size() > 5) {
            break;
        }
        start = space + 1;
    }
    unsigned short destinationPort = 0;
    boost::asio::ip::address destination;
    if (fields.size() != 5 || (fields[0] != "TCP4" && fields[0] != "TCP6")) {
        return ProxyParse::Malformed;
    }
    const bool v6 = fields[0] == "TCP6";
    if (!ParseAddress(fields[1], v6, header.source) || !ParseAddress(fields[2], v6, destination) ||
        !ParsePort(fields[3], header.sourcePort) || !ParsePort(fields[4], destinationPort)) {
        return ProxyParse::Malformed;
    }
    header.known = true;
    return ProxyParse::Complete;
}
