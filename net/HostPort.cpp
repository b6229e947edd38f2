#include "net/HostPort.hpp"

#include "support/Text.hpp"

HostPort SplitHostPort(const std::string& host, const std::string& defaultPort)
{
    if (!host.empty() && host.front() == '[') {
        const std::string::size_type close = host.find(']');
        if (close != std::string::npos) {
            HostPort result{host.substr(1, close - 1), defaultPort};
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
