#pragma once
// SHA-1 digests of the served files, kept by path and stamp (which file, its size and times).
//
// A file is hashed once per version: requests that find a digest for the same stamp get it
// without reading the file, and requests that arrive while it is being hashed wait for that
// one computation. Hashing runs on the pool given to the cache, never on the caller's thread.

#include <boost/asio/thread_pool.hpp>
#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

// One version of a file. Besides size and modification time, which a copy can keep, the inode
// tells a file renamed over the old one, and the change time, which no one sets by hand, a file
// rewritten in place whose modification time was put back.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    long modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    long changedNanoseconds = 0;
    bool operator==(const FileStamp& other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds &&
               changedSeconds == other.changedSeconds && changedNanoseconds == other.changedNanoseconds;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

FileStamp StampOf(const struct stat& info);
// The fields of a statx asked for with kStampFields.
FileStamp StampOf(const struct statx& info);
inline constexpr unsigned kStampFields = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;

class DigestCache {
public:
    enum class Source { Computed, Cached, Shared };
    // Called exactly once, on a thread of the pool or (for a cached digest) on the caller's.
    using Callback = std::function<void(const std::string& digest, Source source)>;

    explicit DigestCache(boost::asio::thread_pool& pool) : m_pool(pool) {}
    DigestCache(const DigestCache&) = delete;
    DigestCache& operator=(const DigestCache&) = delete;

    void get(const boost::filesystem::path& path, const FileStamp& stamp, Callback callback);

    // How many files were read to compute a digest so far.
    std::uint64_t hashCount() const { return m_hashCount.load(); }

private:
    struct Computation {
        FileStamp stamp;
        bool done = false;
        std::string digest;
        std::vector<Callback> waiters;
    };

    void compute(const boost::filesystem::path& path, std::shared_ptr<Computation> computation);

    boost::asio::thread_pool& m_pool;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Computation>> m_entries; // by canonical path
    std::atomic<std::uint64_t> m_hashCount{0};
};
