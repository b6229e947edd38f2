#pragma once
// What each requested name led to the last time it was asked for: the file, kept open, its
// identity and stamp, and its SHA-1 once known.
//
// A launcher that is current asks for the same names at every start. A name found here is
// checked with one statx of the place it led to: while that still holds the same file with the
// same stamp (FileStamp: the inode, size and times), the request is answered from the entry,
// without resolving the name below the directory again, opening the file or looking its digest
// up. The entry's file was opened through PublishedDirectory, so whatever the path meets later,
// what is served is a file that was found inside the directory; a path that leads elsewhere now
// fails the check and the name goes the whole way again.
//
// A name is known per directory served: the folders of two releases hold files of the same
// names, and a launcher is only ever answered from the folder it is served from.
//
// The table is bounded: when it is full, it is emptied and fills again with the names asked for
// from then on. An entry's descriptor, and its directory, stay open while the table or an
// exchange holds it.

#include "tools/version-server/DigestCache.hpp"
#include "tools/version-server/PublishedFiles.hpp"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

class KnownFile {
public:
    // Takes fd; info is its fstat. The file was found at path, which is below, relative to
    // directory.
    KnownFile(int fd, const struct stat& info, boost::filesystem::path path,
              std::shared_ptr<const PublishedDirectory> directory, boost::filesystem::path below,
              std::string logName);
    ~KnownFile();
    KnownFile(const KnownFile&) = delete;
    KnownFile& operator=(const KnownFile&) = delete;

    int fd() const { return m_fd; }
    const PublishedDirectory* directory() const { return m_directory.get(); }
    const boost::filesystem::path& path() const { return m_path; } // where it was found
    const std::string& logName() const { return m_logName; }       // the name as the log writes it
    const FileStamp& stamp() const { return m_stamp; }

    // The SHA-1 of this version of the file, or null while it is not known.
    const std::string* digest() const;
    // Records the SHA-1 of this version; the first one recorded stays.
    void setDigest(const std::string& digest) const;

    // Whether the place where it was found still holds this very file, unchanged.
    bool stillCurrent() const;

private:
    const int m_fd;
    const boost::filesystem::path m_path;
    const std::shared_ptr<const PublishedDirectory> m_directory;
    const boost::filesystem::path m_below;
    const std::string m_logName;
    const FileStamp m_stamp;
    mutable std::mutex m_digestMutex;
    mutable std::string m_digest;
    mutable std::atomic<bool> m_digestKnown{false};
};

class KnownFiles {
public:
    // capacity: the most names kept, and with them open descriptors.
    explicit KnownFiles(std::size_t capacity) : m_capacity(capacity) {}
    KnownFiles(const KnownFiles&) = delete;
    KnownFiles& operator=(const KnownFiles&) = delete;

    // The entry for the name in that directory, when its file is still the same; otherwise
    // null, and the name is forgotten there.
    std::shared_ptr<const KnownFile> find(const PublishedDirectory* directory, const std::string& name);

    // Remembers the file under the name, in the directory it was found in.
    void remember(const std::string& name, std::shared_ptr<const KnownFile> file);

private:
    // The entries of one name, one per directory; as many as releases are served at once.
    using Entries = std::vector<std::shared_ptr<const KnownFile>>;

    const std::size_t m_capacity;
    std::mutex m_mutex;
    std::unordered_map<std::string, Entries> m_files;
    std::size_t m_count = 0; // entries in all
};

// How many files to keep open for a process whose descriptor limit is limit: an eighth of it,
// so that connections keep the rest, from 16 to 4096.
std::size_t KnownFilesCapacity(std::size_t descriptorLimit);
