#include "tools/version-server/KnownFiles.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

KnownFile::KnownFile(int fd, const struct stat& info, boost::filesystem::path path, std::string logName)
    : m_fd(fd), m_path(std::move(path)), m_logName(std::move(logName)), m_device(info.st_dev),
      m_inode(info.st_ino)
{
    m_stamp.size = static_cast<std::uint64_t>(info.st_size);
    m_stamp.modifiedSeconds = info.st_mtim.tv_sec;
    m_stamp.modifiedNanoseconds = info.st_mtim.tv_nsec;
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
    std::lock_guard<std::mutex> lock(m_digestMutex);
    if (!m_digestKnown.load(std::memory_order_relaxed)) {
        m_digest = digest;
        m_digestKnown.store(true, std::memory_order_release);
    }
}

bool KnownFile::stillCurrent() const
{
    struct statx now;
    if (::statx(AT_FDCWD, m_path.c_str(), AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME, &now) != 0) {
        return false;
    }
    return makedev(now.stx_dev_major, now.stx_dev_minor) == m_device && now.stx_ino == m_inode &&
           now.stx_size == m_stamp.size && now.stx_mtime.tv_sec == m_stamp.modifiedSeconds &&
           static_cast<long>(now.stx_mtime.tv_nsec) == m_stamp.modifiedNanoseconds;
}

std::shared_ptr<const KnownFile> KnownFiles::find(const std::string& name)
{
    std::shared_ptr<const KnownFile> file;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_files.find(name);
        if (found == m_files.end()) {
            return nullptr;
        }
        file = found->second;
    }
    if (file->stillCurrent()) {
        return file;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_files.find(name);
    if (found != m_files.end() && found->second == file) {
        m_files.erase(found); // another request may have put a newer entry there meanwhile
    }
    return nullptr;
}

void KnownFiles::remember(const std::string& name, std::shared_ptr<const KnownFile> file)
{
    std::unordered_map<std::string, std::shared_ptr<const KnownFile>> dropped; // closed unlocked
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_files.size() >= m_capacity && m_files.find(name) == m_files.end()) {
        // More names than the table holds, such as many spellings of one name: start over
        // rather than keep the first comers for good.
        dropped.swap(m_files);
    }
    m_files[name] = std::move(file);
}

std::size_t KnownFilesCapacity(std::size_t descriptorLimit)
{
    return std::clamp<std::size_t>(descriptorLimit / 8, 16, 4096);
}
