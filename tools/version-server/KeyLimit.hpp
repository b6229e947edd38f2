#pragma once
// How many channel keys the server takes from one address: after kWrongKeyLimit wrong keys
// within a window (a minute), it takes none from that address for the next window, so that a key
// cannot be guessed by asking. Every key that is taken counts against the address until it
// turns out right, so connections that send their keys at the same moment cannot pass the limit
// together.
//
// An IPv6 address counts by its /64, which one subscriber holds whole; an IPv4 address in IPv6
// form as the IPv4 address. The table is bounded: when it is full of addresses that are still
// counted, a new address has no key taken until room is made.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

inline constexpr unsigned kWrongKeyLimit = 10;

class KeyLimit {
public:
    using Clock = std::chrono::steady_clock;

    // window: a minute, in service; shorter only for the tests of the limit itself.
    explicit KeyLimit(std::chrono::milliseconds window, std::size_t capacity = 65536)
        : m_window(window), m_capacity(capacity)
    {
    }
    KeyLimit(const KeyLimit&) = delete;
    KeyLimit& operator=(const KeyLimit&) = delete;

    // Whether a key from this address may be compared now. A true answer must be followed by
    // settle() with the comparison's outcome.
    bool admit(const boost::asio::ip::address& address, Clock::time_point now);
    void settle(const boost::asio::ip::address& address, bool right, Clock::time_point now);

private:
    struct Entry {
        Clock::time_point windowStart;
        Clock::time_point blockedUntil;
        unsigned counted = 0; // keys taken in this window and not found right
    };

    static std::string KeyOf(const boost::asio::ip::address& address);
    bool makeRoom(Clock::time_point now);

    const std::chrono::milliseconds m_window;
    const std::size_t m_capacity;
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
};
