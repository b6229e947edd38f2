#pragma once
// What version servers offered this installation, by host as the launcher reaches it (a
// built-in host or test.cfg's): the capabilities of the extension, and the release number the
// server named when the launcher last took a release from it. Kept in
// "updater/version_servers.txt", one host a line:
//
//   version1.example.net offer=hello release=12
//
// The file is the launcher's own; a line it cannot read is dropped, and the host it named is
// then met as a server never met before.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

struct ServerOffer {
    std::set<std::string> capabilities;
    std::optional<std::uint64_t> release;
};

class ServerOffers {
public:
    // Reads the file; a missing or unreadable one is no offer at all.
    void load();
    // Writes the file when something changed since load (through a temporary file and a rename).
    // False (logged) when it could not be written.
    bool save();

    const ServerOffer* find(const std::string& host) const;
    // Whether a host can be kept at all: a line holds printable ASCII without spaces.
    static bool IsKeptHost(const std::string& host);
    void remember(const std::string& host, const ServerOffer& offer);
    void forget(const std::string& host);

private:
    std::map<std::string, ServerOffer> m_offers;
    bool m_changed = false;
};
