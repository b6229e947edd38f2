/*
 * Turns stat or statx results into FileStamps and hands out SHA-1 digests by path and stamp. get
 * checks the entry under the mutex. A finished entry with an equal stamp answers at once, and an
 * unfinished one queues the callback. Otherwise a new Computation replaces the entry, and compute
 * hashes the file on the pool. Once the hash is done, it is stored under the mutex and every
 * waiter is called outside it.
 */
#include "tools/version-server/DigestCache.hpp"

#include "support/FileDigest.hpp"

#include <boost/asio/post.hpp>

#include <sys/sysmacros.h>

FileStamp StampOf(const struct stat& info)
{
    FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.modifiedSeconds = info.st_mtim.tv_sec;
    stamp.modifiedNanoseconds = info.st_mtim.tv_nsec;
    stamp.changedSeconds = info.st_ctim.tv_sec;
    stamp.changedNanoseconds = info.st_ctim.tv_nsec;
    return stamp;
}

FileStamp StampOf(const struct statx& info)
{
    FileStamp stamp;
    // statx gives the device as major and minor numbers; makedev joins them so both StampOf
    // overloads yield the same device for one file.
    stamp.device = static_cast<std::uint64_t>(makedev(info.stx_dev_major, info.stx_dev_minor));
    stamp.inode = info.stx_ino;
    stamp.size = info.stx_size;
    stamp.modifiedSeconds = info.stx_mtime.tv_sec;
    stamp.modifiedNanoseconds = static_cast<long>(info.stx_mtime.tv_nsec);
    stamp.changedSeconds = info.stx_ctime.tv_sec;
    stamp.changedNanoseconds = static_cast<long>(info.stx_ctime.tv_nsec);
    return stamp;
}

void DigestCache::get(const boost::filesystem::path& path, const FileStamp& stamp, Callback callback)
{
    std::shared_ptr<Computation> computation;
    std::string cached;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // operator[] creates an empty entry for a new path, which the test below treats like a
        // changed stamp.
        std::shared_ptr<Computation>& entry = m_entries[path.string()];
        if (entry && entry->stamp == stamp) {
            if (!entry->done) {
                entry->waiters.push_back(std::move(callback));
                return;
            }
            cached = entry->digest;
        } else {
            // A new file or a new version of it. An older computation still running answers its
            // own waiters and leaves the entry alone.
            entry = std::make_shared<Computation>();
            entry->stamp = stamp;
            entry->waiters.push_back(std::move(callback));
            computation = entry;
        }
    }
    if (!computation) {
        // Calling it outside the lock lets a callback that calls get again avoid deadlocking on
        // m_mutex.
        callback(cached, Source::Cached); // outside the lock: the callback may ask again
        return;
    }
    compute(path, std::move(computation));
}

void DigestCache::compute(const boost::filesystem::path& path, std::shared_ptr<Computation> computation)
{
    // The lambda holds the computation, so it stays alive even after get replaces the entry.
    // Capturing this requires the cache to outlive all work posted to the pool.
    boost::asio::post(m_pool, [this, path, computation]() {
        std::string digest = ComputeFileSha1(path);
        // Counts each file read, including one whose entry was replaced while it ran.
        ++m_hashCount;
        std::vector<Callback> waiters;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            computation->digest = digest;
            computation->done = true;
            waiters.swap(computation->waiters);
        }
        // The first waiter asked for the computation; the others joined it while it ran.
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            waiters[i](digest, i == 0 ? Source::Computed : Source::Shared);
        }
    });
}
