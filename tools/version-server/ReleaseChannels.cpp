/*
 * Keeps the table of release channels the server answers from, and reads OUT's channels/ folder
 * again only when its statx stamp changes or is too recent to trust. current() takes a fresh
 * stamp, compares it with the stored one under m_mutex, and hands back the shared table when
 * nothing calls for a read. Otherwise one thread at a time, under m_readMutex, rebuilds the table
 * with read(). read() opens each named release folder through release() and falls back to
 * OUT/version for live. Release folders are shared through weak pointers, so a folder still
 * serving connections stays open and is reused when a new table is built. ChooseChannel picks a
 * hello's channel from a table and checks the key of a closed channel against its SHA-256 digest,
 * limited per address.
 */
#include "tools/version-server/ReleaseChannels.hpp"

#include "tools/common/ReleaseStore.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A stamp younger than this may not yet show a change made in the same tick of the file
// system's clock (coarse on most, whole seconds on some).
constexpr std::int64_t kYoungSeconds = 2;
// The shortest gap between reads while the stamp is young, so a burst of connections reads the
// folder at most once every 10 ms.
constexpr std::chrono::milliseconds kRecheckInterval{10};

// Accepts exactly 64 lowercase hex digits. "0a" gives byte 10, while "0A" or a string of the wrong
// length fails the whole digest.
bool DecodeDigest(const std::string& hex, std::array<unsigned char, 32>& digest)
{
    if (hex.size() != 2 * digest.size()) {
        return false;
    }
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

// Hashing the key first means the comparison always covers 32 bytes, whatever the key's length.
bool KeyMatches(const std::string& key, const std::array<unsigned char, 32>& expected)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // The time taken must not tell how much of the digest agreed.
    return CRYPTO_memcmp(digest, expected.data(), expected.size()) == 0;
}

// Whether a change may yet be made to the folder within the tick its stamp shows.
bool Young(bool present, std::int64_t modifiedSeconds, std::int64_t changedSeconds)
{
    // The wall clock is used because file stamps are wall-clock times. Example: with mtime 100,
    // ctime 101 and wall time 102, 102 − 101 = 1 < 2, so the stamp is young; at 103 it no longer
    // is.
    timespec wall{};
    (void)::clock_gettime(CLOCK_REALTIME, &wall);
    return present && wall.tv_sec - std::max(modifiedSeconds, changedSeconds) < kYoungSeconds;
}

// Returns null instead of throwing, so a missing folder only leaves that release without a
// directory.
std::shared_ptr<const PublishedDirectory> OpenFolder(const fs::path& folder)
{
    try {
        return std::make_shared<const PublishedDirectory>(folder);
    } catch (const boost::system::system_error&) { // filesystem_error too: missing, or no folder
        return nullptr;
    }
}

} // namespace

// lower_bound needs channels in ascending name order. The equality check then rejects the next
// name up when the wanted one is absent.
const ServedChannel* ChannelTable::find(const std::string& name) const
{
    const auto found = std::lower_bound(
        channels.begin(), channels.end(), name,
        [](const ServedChannel& channel, const std::string& wanted) { return channel.name < wanted; });
    return found != channels.end() && found->name == name ? &*found : nullptr;
}

ChannelChoice ChooseChannel(const ChannelTable& table, const ServiceHello& hello, KeyLimit& limit,
                            const boost::asio::ip::address& address)
{
    // Every early return serves live; refusal records why the channel asked for was not given.
    ChannelChoice choice;
    choice.channel = kLiveChannel;
    choice.counted = kLiveChannel;
    choice.release = table.live;
    // Only a name that keeps the rule is looked up, and only among the channels read from OUT.
    const ServedChannel* asked = IsChannelName(hello.channel) ? table.find(hello.channel) : nullptr;
    // A channel that is unknown, or has no release or no opened folder, gets live. Only a hello
    // that asked for something other than live is counted as kOtherChannel and given a refusal;
    // "beta" missing from the table gives "unknown channel".
    if (asked == nullptr || !asked->release || !asked->release->directory) {
        if (hello.channel != kLiveChannel) {
            choice.counted = kOtherChannel;
            choice.refusal =
                asked == nullptr ? "unknown channel" : "channel " + asked->name + " has no release";
        }
        return choice;
    }
    // Live is every launcher's: a key on it would only ever be answered with live again.
    if (asked->closed && asked->name != kLiveChannel) {
        if (hello.key.empty()) {
            choice.key = ChannelChoice::Key::Missing;
            choice.refusal = "no key for channel " + asked->name;
            return choice;
        }
        // admit comes before the comparison, so an address over its limit gets no comparison at
        // all. settle then reports each outcome, right or wrong, back to limit.
        if (!limit.admit(address, Clock::now())) {
            choice.key = ChannelChoice::Key::NotTried;
            choice.refusal =
                "key not tried for channel " + asked->name + ": too many wrong keys from this address";
            return choice;
        }
        const bool right = KeyMatches(hello.key, asked->keyDigest);
        limit.settle(address, right, Clock::now());
        if (!right) {
            choice.key = ChannelChoice::Key::Wrong;
            choice.refusal = "key refused for channel " + asked->name;
            return choice;
        }
        choice.key = ChannelChoice::Key::Right;
    }
    choice.channel = asked->name;
    choice.counted = asked->name;
    choice.release = asked->release;
    return choice;
}

// The nanoseconds catch changes within one second where the file system keeps them. The inode
// catches a channels/ folder that was replaced by another one.
bool ReleaseChannels::FolderStamp::operator==(const FolderStamp& other) const
{
    return present == other.present && inode == other.inode && modifiedSeconds == other.modifiedSeconds &&
           modifiedNanoseconds == other.modifiedNanoseconds && changedSeconds == other.changedSeconds &&
           changedNanoseconds == other.changedNanoseconds;
}

// The first read happens here, under m_readMutex because read() changes m_releases, so m_table is
// never null once construction ends.
ReleaseChannels::ReleaseChannels(const fs::path& out, ServiceLog& log) : m_out(fs::canonical(out)), m_log(log)
{
    m_outFd = ::open(m_out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_outFd < 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), m_out.string());
    }
    std::lock_guard<std::mutex> reading(m_readMutex);
    m_stamp = stampChannels();
    m_readAt = Clock::now();
    m_table = read();
    m_young = Young(m_stamp.present, m_stamp.modifiedSeconds, m_stamp.changedSeconds);
}

ReleaseChannels::~ReleaseChannels()
{
    (void)::close(m_outFd);
}

// A failed statx returns a stamp with present false. Such a stamp equals any other absent stamp,
// so a missing folder stops causing reads once live has something to serve.
ReleaseChannels::FolderStamp ReleaseChannels::stampChannels() const
{
    FolderStamp stamp;
    struct statx info;
    if (::statx(m_outFd, kChannelsDir, AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_MTIME | STATX_CTIME, &info) !=
        0) {
        return stamp; // no channels/: an OUT published before channels
    }
    stamp.present = true;
    stamp.inode = info.stx_ino;
    stamp.modifiedSeconds = info.stx_mtime.tv_sec;
    stamp.modifiedNanoseconds = info.stx_mtime.tv_nsec;
    stamp.changedSeconds = info.stx_ctime.tv_sec;
    stamp.changedNanoseconds = info.stx_ctime.tv_nsec;
    return stamp;
}

std::shared_ptr<const ChannelTable> ReleaseChannels::current()
{
    const FolderStamp stamp = stampChannels();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A young stamp may hide a change, so the folder is read again once 10 ms have passed.
        // When live has no directory, every call reads again.
        const bool dueAgain = m_young && Clock::now() - m_readAt >= kRecheckInterval;
        // Nothing published yet: OUT/version may appear at any time.
        const bool nothingServed = !m_table->live->directory;
        if (stamp == m_stamp && !dueAgain && !nothingServed) {
            return m_table;
        }
    }
    std::lock_guard<std::mutex> reading(m_readMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A thread that waited for m_readMutex may find that another thread has just read with the
        // same stamp. The recent m_readAt keeps a young stamp from being read twice within the
        // interval.
        if (m_stamp == stamp && m_readAt > Clock::now() - kRecheckInterval) {
            return m_table; // read by another connection meanwhile
        }
    }
    // The stamp was taken before the folder is read: a change while it is read shows next time.
    const Clock::time_point readAt = Clock::now();
    std::shared_ptr<const ChannelTable> table = read();
    const bool young = Young(stamp.present, stamp.modifiedSeconds, stamp.changedSeconds);
    // The new table is installed only after the read finishes. Callers still holding the old table
    // keep it alive through their shared_ptr.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_table = table;
    m_stamp = stamp;
    m_readAt = readAt;
    m_young = young;
    return table;
}

std::shared_ptr<const ServedRelease> ReleaseChannels::release(std::uint64_t number)
{
    // operator[] inserts an empty weak pointer for a new number. lock fails both on that and on a
    // folder whose last holder is gone, and the folder is then opened again.
    std::weak_ptr<const ServedRelease>& known = m_releases[number];
    if (std::shared_ptr<const ServedRelease> kept = known.lock()) {
        return kept;
    }
    auto opened = std::make_shared<ServedRelease>();
    opened->number = number;
    opened->directory = OpenFolder(ReleaseFolder(m_out, number));
    if (!opened->directory) {
        // The entry is erased on failure, so numbers whose folder cannot be opened leave nothing
        // in the map.
        m_releases.erase(number);
        return nullptr;
    }
    known = opened;
    return opened;
}

// While OUT/version has no opened directory, each call tries to open it again, so a folder that
// appears later gets served. Once opened, it is kept for the object's life, with number 0.
std::shared_ptr<const ServedRelease> ReleaseChannels::versionRelease()
{
    if (!m_version || !m_version->directory) {
        auto opened = std::make_shared<ServedRelease>();
        opened->directory = OpenFolder(m_out / kVersionDir);
        m_version = opened;
    }
    return m_version;
}

// Called only with m_readMutex held, from the constructor and from current().
std::shared_ptr<const ChannelTable> ReleaseChannels::read()
{
    auto table = std::make_shared<ChannelTable>();
    for (const ChannelState& state : ListChannels(m_out)) {
        ServedChannel channel;
        channel.name = state.name;
        if (state.release != 0) {
            channel.release = release(state.release);
        }
        if (!state.keyDigest.empty()) {
            channel.closed = true;
            if (!DecodeDigest(state.keyDigest, channel.keyDigest)) {
                channel.release = nullptr; // a closed channel whose key cannot be checked is not served
            }
        }
        // live comes from the channel named live only when that channel kept a release. A closed
        // live whose digest cannot be decoded therefore falls back to OUT/version.
        if (channel.name == kLiveChannel && channel.release) {
            table->live = channel.release;
        }
        table->channels.push_back(std::move(channel));
    }
    if (!table->live) {
        // Published before channels, or live's folder is gone: OUT/version is live's release.
        table->live = versionRelease();
    }
    // Releases no channel names any more are closed once the connections served from them end.
    for (auto it = m_releases.begin(); it != m_releases.end();) {
        // Erasing expired entries here keeps the map to folders still held by some table or
        // connection.
        it = it->second.expired() ? m_releases.erase(it) : std::next(it);
    }
    logTable(*table);
    return table;
}

// The text is compared with the last one written, so a read with the same outcome logs nothing. An
// example line is "channels: live release 7, beta release 8 (closed)".
void ReleaseChannels::logTable(const ChannelTable& table)
{
    std::string text = "channels: live ";
    // Number 0 means OUT/version when that folder is open, and nothing to serve when it is not.
    text += table.live->number != 0
                ? "release " + std::to_string(table.live->number)
                : std::string(table.live->directory ? "from " + std::string(kVersionDir) + "/"
                                                    : "has nothing to serve");
    for (const ServedChannel& channel : table.channels) {
        if (channel.name == kLiveChannel) {
            continue;
        }
        text += ", " + channel.name;
        text += channel.release ? " release " + std::to_string(channel.release->number) : " not served";
        if (channel.closed) {
            text += " (closed)";
        }
    }
    if (text != m_lastLogged) {
        m_log.add(text);
        m_lastLogged = text;
    }
}
