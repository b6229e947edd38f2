#pragma once
// Host names as manifests and "test.cfg" write them: "name", "name:port", "[v6addr]:port".
// Without a port the service's own default is used, exactly as before ports were allowed.

#include <string>
#include <string_view>

struct HostPort {
    std::string name; // what name resolution gets (brackets of an IPv6 literal removed)
    std::string port; // as text, never parsed into a number here
};

// Whether text is an IPv6 address in the text forms of RFC 4291 (hex groups, one "::", a dotted
// IPv4 tail), without brackets, zone or prefix length: the forms glibc's inet_pton takes, decided
// here alike on every platform so that a host refused on one is refused on all.
bool IsIpv6Literal(std::string_view text);

HostPort SplitHostPort(const std::string& host, const std::string& defaultPort);

// The line a failed connection adds after its own, so that an operator sees where the launcher
// tried to go: "主机: NAME 端口: PORT", GBK, the name made printable.
std::string HostPortDetail(const HostPort& target);
