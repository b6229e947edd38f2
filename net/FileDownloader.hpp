#pragma once
// The download layer's contract with the rest of the launcher: a downloader for one file, the
// listener it reports stored bytes to, and the event set the worker reports to.

#include "net/WorkerEvent.hpp"

#include <boost/filesystem/path.hpp>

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
        std::string host;
        std::string remotePath;
        boost::filesystem::path localPath;
        std::string fileName;
        // When set, the finished file replaces the local one only if its SHA-1 equals this.
        std::optional<std::string> expectedSha1;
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
    // The digest (40 lowercase hexadecimal digits, compared exactly) the file must have before
    // it may replace the local one.
    void setExpectedDigest(const std::string& sha1) { m_data->expectedSha1 = sha1; }
    const InnerData& data() const { return *m_data; }

protected:
    // Called by the transport after each piece of the body is written: an interruption point
    // of the worker thread first, then the listener.
    void notifyReceived(std::uint64_t count);

private:
    std::shared_ptr<InnerData> m_data;
};

} // namespace vodrin
