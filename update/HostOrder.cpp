/*
 * Hosts are ranked by the number of their latest failure, zero for none, so the stable sort keeps
 * the given order among hosts that never failed.
 */
#include "update/HostOrder.hpp"

#include <algorithm>

std::vector<std::string> HostOrder::arrange(const std::vector<std::string>& hosts) const
{
    std::vector<std::string> ordered = hosts;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto rank = [this](const std::string& host) {
        const auto found = m_failedAt.find(host);
        return found == m_failedAt.end() ? std::uint64_t{0} : found->second;
    };
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    return ordered;
}

void HostOrder::demote(const std::string& host)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A host that fails again takes a new, highest number and moves behind every other host.
    m_failedAt[host] = ++m_failures;
}
