#include "tools/version-server/DigestCache.hpp"

#include "support/FileDigest.hpp"

#include <boost/asio/post.hpp>

void DigestCache::get(const boost::filesystem::path& path, const FileStamp& stamp, Callback callback)
{
    std::shared_ptr<Computation> computation;
    std::string cached;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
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
        callback(cached, Source::Cached); // outside the lock: the callback may ask again
        return;
    }
    compute(path, std::move(computation));
}

void DigestCache::compute(const boost::filesystem::path& path, std::shared_ptr<Computation> computation)
{
    boost::asio::post(m_pool, [this, path, computation]() {
        std::string digest = ComputeFileSha1(path);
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
