#include "support/LocalDigests.hpp"

#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/FileDigest.hpp"
#include "support/Limits.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

namespace fs = boost::filesystem;

const fs::path kDigestCachePath = kUpdaterDir / "digest_cache.dat";

namespace {

// Format and version of the file; a file that does not begin with it is someone else's.
const std::string kCacheHeader = "launcher-digest-cache 1";
const std::string kCacheTrailer = "end";
constexpr std::size_t kDigestLength = 40;
constexpr std::size_t kLongDigestLength = 64;

// The game directory the cache belongs to: the launcher's current directory. A cache copied
// along with the files to another place or disk names another one.
bool DirectoryIdentity(std::uint64_t& device, std::uint64_t& inode)
{
    return ReadDirectoryIdentity(".", device, inode);
}

// SHA-1 or SHA-256: the release digests are kept in a cache of their own, in the same form.
bool IsLowerHexDigest(std::string_view text)
{
    if (text.size() != kDigestLength && text.size() != kLongDigestLength) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Reads the text up to the next single space (or the end) as a number.
template <typename Number> bool TakeNumber(std::string_view& text, Number& value)
{
    const char* const end = text.data() + text.size();
    const std::from_chars_result result = std::from_chars(text.data(), end, value);
    if (result.ec != std::errc() || result.ptr == text.data()) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(result.ptr - text.data()));
    return true;
}

bool TakeChar(std::string_view& text, char expected)
{
    if (text.empty() || text.front() != expected) {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

bool TakeWord(std::string_view& text, std::string_view word)
{
    if (text.substr(0, word.size()) != word) {
        return false;
    }
    text.remove_prefix(word.size());
    return true;
}

// Reads the whole cache file if it is a regular file within the bound.
bool ReadCacheFile(const fs::path& path, std::string& bytes)
{
    NativeFile file = NativeFile::OpenForReading(path);
    const std::int64_t size = file.isOpen() ? file.size() : -1;
    if (size < 0 || static_cast<std::uint64_t>(size) > kDigestCacheLimit) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t have = 0;
    while (have < bytes.size()) {
        const std::int64_t got = file.read(&bytes[have], bytes.size() - have);
        if (got <= 0) {
            return false; // cut short while being read: not trusted
        }
        have += static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteWholeFile(const fs::path& path, const std::string& bytes)
{
    FileManager& files = FileManager::GetInstance();
    FileManager::FileHandle file = files.OpenForWrite(path, false);
    return file && files.WriteAll(*file, bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

} // namespace

bool FileStatus::operator==(const FileStatus& other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

LocalDigests::LocalDigests(fs::path cacheFile, std::chrono::nanoseconds settleTime)
    : m_cacheFile(std::move(cacheFile)), m_settleTime(settleTime)
{
    load();
}

void LocalDigests::load()
{
    std::string bytes;
    std::uint64_t directoryDevice = 0;
    std::uint64_t directoryInode = 0;
    if (!ReadCacheFile(m_cacheFile, bytes) || !DirectoryIdentity(directoryDevice, directoryInode)) {
        return;
    }
    // The trailer seals everything before it: a file cut short or changed by hand is not used.
    const std::size_t trailerStart = bytes.rfind("\n" + kCacheTrailer + " ");
    if (trailerStart == std::string::npos) {
        return;
    }
    std::string_view trailer(bytes);
    trailer.remove_prefix(trailerStart + 1 + kCacheTrailer.size() + 1);
    std::size_t count = 0;
    if (!TakeNumber(trailer, count) || !TakeChar(trailer, ' ') || trailer.size() != kDigestLength + 1 ||
        trailer.back() != '\n' ||
        trailer.substr(0, kDigestLength) != ComputeBytesSha1(bytes.data(), trailerStart + 1)) {
        return;
    }

    std::string_view text(bytes.data(), trailerStart + 1);
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (!TakeWord(text, kCacheHeader) || !TakeChar(text, ' ') || !TakeNumber(text, device) ||
        !TakeChar(text, ' ') || !TakeNumber(text, inode) || !TakeChar(text, '\n') ||
        device != directoryDevice || inode != directoryInode) {
        return;
    }
    std::map<std::string, Record> records;
    while (!text.empty()) {
        Record record;
        std::size_t nameLength = 0;
        const std::size_t digestLength = text.find(' ');
        if (digestLength == std::string_view::npos || !IsLowerHexDigest(text.substr(0, digestLength))) {
            return;
        }
        record.digest = std::string(text.substr(0, digestLength));
        text.remove_prefix(digestLength);
        FileStatus& status = record.status;
        if (!TakeChar(text, ' ') || !TakeNumber(text, status.device) || !TakeChar(text, ' ') ||
            !TakeNumber(text, status.inode) || !TakeChar(text, ' ') || !TakeNumber(text, status.size) ||
            !TakeChar(text, ' ') || !TakeNumber(text, status.modifiedNs) || !TakeChar(text, ' ') ||
            !TakeNumber(text, status.changedNs) || !TakeChar(text, ' ') || !TakeNumber(text, nameLength) ||
            !TakeChar(text, ' ') || nameLength == 0 || nameLength > kNameLimit ||
            text.size() < nameLength + 1 || text[nameLength] != '\n') {
            return;
        }
        std::string name(text.substr(0, nameLength));
        text.remove_prefix(nameLength + 1);
        if (!records.emplace(std::move(name), std::move(record)).second) {
            return;
        }
    }
    if (records.size() != count) {
        return;
    }
    m_records = std::move(records);
    m_loaded = m_records.size();
}

bool LocalDigests::settled(const FileStatus& status, std::int64_t readStartedNs) const
{
    // File systems stamp changes from a clock that lags the real-time clock by up to a tick,
    // and some round it further down: the settle time covers both.
    return status.changedNs <= readStartedNs - static_cast<std::int64_t>(m_settleTime.count());
}

bool LocalDigests::find(const fs::path& path, const FileStatus& status, std::string& digest)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_records.find(path.string());
    if (!m_trusted || !status.trusted || found == m_records.end() || found->second.status != status) {
        return false;
    }
    found->second.used = true;
    digest = found->second.digest;
    return true;
}

bool LocalDigests::record(const fs::path& path, const std::string& digest)
{
    FileStatus status;
    if (!ReadFileStatus(path, status)) {
        forget(path);
        return false;
    }
    record(path, status, digest);
    return true;
}

void LocalDigests::record(const fs::path& path, const FileStatus& status, const std::string& digest)
{
    if (!status.trusted) {
        forget(path);
        return;
    }
    if (!IsLowerHexDigest(digest) || path.empty() || path.string().size() > kNameLimit) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    Record& record = m_records[path.string()];
    record.status = status;
    record.digest = digest;
    record.used = true;
    m_dirty = true;
}

void LocalDigests::distrust()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_trusted = false;
}

void LocalDigests::forget(const fs::path& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_records.erase(path.string()) != 0) {
        m_dirty = true;
    }
}

bool LocalDigests::save()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return saveLocked();
}

bool LocalDigests::checkpoint(std::chrono::milliseconds interval)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dirty) {
        return true; // what is only found again waits for save()
    }
    if (std::chrono::steady_clock::now() - m_lastSave < interval) {
        return false;
    }
    return saveLocked();
}

std::size_t LocalDigests::size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records.size();
}

bool LocalDigests::saveLocked()
{
    // Unchanged, and every record still in use: the file already says all there is to say.
    if (!m_dirty && std::all_of(m_records.begin(), m_records.end(),
                                [](const auto& entry) { return entry.second.used; })) {
        return true;
    }
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (!DirectoryIdentity(device, inode)) {
        return false;
    }
    std::string bytes = kCacheHeader + " " + std::to_string(device) + " " + std::to_string(inode) + "\n";
    std::size_t count = 0;
    for (const auto& [name, record] : m_records) {
        if (!record.used) {
            continue;
        }
        const FileStatus& status = record.status;
        bytes += record.digest + " " + std::to_string(status.device) + " " + std::to_string(status.inode) +
                 " " + std::to_string(status.size) + " " + std::to_string(status.modifiedNs) + " " +
                 std::to_string(status.changedNs) + " " + std::to_string(name.size()) + " " + name + "\n";
        ++count;
    }
    bytes += kCacheTrailer + " " + std::to_string(count) + " " +
             ComputeBytesSha1(bytes.data(), bytes.size()) + "\n";

    // One temporary name per process: the launcher lock keeps a second launcher out anyway.
    const fs::path temporary = m_cacheFile.string() + ".tmp";
    FileManager& files = FileManager::GetInstance();
    if (!WriteWholeFile(temporary, bytes) || !files.RenameOver(temporary, m_cacheFile)) {
        (void)files.RemoveFile(temporary, true);
        return false;
    }
    m_dirty = false;
    m_lastSave = std::chrono::steady_clock::now();
    return true;
}

bool HashLocalFile(const fs::path& path, LocalDigests* cache, bool trustCache, std::string& digest,
                   DigestKind kind)
{
    digest.clear();
    const std::int64_t readStarted = NowNs();
    NativeFile file = NativeFile::OpenForReading(path);
    FileStatus status;
    if (!file.isOpen()) {
        // A regular file that cannot be opened gives the digest of the bytes that could be read:
        // none. It is never recorded.
        FileStatus ignored;
        if (!ReadFileStatus(path, ignored)) {
            return false;
        }
        digest = ComputeBytesDigest("", 0, kind);
        return true;
    }
    if (!ReadFileStatus(file, path, status)) {
        return false;
    }
    if (cache != nullptr && trustCache && cache->find(path, status, digest)) {
        return true;
    }
    digest = ComputeOpenFileDigest(file, kind);
    FileStatus after;
    if (cache == nullptr) {
        return true;
    }
    // A file that changed while it was read, or only just before, may hold other bytes than
    // those hashed under its status: its digest is used for this run but not kept.
    if (!ReadFileStatus(file, path, after) || after != status ||
        !cache->settled(status, readStarted)) {
        cache->forget(path);
        return true;
    }
    cache->record(path, status, digest);
    return true;
}
