#pragma once
// vodrin::RangeFetcher: parts of one file from one host, over HTTP/1.0 as the whole-file
// downloader asks (one connection per request, the host closing it after the answer), and small
// side files whole (a chunk map).
//
// Calls block the calling thread; each network step may be silent for kHttpIdleTimeout at most.
// Stored bytes are reported to the listener and held back by the pace like a download's, after an
// interruption point of the calling thread.

#include "net/FileDownloader.hpp"
#include "net/MultiRangeReader.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vodrin {

enum class RangeFetchResult {
    Done,       // every range asked was delivered
    WholeFile,  // the host answered with the whole file (200), and all of it was delivered from 0
    SingleOnly, // the host merged, reordered or refused several ranges at once: ask what is left
                // one range at a time (the ranges delivered before it stay delivered)
    HostFailed, // the host could not be reached, stalled, or answered what was not asked
    LocalFailed // the sink refused the bytes
};

enum class SmallFetchResult { Got, NotFound, Failed };

class RangeFetcher {
public:
    // Receives the file's bytes at their offsets as they arrive; false stops the fetch.
    using Sink = MultiRangeReader::Sink;

    // total: the file's length, as the manifest gives it; every answer must name it.
    RangeFetcher(std::string host, std::string remotePath, std::uint64_t total);

    void setListener(FileDownloadListener* listener) { m_listener = listener; }
    void setPace(TransferPace* pace) { m_pace = pace; }

    // One request for ranges (sorted, disjoint, inside the file, at most kRangesPerRequest).
    // rangesDone: how many of them, from the first, were delivered whole.
    RangeFetchResult fetch(const std::vector<ByteRange>& ranges, const Sink& sink, std::size_t& rangesDone);

    // remotePath whole, without a Range line: Got (body holds it) for a 200 of at most limit
    // bytes, NotFound for a 404, Failed for anything else (why() says what).
    SmallFetchResult fetchSmall(const std::string& remotePath, std::size_t limit, std::string& body);

    // Whether the latest fetch is being answered with the whole file (200): the offsets a sink
    // gets then run from 0 over the whole file.
    bool answeringWhole() const { return m_answeringWhole; }
    // Why the latest call did not end with Done or Got (ASCII).
    const std::string& why() const { return m_why; }
    // Bytes of the file received in all calls (what the host sent beyond part heads).
    std::uint64_t received() const { return m_received; }

private:
    struct Connection;

    bool deliver(const Sink& sink, std::uint64_t offset, const char* data, std::size_t size);

    std::string m_host;
    std::string m_remotePath;
    std::uint64_t m_total;
    FileDownloadListener* m_listener = nullptr;
    TransferPace* m_pace = nullptr;
    std::string m_why;
    std::uint64_t m_received = 0;
    bool m_answeringWhole = false;
};

} // namespace vodrin
