#include "net/HttpFileDownloader.hpp"

#include "net/HostPort.hpp"
#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/Sha1Pipeline.hpp"
#include "support/Text.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

namespace fs = boost::filesystem;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace vodrin {

namespace {

const GbkText kPreparing{"准备下载："};
const GbkText kResolveFailed{"主机解析错误："};
const GbkText kCreateDirFailed{"创建存储目录失败:"};
const GbkText kOpenOutputFailed{"打开输出文件失败:"};
const GbkText kConnectFailed{"连接到服务器失败："};
const GbkText kSendFailed{"服务器请求发送失败"};
const GbkText kHeadNotReceived{"接收头部信息失败"};
const GbkText kHeadParseFailed{"解析头部信息失败"};
const GbkText kWriteFailed{"写文件失。磁盘空间是否足够"};
const GbkText kStartBeyondSize{"起始下载文件位置大于文件尺寸"};
const GbkText kConnectionClosed{"连接断开："};
const GbkText kBodyReadFailed{"下载文件内容失败："};
const GbkText kRenameFailed{"保存下载文件失败:移动临时文件失败. 尝试直接复制文件"};
const GbkText kCopyFailed{"保存下载文件失败:复制临时文件失败."};
const GbkText kDigestMismatch{"下载文件校验失败:"};
const GbkText kHeadTooLarge{"响应头超过长度限制(字节):"};
const GbkText kBodyTooLong{"收到的数据超过Content-Range声明的总长度"};
const GbkText kSizeDiffers{"服务器声明的文件长度与清单不符:"};
const GbkText kTooSlow{"下载速度低于下限,改用其他服务器(字节/秒):"};
const GbkText kSha256Mismatch{"下载文件SHA-256校验失败:"};
// Detail lines that follow the lines above where those alone do not let an operator act.
const GbkText kGameFile{"游戏文件:"};
const GbkText kSavedAs{"保存到:"};
const GbkText kServerAnswer{"服务器应答:"};
const GbkText kAskedUrl{"地址:"};

// The status line is the server's text: bounded and made printable before it joins the log.
constexpr std::size_t kLoggedStatusLineLimit = 200;

const std::string kTemporarySuffix = ".tmp";
const std::string kHeadEnd = "\r\n\r\n";
const std::uint32_t kStatusRangeNotSatisfiable = 416;

// Request line and fixed headers; the Host line carries the host exactly as the manifest wrote
// it, port included.
std::string BuildRequestHead(const std::string& host, const std::string& remotePath)
{
    return "GET /" + remotePath + " HTTP/1.0\r\n" + "Host: " + host + "\r\n" + "Accept: */*\r\n" +
           "Connection: close\r\n";
}

// std::to_string, not a stream: a stream would follow a global locale that groups digits.
std::string BuildRangeLines(std::uint64_t position)
{
    return "Range: bytes=" + std::to_string(position) + "-\r\n\r\n";
}

// The I/O services of downloads that ended cleanly, for the next download of the run. On Windows
// a service starts a thread of its own for its timers, which would otherwise start and end with
// every file. Never destroyed: a service kept here may belong to a thread still running at exit.
class SpareIoContexts {
public:
    std::unique_ptr<boost::asio::io_context> take()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_spare.empty()) {
                std::unique_ptr<boost::asio::io_context> io = std::move(m_spare.back());
                m_spare.pop_back();
                io->restart();
                return io;
            }
        }
        return std::make_unique<boost::asio::io_context>();
    }

    void give(std::unique_ptr<boost::asio::io_context> io)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_spare.size() < kKept) {
            m_spare.push_back(std::move(io));
        }
    }

private:
    static constexpr std::size_t kKept = 16;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<boost::asio::io_context>> m_spare;
};

SpareIoContexts& Spares()
{
    static SpareIoContexts* const spares = new SpareIoContexts;
    return *spares;
}

// Holds a download's I/O service; gives it back for reuse only when the download marked it clean
// (its run() ended with no work left), and only after everything bound to it is gone, which its
// place as the record's first member makes sure of.
struct IoContextLease {
    IoContextLease() : io(Spares().take()) {}
    ~IoContextLease()
    {
        if (clean) {
            Spares().give(std::move(io));
        }
    }
    IoContextLease(const IoContextLease&) = delete;
    IoContextLease& operator=(const IoContextLease&) = delete;

    std::unique_ptr<boost::asio::io_context> io;
    bool clean = false;
};

} // namespace

fs::path TemporaryPathFor(const fs::path& localPath)
{
    fs::path temporary = localPath;
    temporary += kTemporarySuffix;
    return temporary;
}

// The state of one download. Its completions run only inside download(), on the caller's
// thread, and the I/O service that holds them is a member: a completion never outlives this
// record, so completions refer to it by plain pointer (a shared reference held by a completion
// still queued in the service would keep the record alive for ever after an exception).
struct HttpFileDownloader::InterData {
    explicit InterData(HttpFileDownloader* owner_)
        : io(*lease.io), owner(owner_), head(kHttpHeadLimit), resolver(io), socket(io), idleTimer(io),
          floorTimer(io)
    {
    }

    ~InterData() { FileManager::GetInstance().CloseFile(output); }

    InterData(const InterData&) = delete;
    InterData& operator=(const InterData&) = delete;

    void startResolve();
    // Moves the deadline of the current step to kHttpIdleTimeout from now. The timer's wait is
    // renewed only when it ends before the deadline, not on every body read.
    void armIdleTimer();
    void waitForDeadline();
    void handleIdleTimeout(const error_code& error);
    // Cancels the idle timer and the floor-rate check: nothing then keeps the service running.
    void cancelIdleTimer();
    void armFloorCheck(std::chrono::steady_clock::duration after);
    void handleFloorCheck(const error_code& error);
    void handleResolve(const error_code& error, const tcp::resolver::results_type& results);
    void handleConnect(const error_code& error);
    void sendRequest(std::uint64_t startPosition);
    void handleWrite(const error_code& error);
    void handleReadHead(const error_code& error, std::size_t headLength);
    // Parses the head at the front of the head buffer into responseHead and consumes it; the
    // bytes after its empty line stay there as the start of the body. See ParseResponseHead.
    bool parseResponseHead(std::size_t headLength, std::string& conversionError);
    void startReadBody();
    void handleReadBody(const error_code& error, std::size_t count);
    // Writes the bytes to the output file, hands them to the digests and reports them; false
    // when the write failed (logged). storePiece hands the piece itself over and takes the next
    // empty one.
    bool storeBytes(const void* data, std::size_t count);
    bool storePiece();
    // Counts stored bytes: the position, the floor rate's window, the listener and the pace.
    void reportStored(std::size_t count);
    // Ends the transfer with this outcome: no more network steps.
    void fail(DownloadOutcome outcome);
    // Whether the downloaded file may replace the target: its digest matches the expected one
    // (when one was set). A mismatch is logged and the temporary file deleted.
    bool verifyTemporaryFile();
    void deleteTemporaryFile();
    // The detail line of a failed connection: the host's name and port.
    void logPeer() const;

    // Declared before everything bound to the service, so that it goes last.
    IoContextLease lease;
    boost::asio::io_context& io;
    HttpFileDownloader* owner;
    HttpResponseHead responseHead;
    boost::asio::streambuf head; // holds at most kHttpHeadLimit bytes
    Sha1Pipeline::Piece piece;   // the next body read lands here
    boost::asio::streambuf request;
    std::uint64_t totalSize = 0;
    std::uint64_t position = 0;
    fs::path targetPath;
    fs::path temporaryPath;
    std::string requestHead;
    std::string statusLine; // first line of the response head, for the log
    FileManager::FileHandle output;
    // The digests of the temporary file's bytes, when expected ones were set: the SHA-1 first
    // when one is expected, then the SHA-256.
    std::unique_ptr<Sha1Pipeline> digests;
    // The floor rate's current window: when it began, what it brought, and how long the pace
    // held the transfer back in it (not the host's doing).
    std::chrono::steady_clock::time_point windowStart;
    std::uint64_t windowBytes = 0;
    std::chrono::steady_clock::duration pacedInWindow{0};
    tcp::resolver resolver;
    tcp::socket socket;
    tcp::resolver::results_type endpoints;
    boost::asio::steady_timer idleTimer;
    std::chrono::steady_clock::time_point idleDeadline;
    bool idleWaiting = false; // a wait of idleTimer is pending
    bool idleStopped = false; // cancelIdleTimer was called: no wait is renewed
    boost::asio::steady_timer floorTimer;
    bool resume = false;
    // The bytes were found wrong and the temporary file deleted: nothing may replace the target,
    // even where the position happens to equal the total.
    bool discarded = false;
};

bool HttpFileDownloader::InterData::parseResponseHead(std::size_t headLength, std::string& conversionError)
{
    const std::string_view text(static_cast<const char*>(head.data().data()), headLength);
    const std::string_view firstLine = text.substr(0, std::min(text.find("\r\n"), kLoggedStatusLineLimit));
    statusLine = PrintableNarrow(firstLine);
    const bool parsed = ParseResponseHead(text, responseHead, conversionError);
    head.consume(headLength);
    return parsed;
}

void HttpFileDownloader::InterData::startResolve()
{
    const HostPort hostPort = SplitHostPort(owner->data().host, kHttpDefaultPort);
    // On this thread: nothing else of the download can go on before the address is known, and
    // an asynchronous resolve would start a thread of its own for every file.
    error_code error;
    const tcp::resolver::results_type results = resolver.resolve(
        hostPort.name, hostPort.port, tcp::resolver::numeric_service | tcp::resolver::all_matching, error);
    handleResolve(error, results);
}

void HttpFileDownloader::InterData::armIdleTimer()
{
    idleDeadline = std::chrono::steady_clock::now() + kHttpIdleTimeout;
    idleStopped = false;
    if (!idleWaiting) {
        waitForDeadline();
    }
}

void HttpFileDownloader::InterData::waitForDeadline()
{
    try {
        idleTimer.expires_at(idleDeadline);
    } catch (const boost::system::system_error& error) {
        LogLine(error.what());
    }
    idleWaiting = true;
    idleTimer.async_wait([this](const error_code& error) { handleIdleTimeout(error); });
}

void HttpFileDownloader::InterData::handleIdleTimeout(const error_code& error)
{
    idleWaiting = false;
    if (idleStopped) {
        return;
    }
    // A wait that ended before the deadline (a later step moved it, or the wait was cancelled
    // by a renewal) goes on until it.
    if (error || idleDeadline > std::chrono::steady_clock::now()) {
        waitForDeadline();
        return;
    }
    error_code ignored;
    (void)socket.close(ignored);
}

void HttpFileDownloader::InterData::cancelIdleTimer()
{
    idleStopped = true;
    try {
        (void)idleTimer.cancel();
        (void)floorTimer.cancel();
    } catch (const boost::system::system_error&) {
        // Nothing is waiting that could keep the service running.
    }
}

void HttpFileDownloader::InterData::armFloorCheck(std::chrono::steady_clock::duration after)
{
    try {
        floorTimer.expires_after(after);
    } catch (const boost::system::system_error& error) {
        LogLine(error.what());
        return;
    }
    floorTimer.async_wait([this](const error_code& error) { handleFloorCheck(error); });
}

// A host that trickles keeps every step under the idle limit and would hold its transfer slot for
// ever: each window must bring the floor's bytes, or the host has failed and the next one goes on.
void HttpFileDownloader::InterData::handleFloorCheck(const error_code& error)
{
    if (error || !socket.is_open()) {
        return;
    }
    const FileDownloader::InnerData& options = owner->data();
    const auto now = std::chrono::steady_clock::now();
    const auto active = now - windowStart - pacedInWindow;
    if (active < options.floorWindow) {
        armFloorCheck(options.floorWindow - active);
        return;
    }
    if (windowBytes < options.floorBytes) {
        const auto seconds = std::max<std::int64_t>(
            1, std::chrono::duration_cast<std::chrono::seconds>(options.floorWindow).count());
        LogLine(kTooSlow, std::to_string(options.floorBytes / static_cast<std::uint64_t>(seconds)),
                std::to_string(windowBytes) + "/" + std::to_string(seconds) + "s");
        logPeer();
        error_code ignored;
        (void)socket.close(ignored); // the pending step ends with an error and the host has failed
        return;
    }
    windowStart = now;
    windowBytes = 0;
    pacedInWindow = std::chrono::steady_clock::duration::zero();
    armFloorCheck(options.floorWindow);
}

void HttpFileDownloader::InterData::handleResolve(const error_code& error,
                                                  const tcp::resolver::results_type& results)
{
    FileManager& files = FileManager::GetInstance();
    if (error) {
        LogLine(kResolveFailed, owner->data().host, error.message());
        fail(DownloadOutcome::HostFailed);
        return;
    }

    targetPath = owner->data().localPath;
    const fs::path folder = targetPath.parent_path();
    if (!folder.empty() && !files.CreateDirectories(folder)) {
        LogLine(kCreateDirFailed, NarrowFromPath(folder));
        fail(DownloadOutcome::LocalFailed);
        return;
    }
    temporaryPath = TemporaryPathFor(targetPath);

    std::vector<DigestKind> kinds;
    if (owner->data().expectedSha1) {
        kinds.push_back(DigestKind::Sha1);
    }
    if (owner->data().expectedSha256) {
        kinds.push_back(DigestKind::Sha256);
    }
    if (!kinds.empty()) {
        digests = std::make_unique<Sha1Pipeline>(kinds);
    }

    const bool continuing = resume && files.IsFile(temporaryPath);
    std::uint64_t hashedPrefix = 0;
    if (continuing && digests) {
        // Read what an earlier attempt left before opening it for writing: on Windows the writer
        // shares the file with no one, so no read could follow.
        hashedPrefix = digests->addFilePrefix(temporaryPath, std::numeric_limits<std::uint64_t>::max());
    }
    output = files.OpenForWrite(temporaryPath, continuing);
    if (!output) {
        LogLine(kOpenOutputFailed, NarrowFromPath(temporaryPath));
        fail(DownloadOutcome::LocalFailed);
        return;
    }
    if (continuing) {
        const std::int64_t length = files.TellPosition(*output);
        position = length > 0 ? static_cast<std::uint64_t>(length) : 0;
        if (digests && hashedPrefix != position) {
            // The kept bytes could not all be read: their digest would be wrong, so start over.
            output.reset();
            output = files.OpenForWrite(temporaryPath, false);
            if (!output) {
                LogLine(kOpenOutputFailed, NarrowFromPath(temporaryPath));
                fail(DownloadOutcome::LocalFailed);
                return;
            }
            position = 0;
            digests = std::make_unique<Sha1Pipeline>(kinds);
        }
        owner->setResumedFrom(position);
    }

    requestHead = BuildRequestHead(owner->data().host, owner->data().remotePath);
    endpoints = results;
    armIdleTimer();
    boost::asio::async_connect(
        socket, endpoints,
        [this](const error_code& connectError, const tcp::endpoint&) { handleConnect(connectError); });
}

void HttpFileDownloader::InterData::handleConnect(const error_code& error)
{
    if (error) {
        LogLine(kConnectFailed, error.message());
        logPeer();
        fail(DownloadOutcome::HostFailed);
        return;
    }
    if (owner->data().floorWindow.count() > 0) {
        windowStart = std::chrono::steady_clock::now();
        armFloorCheck(owner->data().floorWindow);
    }
    sendRequest(position);
}

void HttpFileDownloader::InterData::sendRequest(std::uint64_t startPosition)
{
    std::ostream out(&request);
    out << requestHead << BuildRangeLines(startPosition);
    armIdleTimer();
    boost::asio::async_write(socket, request,
                             [this](const error_code& error, std::size_t) { handleWrite(error); });
}

void HttpFileDownloader::InterData::handleWrite(const error_code& error)
{
    if (error) {
        LogLine(kSendFailed, error.message());
        logPeer();
        fail(DownloadOutcome::HostFailed);
        return;
    }
    armIdleTimer();
    // The head buffer's own limit bounds what a head without an end can make us hold.
    boost::asio::async_read_until(
        socket, head, kHeadEnd,
        [this](const error_code& readError, std::size_t length) { handleReadHead(readError, length); });
}

void HttpFileDownloader::InterData::handleReadHead(const error_code& error, std::size_t headLength)
{
    if (error == boost::asio::error::not_found) {
        LogLine(kHeadNotReceived, kHeadTooLarge.str() + std::to_string(kHttpHeadLimit));
        fail(DownloadOutcome::HostFailed);
        error_code ignored;
        (void)socket.close(ignored);
        return;
    }
    if (error) {
        LogLine(kHeadNotReceived, error.message());
        logPeer();
        fail(DownloadOutcome::HostFailed);
        return;
    }

    std::string conversionError;
    if (!parseResponseHead(headLength, conversionError)) {
        DownloadOutcome outcome = DownloadOutcome::HostFailed;
        if (responseHead.statusCode == kStatusRangeNotSatisfiable && position > 0) {
            // The temporary file already holds at least the whole file: start over.
            deleteTemporaryFile();
            outcome = DownloadOutcome::Discarded;
        } else if (responseHead.statusCode == kStatusRangeNotSatisfiable) {
            deleteTemporaryFile();
        }
        if (conversionError.empty()) {
            LogLine(kHeadParseFailed);
        } else {
            LogLine(kHeadParseFailed, conversionError);
        }
        LogLine(kServerAnswer, statusLine,
                kAskedUrl.str() + " http://" + PrintableNarrow(owner->data().host) + "/" +
                    PrintableNarrow(owner->data().remotePath));
        fail(outcome);
        return;
    }
    totalSize = responseHead.totalSize;
    const std::optional<std::uint64_t>& expectedSize = owner->data().expectedSize;
    if (expectedSize && totalSize != *expectedSize) {
        // The manifest says how long the file is: a host that announces another length would
        // write on until the disk is full, or hand over another file.
        LogLine(kSizeDiffers, std::to_string(totalSize), std::to_string(*expectedSize));
        logPeer();
        fail(DownloadOutcome::HostFailed);
        error_code ignored;
        (void)socket.close(ignored);
        return;
    }

    // Body bytes that came with the head and would end beyond the total are never written.
    if (position + head.size() > totalSize || position > totalSize) {
        LogLine(kStartBeyondSize);
        deleteTemporaryFile();
        fail(position > 0 ? DownloadOutcome::Discarded : DownloadOutcome::HostFailed);
        return;
    }
    if (head.size() > 0) {
        const bool stored = storeBytes(head.data().data(), head.size());
        head.consume(head.size());
        if (!stored) {
            fail(DownloadOutcome::LocalFailed);
            return;
        }
    }
    startReadBody();
}

void HttpFileDownloader::InterData::startReadBody()
{
    armIdleTimer();
    // Reads land in the few buffers the digests hand back, which stay in the CPU's cache.
    if (!piece.bytes) {
        piece = digests ? digests->emptyPiece(kHttpBodyReadSize) : Sha1Pipeline::Piece(kHttpBodyReadSize);
    }
    std::size_t readSize = piece.capacity;
    if (owner->data().pace != nullptr) {
        readSize = std::min(readSize, owner->data().pace->largestPiece());
    }
    socket.async_read_some(
        boost::asio::buffer(piece.bytes.get(), readSize),
        [this](const error_code& error, std::size_t count) { handleReadBody(error, count); });
}

void HttpFileDownloader::InterData::handleReadBody(const error_code& error, std::size_t count)
{
    piece.size = count;
    if (error == boost::asio::error::eof) {
        if (position != totalSize) {
            LogLine(kConnectionClosed, error.message());
            logPeer();
        }
        owner->setOutcome(DownloadOutcome::HostFailed);
        cancelIdleTimer();
        FileManager::GetInstance().CloseFile(output);
        socket.close();
        return;
    }
    if (error) {
        LogLine(kBodyReadFailed, error.message());
        logPeer();
        fail(DownloadOutcome::HostFailed);
        return;
    }
    if (position + count > totalSize) {
        // A host that sends more than it announced is broken or hostile: what it sent cannot be
        // trusted, and it must not fill the disk.
        LogLine(kBodyReadFailed, kBodyTooLong);
        deleteTemporaryFile();
        fail(DownloadOutcome::HostFailed);
        error_code ignored;
        (void)socket.close(ignored);
        return;
    }
    if (!storePiece()) {
        fail(DownloadOutcome::LocalFailed);
        return;
    }
    startReadBody();
}

bool HttpFileDownloader::InterData::storeBytes(const void* data, std::size_t count)
{
    if (!FileManager::GetInstance().WriteAll(*output, data, static_cast<std::int64_t>(count))) {
        LogLine(kWriteFailed);
        return false;
    }
    if (digests) {
        digests->add(data, count);
    }
    reportStored(count);
    return true;
}

bool HttpFileDownloader::InterData::storePiece()
{
    const std::size_t count = piece.size;
    if (!FileManager::GetInstance().WriteAll(*output, piece.bytes.get(), static_cast<std::int64_t>(count))) {
        LogLine(kWriteFailed);
        return false;
    }
    if (digests) {
        // Hashed from the buffer that was written, while the next piece arrives.
        digests->add(std::move(piece));
        piece = Sha1Pipeline::Piece();
    }
    reportStored(count);
    return true;
}

void HttpFileDownloader::InterData::reportStored(std::size_t count)
{
    position += count;
    windowBytes += count;
    const auto before = std::chrono::steady_clock::now();
    owner->notifyReceived(count);
    pacedInWindow += std::chrono::steady_clock::now() - before;
}

void HttpFileDownloader::InterData::fail(DownloadOutcome outcome)
{
    owner->setOutcome(outcome);
    cancelIdleTimer();
}

bool HttpFileDownloader::InterData::verifyTemporaryFile()
{
    const std::optional<std::string>& expected = owner->data().expectedSha1;
    const std::optional<std::string>& expected256 = owner->data().expectedSha256;
    bool right = true;
    if (digests) {
        const std::vector<std::string> actual = digests->finishAll();
        std::size_t next = 0;
        if (expected && next < actual.size()) {
            const std::string& sha1 = actual[next++];
            if (sha1 != *expected) {
                LogLine(kDigestMismatch.str() + NarrowFromPath(targetPath), sha1, *expected);
                right = false;
            }
        }
        // Checked whatever the SHA-1 says: two files of one SHA-1 can be made on purpose.
        if (right && expected256 && next < actual.size()) {
            const std::string& sha256 = actual[next];
            if (sha256 != *expected256) {
                LogLine(kSha256Mismatch.str() + NarrowFromPath(targetPath), sha256, *expected256);
                right = false;
            }
        }
    }
    digests.reset();
    if (right) {
        return true;
    }
    logPeer();
    (void)FileManager::GetInstance().RemoveFile(temporaryPath, true);
    owner->setOutcome(DownloadOutcome::DigestMismatch);
    return false;
}

void HttpFileDownloader::InterData::logPeer() const
{
    LogLine(HostPortDetail(SplitHostPort(owner->data().host, kHttpDefaultPort)));
}

void HttpFileDownloader::InterData::deleteTemporaryFile()
{
    discarded = true;
    FileManager& files = FileManager::GetInstance();
    files.CloseFile(output);
    (void)files.RemoveFile(temporaryPath, true);
}

HttpFileDownloader::HttpFileDownloader(const std::string& host, const std::string& remotePath,
                                       const std::string& fileName, const fs::path& localPath)
    : FileDownloader(host, remotePath, fileName, localPath), m_inter(std::make_shared<InterData>(this))
{
}

HttpFileDownloader::~HttpFileDownloader() = default;

bool HttpFileDownloader::download(bool resume)
{
    InterData& inter = *m_inter;
    FileManager& files = FileManager::GetInstance();
    LogLine(kPreparing, data().remotePath);
    LogLine(kGameFile, PrintableNarrow(data().fileName),
            kSavedAs.str() + " " + NarrowFromPath(data().localPath));
    inter.resume = resume;
    setOutcome(DownloadOutcome::HostFailed);
    setResumedFrom(0);
    inter.armIdleTimer();
    inter.startResolve();
    inter.io.run();
    // Left here by an exception instead, the service may still hold completions bound to this
    // download: it then goes with it.
    inter.lease.clean = true;

    files.CloseFile(inter.output);
    error_code ignored;
    (void)inter.socket.close(ignored);
    if (inter.discarded || inter.totalSize == 0 || inter.position != inter.totalSize ||
        !inter.verifyTemporaryFile()) {
        return false;
    }

    if (data().keepTemporary) {
        setOutcome(DownloadOutcome::Done);
        return true;
    }
    // One step: a cut leaves the old file or the new one, never neither. A read-only file or a
    // link at the target is replaced too.
    if (files.RenameOver(inter.temporaryPath, inter.targetPath)) {
        setOutcome(DownloadOutcome::Done);
        return true;
    }
    LogLine(kRenameFailed);
    if (files.CopyFileTo(inter.targetPath, inter.temporaryPath)) {
        (void)files.RemoveFile(inter.temporaryPath, false);
        setOutcome(DownloadOutcome::Done);
        return true;
    }
    LogLine(kCopyFailed, NarrowFromPath(inter.temporaryPath));
    setOutcome(DownloadOutcome::LocalFailed);
    return false;
}

} // namespace vodrin
