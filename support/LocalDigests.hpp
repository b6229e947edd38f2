#pragma once
// LocalDigests: the SHA-1 of the game's local files, kept between runs in one small file of the
// updater directory, so that a file whose status has not changed since the launcher last hashed
// it is not read again.
//
// A file is known by its path and its status: device, inode, size, modification time and change
// time in nanoseconds. The change time is what makes the record trustworthy: whoever rewrites a
// file and puts its modification time back cannot put the change time back (only the clock can).
// Only digests the launcher computed itself are recorded: from the bytes it read (HashLocalFile)
// or the bytes it received and wrote (record after a verified download), never a digest from a
// manifest.
//
// The file is rewritten whole, atomically (temporary file, then rename over the old one). A
// cache that is missing, cut short, corrupt, larger than kDigestCacheLimit, of another format,
// or written for another game directory (another device or inode of the current directory) is
// ignored, and a new one is built. Every operation is safe from several threads at once.

#include "support/FileDigest.hpp"
#include "support/platform/FileStatus.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// "updater/digest_cache.dat", relative to the launcher's directory.
extern const boost::filesystem::path kDigestCachePath;
// A file changed less than this before it was read is hashed but not recorded: on a file system
// whose time stamps are coarser than the clock (FAT keeps two seconds), a change just after the
// read could keep the same change time.
inline constexpr std::chrono::nanoseconds kDigestSettleTime = std::chrono::seconds(2);

class LocalDigests {
public:
    // Reads cacheFile; whatever cannot be trusted there leaves the cache empty.
    explicit LocalDigests(boost::filesystem::path cacheFile = kDigestCachePath,
                          std::chrono::nanoseconds settleTime = kDigestSettleTime);
    LocalDigests(const LocalDigests&) = delete;
    LocalDigests& operator=(const LocalDigests&) = delete;

    // The digest recorded for the file at path when its status is still status.
    bool find(const boost::filesystem::path& path, const FileStatus& status, std::string& digest);
    // Records digest for the file as it stands now at path (its status is read here). For a file
    // the launcher has just written and verified, e.g. a download moved into place: call it
    // after the move, which changes the file's change time. False when path is no regular file.
    bool record(const boost::filesystem::path& path, const std::string& digest);
    // Records digest for the status the file had while it was read.
    void record(const boost::filesystem::path& path, const FileStatus& status, const std::string& digest);
    // From now on find() answers nothing, while records are still taken: for a run that must
    // read every file again, whoever asks.
    void distrust();
    // Drops whatever is recorded for path.
    void forget(const boost::filesystem::path& path);

    // Writes the records of this run (those found or recorded since the cache was read), unless
    // the file holds exactly them already; files no longer looked at drop out. True when the
    // file now holds them.
    bool save();
    // save(), but at most once per interval: for callers that record often, e.g. after each of
    // many downloads. A record left unsaved by it is written by the next save().
    bool checkpoint(std::chrono::milliseconds interval = std::chrono::milliseconds(1000));

    // Whether a file read from readStartedNs on (real-time clock) had changed long enough
    // before that for its status to stand for the bytes that were read.
    bool settled(const FileStatus& status, std::int64_t readStartedNs) const;

    // How many records are held and how many were read from the file (tests, benchmarks).
    std::size_t size();
    std::size_t loadedCount() const { return m_loaded; }

private:
    struct Record {
        FileStatus status;
        std::string digest;
        bool used = false;
    };

    void load();
    bool saveLocked();

    const boost::filesystem::path m_cacheFile;
    const std::chrono::nanoseconds m_settleTime;
    std::mutex m_mutex;
    std::map<std::string, Record> m_records; // by the path's bytes
    std::size_t m_loaded = 0;
    bool m_dirty = false;
    bool m_trusted = true;
    std::chrono::steady_clock::time_point m_lastSave;
};

// The digest of the regular file at path: from cache when it holds one for the file's present
// status (and trustCache), otherwise read and hashed, then recorded in cache (when not null) if
// the file did not change while it was read. False, with digest empty, when path is no regular
// file: it is not read at all then (a FIFO or a device would block or never end; a symbolic link
// at path is not followed, it could lead out of the game directory). A cache holds
// digests of one kind only: SHA-1 for the game's files, SHA-256 in the signed releases' own.
bool HashLocalFile(const boost::filesystem::path& path, LocalDigests* cache, bool trustCache,
                   std::string& digest, DigestKind kind = DigestKind::Sha1);
