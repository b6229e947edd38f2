/*
 * Splits the host strings of manifests into a name for resolution and a port, decides IPv6
 * literals by one parser on every platform, and builds the host and port line logged after a
 * failed connection. IsIpv6Literal counts the bytes each hex group (2) and a dotted IPv4 tail (4)
 * fill, and holds that count against the 16 of an address. SplitHostPort decides from brackets and
 * the number of colons whether a colon ends the name.
 */
#include "net/HostPort.hpp"

#include "support/Text.hpp"

namespace {

// Returns -1 for any character that is not a hexadecimal digit, so callers test for a value of at
// least 0.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Four decimal numbers 0-255 joined by dots, none with a leading zero.
bool IsDottedQuad(std::string_view text)
{
    int octets = 0;
    int value = 0;
    bool sawDigit = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            // A digit after an octet that began with zero is refused: "01" fails, while "0" alone
            // passes.
            if (sawDigit && value == 0) {
                return false;
            }
            value = value * 10 + (c - '0');
            if (value > 255) {
                return false;
            }
            if (!sawDigit) {
                if (++octets > 4) {
                    return false;
                }
                sawDigit = true;
            }
        } else if (c == '.' && sawDigit) {
            // A dot after the fourth octet is refused, so "1.2.3.4." fails.
            if (octets == 4) {
                return false;
            }
            value = 0;
            sawDigit = false;
        } else {
            return false;
        }
    }
    return octets == 4 && sawDigit;
}

} // namespace

bool IsIpv6Literal(std::string_view text)
{
    constexpr std::size_t kBytes = 16;
    if (text.empty()) {
        return false;
    }
    std::size_t at = 0;
    // A leading colon only as the start of "::".
    if (text[0] == ':') {
        if (text.size() < 2 || text[1] != ':') {
            return false;
        }
        // The second colon is then read in the loop as an empty group and records the gap: "::1"
        // fills 2 bytes with a gap and passes.
        at = 1;
    }
    std::size_t filled = 0; // bytes of the address given so far
    bool sawGap = false;
    std::size_t token = at;
    std::size_t digits = 0;
    while (at < text.size()) {
        const char c = text[at++];
        if (HexValue(c) >= 0) {
            if (++digits > 4) {
                return false;
            }
            continue;
        }
        if (c == ':') {
            // Marks where the next group starts, so that a dot can hand that whole group to
            // IsDottedQuad.
            token = at;
            if (digits == 0) {
                if (sawGap) {
                    return false;
                }
                sawGap = true;
                continue;
            }
            // A lone trailing colon is refused; a trailing "::" passes, because its second colon
            // takes the gap branch above.
            if (at == text.size() || filled + 2 > kBytes) {
                return false;
            }
            filled += 2;
            digits = 0;
            continue;
        }
        if (c == '.' && filled + 4 <= kBytes && IsDottedQuad(text.substr(token))) {
            filled += 4;
            digits = 0;
            at = text.size();
            break;
        }
        return false;
    }
    if (digits > 0) {
        if (filled + 2 > kBytes) {
            return false;
        }
        filled += 2;
    }
    // "::" stands for one zero group at least.
    return sawGap ? filled < kBytes : filled == kBytes;
}

HostPort SplitHostPort(const std::string& host, const std::string& defaultPort)
{
    if (!host.empty() && host.front() == '[') {
        const std::string::size_type close = host.find(']');
        if (close != std::string::npos) {
            HostPort result{host.substr(1, close - 1), defaultPort};
            // "[::1]:8080" gives "::1" and "8080"; "[::1]" and "[::1]:" keep the default port.
            // Without a closing bracket the text falls through to the colon rules below.
            if (close + 1 < host.size() && host[close + 1] == ':' && close + 2 < host.size()) {
                result.port = host.substr(close + 2);
            }
            return result;
        }
    }
    const std::string::size_type colon = host.find(':');
    // More than one colon is a bare IPv6 literal, which cannot carry a port without brackets.
    if (colon == std::string::npos || host.find(':', colon + 1) != std::string::npos ||
        colon + 1 == host.size()) {
        // "name:" drops its colon and takes the default port; "a:b:c" is kept whole.
        return {colon + 1 == host.size() ? host.substr(0, colon) : host, defaultPort};
    }
    return {host.substr(0, colon), host.substr(colon + 1)};
}

std::string HostPortDetail(const HostPort& target)
{
    static const GbkText kHost{"主机: "};
    static const GbkText kPort{" 端口: "};
    return kHost.str() + PrintableNarrow(target.name) + kPort.str() + PrintableNarrow(target.port);
}
