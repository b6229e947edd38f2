/*
 * Keeps one entry per address key under a mutex: admit() counts each key it lets through against
 * the entry, and settle() takes a right key off the count or, once the count has reached
 * kWrongKeyLimit, blocks the address for a window.
 */
#include "tools/version-server/KeyLimit.hpp"

std::string KeyLimit::KeyOf(const boost::asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        const auto v4 =
            boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_bytes();
        return std::string(reinterpret_cast<const char*>(v4.data()), v4.size());
    }
    if (address.is_v6()) {
        const auto v6 = address.to_v6().to_bytes();
        // The first 8 bytes are the /64; the leading "6" makes the key nine bytes long, so it
        // never equals a four-byte IPv4 key.
        return "6" + std::string(reinterpret_cast<const char*>(v6.data()), 8);
    }
    const auto v4 = address.to_v4().to_bytes();
    return std::string(reinterpret_cast<const char*>(v4.data()), v4.size());
}

bool KeyLimit::makeRoom(Clock::time_point now)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // Only entries past both their block and their window are dropped; an address that is
        // blocked or still counting keeps its place.
        if (it->second.blockedUntil <= now && now - it->second.windowStart >= m_window) {
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    return m_entries.size() < m_capacity;
}

bool KeyLimit::admit(const boost::asio::ip::address& address, Clock::time_point now)
{
    const std::string key = KeyOf(address);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_entries.find(key);
    if (found == m_entries.end()) {
        if (m_entries.size() >= m_capacity && !makeRoom(now)) {
            return false;
        }
        // A default time_point lies at the clock's epoch, never after now, so a new entry starts
        // unblocked with a fresh window.
        found = m_entries.emplace(key, Entry{now, Clock::time_point(), 0}).first;
    }
    Entry& entry = found->second;
    if (entry.blockedUntil > now) {
        return false;
    }
    if (now - entry.windowStart >= m_window) {
        entry.windowStart = now;
        entry.counted = 0;
    }
    if (entry.counted >= kWrongKeyLimit) {
        return false; // the last keys of the window are still being compared
    }
    ++entry.counted;
    return true;
}

void KeyLimit::settle(const boost::asio::ip::address& address, bool right, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_entries.find(KeyOf(address));
    if (found == m_entries.end()) {
        return;
    }
    Entry& entry = found->second;
    if (right) {
        if (entry.counted > 0) {
            --entry.counted;
        }
        return;
    }
    if (entry.counted >= kWrongKeyLimit) {
        entry.blockedUntil = now + m_window;
        entry.windowStart = now; // the count starts again once the block has passed
        entry.counted = 0;
    }
}
