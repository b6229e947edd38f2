#pragma once
// vodrin::HttpFileDownloader: one file from one update host over HTTP/1.0 with a Range request.
//
// download() blocks the calling thread and runs all network work on a private Asio I/O service
// on that thread. The body goes into the local path with ".tmp" appended, which is put in the
// local path's place only when the whole file has arrived and, when an expected digest was set,
// matches it; a file that does not match is deleted and the local file stays as it was. The
// digests are computed from the bytes as they arrive (a continued file's earlier part first), on
// a thread of their own (see Sha1Pipeline). Several downloads may run at once, each on its own
// thread; the host's name is resolved on it. The head
// may be at most kHttpHeadLimit bytes and the body no longer than its Content-Range total. The
// host may carry a port ("name:port", "[v6addr]:port"); without one port 80 is used. Every failure is logged
// and gives the result false; nothing is retried inside the call. Exceptions leave download() only for a
// failure of the I/O service itself, a failure to close the socket at the end of the body, and
// the worker thread's interruption (boost::thread_interrupted, from notifyReceived).

#include "net/FileDownloader.hpp"
#include "net/HttpResponseHead.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vodrin {

// Silence allowed in any single network step (connect, send, head, each body read).
inline constexpr std::chrono::seconds kHttpIdleTimeout{6};
// Free space offered to each body read; a read completes with whatever has arrived. Each read
// lands in a buffer of its own that goes to the digests whole, so this is also a hashed piece.
inline constexpr std::size_t kHttpBodyReadSize = 262144; // 256 KiB
inline const std::string kHttpDefaultPort = "80";

// Where a download into localPath keeps its bytes until they are complete and verified.
boost::filesystem::path TemporaryPathFor(const boost::filesystem::path& localPath);

class HttpFileDownloader : public FileDownloader {
public:
    struct InterData;

    HttpFileDownloader(const std::string& host, const std::string& remotePath, const std::string& fileName,
                       const boost::filesystem::path& localPath);
    ~HttpFileDownloader() override;

    // True only when the complete file stands at the local path. With resume, a temporary file
    // left by an earlier attempt is continued; otherwise it is started anew. One call per object.
    bool download(bool resume) override;

private:
    std::shared_ptr<InterData> m_inter;
};

} // namespace vodrin
