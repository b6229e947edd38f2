#pragma once
// The download layer's contract with the rest of the launcher: a downloader for one file, the
// listener it reports stored bytes to, and the event set the worker reports to.

#include "net/WorkerEvent.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vodrin {

class FileDownloadListener {
public:
    virtual ~FileDownloadListener() = default;
    // Bytes stored by the latest write, never a running total.
    virtual void onDataReceived(std::uint64_t /*count*/) {}
    virtual void onMessage(const std::string& /*text*/) {}
    virtual void onValue(std::uint64_t /*value*/) {}
};

// The slowest transfer kept, from a download host or the version server: 30 KiB in any 30
// seconds, 1 KiB/s on average. A window that long rides out TCP's own retransmission pauses, and
// the rate is far below any link that can bring a game up to date (a modem's 56 kbit/s shared by
// four transfers still gives 1.7 KiB/s each).
inline constexpr std::uint64_t kFloorBytes = 30 * 1024;
inline constexpr std::chrono::milliseconds kFloorWindow{30000};

// Holds a transfer back to a rate shared with others: pace() is called with the size of each
// piece after it was stored and returns when the next piece may be read. Called on the thread
// that runs download(), possibly from several downloads at once.
class TransferPace {
public:
    virtual ~TransferPace() = default;
    virtual void pace(std::uint64_t count) = 0;
    // The most a transfer should read at once.
    virtual std::size_t largestPiece() const { return SIZE_MAX; }
};

// How a download ended, for a caller that decides what to try next.
enum class DownloadOutcome {
    Done,           // the complete, verified file stands at the local path
    HostFailed,     // the host could not be reached, refused the request, stalled, cut it, was
                    // slower than the floor rate, or announced or sent another length than expected
    LocalFailed,    // a folder, the temporary file or the final move could not be made here
    DigestMismatch, // the bytes arrived but were not the expected ones; the temporary file is gone.
                    // The host served them: it has failed for this file
    Discarded,      // the host refused the continuation (the temporary file was already whole or
                    // longer than the file); the temporary file is gone
};

class EventSet {
public:
    virtual ~EventSet() = default;
    virtual void onEvent(WorkerEvent& /*event*/) {}
};

// One file from one host. Made for one call of download and then dropped.
class FileDownloader {
public:
    struct InnerData {
        FileDownloadListener* listener = nullptr; // not owned; set by the owner before download
        TransferPace* pace = nullptr;             // not owned; optional
        std::string host;
        std::string remotePath;
        boost::filesystem::path localPath;
        std::string fileName;
        // When set, the finished file replaces the local one only if its SHA-1 equals this.
        std::optional<std::string> expectedSha1;
        // When set, the same for its SHA-256 (a signed release), whatever its SHA-1.
        std::optional<std::string> expectedSha256;
        // When set, the file's whole length: a host that announces another or sends more has
        // failed.
        std::optional<std::uint64_t> expectedSize;
        // The slowest transfer kept: fewer than floorBytes in any floorWindow of transfer (time
        // held back by the pace not counted) and the host has failed. A zero window: no floor.
        std::uint64_t floorBytes = 0;
        std::chrono::milliseconds floorWindow{0};
        // The verified file stays at the temporary path instead of replacing the local one: the
        // caller (a package is unpacked from it first) moves it into place.
        bool keepTemporary = false;
    };

    FileDownloader(const std::string& host, const std::string& remotePath, const std::string& fileName,
                   const boost::filesystem::path& localPath);
    virtual ~FileDownloader() = default;
    FileDownloader(const FileDownloader&) = delete;
    FileDownloader& operator=(const FileDownloader&) = delete;

    // True only when the complete file stands at the local path. resume continues a temporary
    // file left by an earlier attempt instead of starting anew.
    virtual bool download(bool resume) = 0;

    void setListener(FileDownloadListener* listener) { m_data->listener = listener; }
    void setPace(TransferPace* pace) { m_data->pace = pace; }
    // The digest (40 lowercase hexadecimal digits, compared exactly) the file must have before
    // it may replace the local one.
    void setExpectedDigest(const std::string& sha1) { m_data->expectedSha1 = sha1; }
    // The SHA-256 (64 lowercase hexadecimal digits) the file must have as well.
    void setExpectedSha256(const std::string& sha256) { m_data->expectedSha256 = sha256; }
    void setExpectedSize(std::uint64_t size) { m_data->expectedSize = size; }
    void setFloorRate(std::uint64_t bytes, std::chrono::milliseconds window)
    {
        m_data->floorBytes = bytes;
        m_data->floorWindow = window;
    }
    void setKeepTemporary(bool keep) { m_data->keepTemporary = keep; }
    const InnerData& data() const { return *m_data; }
    // After download: how it ended, and how many bytes of the temporary file an earlier attempt
    // had left (0 for a fresh start).
    DownloadOutcome outcome() const { return m_outcome; }
    std::uint64_t resumedFrom() const { return m_resumedFrom; }

protected:
    // Called by the transport after each piece of the body is written: an interruption point
    // of the calling thread first, then the listener, then the pace.
    void notifyReceived(std::uint64_t count);
    void setOutcome(DownloadOutcome outcome) { m_outcome = outcome; }
    void setResumedFrom(std::uint64_t bytes) { m_resumedFrom = bytes; }

private:
    std::shared_ptr<InnerData> m_data;
    DownloadOutcome m_outcome = DownloadOutcome::HostFailed;
    std::uint64_t m_resumedFrom = 0;
};

} // namespace vodrin
