#pragma once
// The channels of a release directory (publish's OUT, tools/common/ReleaseStore.hpp) as the
// server serves them: which release folder each channel's launchers get, and which key, if
// any, closes it.
//
// Live is the release channels/live names; an OUT published before channels existed (no
// channels/live) is served from OUT/version, as release 0. The table is read again when
// channels/ changes: current() looks at the folder with one statx, so that a publish is served
// from the next connection on without a restart. Only names of channels that OUT holds are ever
// joined to a path; what a launcher asks for is looked up among them.

#include "tools/version-server/KeyLimit.hpp"
#include "tools/version-server/PublishedFiles.hpp"
#include "tools/version-server/ServiceLog.hpp"

#include "support/ServiceExtension.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/filesystem/path.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One release folder in service.
struct ServedRelease {
    std::uint64_t number = 0; // 0: OUT/version of an OUT published before releases were kept
    std::shared_ptr<const PublishedDirectory> directory; // null: the folder cannot be opened
};

struct ServedChannel {
    std::string name;
    std::shared_ptr<const ServedRelease> release; // null: the channel has no release to serve
    bool closed = false;
    std::array<unsigned char, 32> keyDigest{}; // SHA-256 of the key, when closed
};

struct ChannelTable {
    std::shared_ptr<const ServedRelease> live; // never null
    std::vector<ServedChannel> channels;       // by name
    const ServedChannel* find(const std::string& name) const;
};

// What a hello is served, and what the log and the counts say of it.
struct ChannelChoice {
    std::string channel; // the channel served: the one asked for, or live
    std::shared_ptr<const ServedRelease> release;
    std::string counted; // the channel counted: the one served, or "other" for a name OUT lacks
    // Why a channel asked for is not served, for the log (never the key): empty when it is.
    std::string refusal;
    enum class Key { None, Right, Wrong, Missing, NotTried } key = Key::None;
};

// Chooses for one hello. A key is compared (in constant time, against its SHA-256) only when
// the channel is closed and limit admits one from address.
ChannelChoice ChooseChannel(const ChannelTable& table, const ServiceHello& hello, KeyLimit& limit,
                            const boost::asio::ip::address& address);

class ReleaseChannels {
public:
    // out must be a directory; throws boost::system::system_error otherwise. Changes of the table
    // are written to log.
    ReleaseChannels(const boost::filesystem::path& out, ServiceLog& log);
    ~ReleaseChannels();
    ReleaseChannels(const ReleaseChannels&) = delete;
    ReleaseChannels& operator=(const ReleaseChannels&) = delete;

    const boost::filesystem::path& out() const { return m_out; }

    // The table as channels/ stands now. Any thread.
    std::shared_ptr<const ChannelTable> current();

private:
    struct FolderStamp {
        bool present = false;
        std::uint64_t inode = 0;
        std::int64_t modifiedSeconds = 0;
        std::uint32_t modifiedNanoseconds = 0;
        std::int64_t changedSeconds = 0;
        std::uint32_t changedNanoseconds = 0;
        bool operator==(const FolderStamp& other) const;
    };

    FolderStamp stampChannels() const;
    std::shared_ptr<const ChannelTable> read();
    std::shared_ptr<const ServedRelease> release(std::uint64_t number);
    std::shared_ptr<const ServedRelease> versionRelease();
    void logTable(const ChannelTable& table);

    boost::filesystem::path m_out; // canonical
    int m_outFd = -1;
    ServiceLog& m_log;

    std::mutex m_readMutex; // one reader of channels/ at a time; guards what follows it
    std::map<std::uint64_t, std::weak_ptr<const ServedRelease>> m_releases;
    std::shared_ptr<const ServedRelease> m_version;
    std::string m_lastLogged;

    std::mutex m_mutex; // the table in service and what tells whether it is current
    std::shared_ptr<const ChannelTable> m_table;
    FolderStamp m_stamp;
    // A change within the same tick of the file system's clock leaves the stamp as it was: while
    // the stamp is that young (two seconds), the folder is read again, at most every 10 ms.
    bool m_young = false;
    std::chrono::steady_clock::time_point m_readAt;
};
