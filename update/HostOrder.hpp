#pragma once
// HostOrder: the order in which a group's download hosts are tried during one run. Hosts that
// never failed come first, in the manifest's order; a host that failed goes behind them, and
// behind every host that failed before it, for the rest of the run. Safe to use from several
// transfers at once.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class HostOrder {
public:
    // The hosts of a group in the order to try them now.
    std::vector<std::string> arrange(const std::vector<std::string>& hosts) const;
    void demote(const std::string& host);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::uint64_t> m_failedAt; // host -> number of its latest failure
    std::uint64_t m_failures = 0;
};
