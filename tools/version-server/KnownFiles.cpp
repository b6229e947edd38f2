/*
 * Serves remembered lookups of requested names: find() hands out an entry only after
 * stillCurrent() confirms its file by statx, and remember() stores what a full lookup found, one
 * entry per name and directory. The table's mutex guards only the map; statx runs outside it, and
 * the descriptors of entries let go are closed after the lock is released.
 */
#include "tools/version-server/KnownFiles.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

KnownFile::KnownFile(int fd, const struct stat& info, boost::filesystem::path path,
                     std::shared_ptr<const PublishedDirectory> directory, boost::filesystem::path below,
                     std::string logName)
    : m_fd(fd), m_path(std::move(path)), m_directory(std::move(directory)), m_below(std::move(below)),
      m_logName(std::move(logName)), m_stamp(StampOf(info))
{
}

KnownFile::~KnownFile()
{
    (void)::close(m_fd);
}

const std::string* KnownFile::digest() const
{
    // Written once, before the flag, and never again: readers need no lock.
    return m_digestKnown.load(std::memory_order_acquire) ? &m_digest : nullptr;
}

void KnownFile::setDigest(const std::string& digest) const
{
    // The mutex keeps two writers from both finding the flag clear; the release store pairs with
    // digest()'s acquire load, so a reader that sees true also sees the finished string.
    std::lock_guard<std::mutex> lock(m_digestMutex);
    if (!m_digestKnown.load(std::memory_order_relaxed)) {
        m_digest = digest;
        m_digestKnown.store(true, std::memory_order_release);
    }
}

bool KnownFile::stillCurrent() const
{
    // A failing statx, such as for a file removed since, counts as changed.
    struct statx now;
    // Relative to the directory: the kernel walks the levels below it only.
    return ::statx(m_directory->rootFd(), m_below.c_str(), AT_STATX_SYNC_AS_STAT, kStampFields, &now) == 0 &&
           StampOf(now) == m_stamp;
}

std::shared_ptr<const KnownFile> KnownFiles::find(const PublishedDirectory* directory,
                                                  const std::string& name)
{
    std::shared_ptr<const KnownFile> file;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_files.find(name);
        if (found == m_files.end()) {
            return nullptr;
        }
        for (const std::shared_ptr<const KnownFile>& entry : found->second) {
            if (entry->directory() == directory) {
                file = entry;
                break;
            }
        }
        if (!file) {
            return nullptr;
        }
    }
    // The statx runs without the lock so that other requests are not held up by it; the table may
    // change meanwhile, hence the second lookup.
    if (file->stillCurrent()) {
        return file;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_files.find(name);
    if (found == m_files.end()) {
        return nullptr;
    }
    Entries& entries = found->second;
    // Another request may have put a newer entry there meanwhile.
    const auto stale = std::find(entries.begin(), entries.end(), file);
    if (stale != entries.end()) {
        entries.erase(stale);
        --m_count;
        if (entries.empty()) {
            m_files.erase(found);
        }
    }
    return nullptr;
}

void KnownFiles::remember(const std::string& name, std::shared_ptr<const KnownFile> file)
{
    std::unordered_map<std::string, Entries> dropped; // closed unlocked
    // Declared before the lock, like dropped, so an entry replaced below is released only after
    // the mutex is unlocked.
    std::shared_ptr<const KnownFile> replaced;
    std::lock_guard<std::mutex> lock(m_mutex);
    Entries* entries = nullptr;
    auto found = m_files.find(name);
    if (found != m_files.end()) {
        entries = &found->second;
        for (std::shared_ptr<const KnownFile>& entry : *entries) {
            if (entry->directory() == file->directory()) {
                replaced.swap(entry);
                // Replacing keeps the count unchanged.
                entry = std::move(file);
                return;
            }
        }
    }
    if (m_count >= m_capacity) {
        // More names than the table holds, such as many spellings of one name: start over
        // rather than keep the first comers for good.
        dropped.swap(m_files);
        m_count = 0;
        // The old pointer pointed into the map that is now in dropped.
        entries = nullptr;
    }
    if (entries == nullptr) {
        entries = &m_files[name];
    }
    entries->push_back(std::move(file));
    ++m_count;
}

std::size_t KnownFilesCapacity(std::size_t descriptorLimit)
{
    // A limit of 1024 gives 128; 64 gives 8, raised to 16; 65536 gives 8192, cut to 4096.
    return std::clamp<std::size_t>(descriptorLimit / 8, 16, 4096);
}
