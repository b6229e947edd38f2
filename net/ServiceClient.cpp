#include "net/ServiceClient.hpp"

#include "net/FileDownloader.hpp"
#include "net/HostPort.hpp"
#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/ServiceExtension.hpp"
#include "support/Text.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace asio = boost::asio;
namespace fs = boost::filesystem;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

const GbkText kMsgConnectFailed{"连接服务器失败:"};
const GbkText kMsgServerError{"服务器返回错误文件下载信息"};
const GbkText kMsgDownloadDone{" 文件下载完成 原始sha1:"};
const GbkText kMsgOpenFailed{"打开文件失败:"};
const GbkText kMsgStalled{"服务器长时间没有响应:"};
const GbkText kMsgTooLong{"服务器返回的长度超出限制:"};
const GbkText kMsgConnectTimedOut{"连接超时"};
const GbkText kMsgTooSlow{"服务器传输速度低于下限:"};

// Piece size for content that goes to a temporary file.
constexpr std::size_t kContentPiece = 64 * 1024;

enum class IoOutcome { Done, Error, Stalled, TooSlow };

} // namespace

struct ServiceConnection::Impl {
    asio::io_context io;
    tcp::socket socket{io};
    std::chrono::milliseconds stallLimit = kServiceStallLimit;
    std::uint64_t floorBytes = vodrin::kFloorBytes;
    std::chrono::milliseconds floorWindow = vodrin::kFloorWindow;
    // The floor's current window within the exchange: when it began and what it brought.
    std::chrono::steady_clock::time_point windowStart;
    std::uint64_t windowBytes = 0;

    void startExchange()
    {
        windowStart = std::chrono::steady_clock::now();
        windowBytes = 0;
    }

    // Runs the one pending operation for at most limit. When the limit passes first, the socket
    // is closed, which makes the operation complete with an error, and true is returned.
    bool run(std::chrono::steady_clock::duration limit)
    {
        io.restart();
        io.run_for(limit);
        if (io.stopped()) {
            return false;
        }
        error_code ignored;
        socket.close(ignored);
        io.run();
        return true;
    }

    // Every wait for more bytes is bounded by the stall limit, so a slow but living server is
    // never cut off, while a silent one is.
    IoOutcome readExactly(void* data, std::size_t size, error_code& ec)
    {
        char* next = static_cast<char*>(data);
        while (size > 0) {
            std::size_t got = 0;
            socket.async_read_some(asio::buffer(next, size), [&](const error_code& error, std::size_t count) {
                ec = error;
                got = count;
            });
            if (run(stallLimit)) {
                return IoOutcome::Stalled;
            }
            if (ec) {
                return IoOutcome::Error;
            }
            next += got;
            size -= got;
            // Checked as bytes arrive: silence itself is the stall limit's to end.
            windowBytes += got;
            const auto now = std::chrono::steady_clock::now();
            if (floorWindow.count() > 0 && now - windowStart >= floorWindow) {
                if (windowBytes < floorBytes) {
                    error_code ignored;
                    socket.close(ignored);
                    return IoOutcome::TooSlow;
                }
                windowStart = now;
                windowBytes = 0;
            }
        }
        return IoOutcome::Done;
    }

    template <typename Buffers> IoOutcome writeAll(const Buffers& buffers, error_code& ec)
    {
        asio::async_write(socket, buffers, [&](const error_code& error, std::size_t) { ec = error; });
        if (run(stallLimit)) {
            return IoOutcome::Stalled;
        }
        return ec ? IoOutcome::Error : IoOutcome::Done;
    }

    IoOutcome readLength(std::uint32_t& value, error_code& ec)
    {
        unsigned char bytes[4] = {};
        const IoOutcome outcome = readExactly(bytes, sizeof(bytes), ec);
        value = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
        return outcome;
    }
};

ServiceConnection::ServiceConnection() : m_impl(std::make_unique<Impl>()) {}

ServiceConnection::~ServiceConnection() = default;

void ServiceConnection::setStallLimit(std::chrono::milliseconds limit)
{
    m_impl->stallLimit = limit;
}

void ServiceConnection::setFloorRate(std::uint64_t bytes, std::chrono::milliseconds window)
{
    m_impl->floorBytes = bytes;
    m_impl->floorWindow = window;
}

std::unique_ptr<ServiceConnection> openServiceConnection()
{
    return std::make_unique<ServiceConnection>();
}

bool connectService(ServiceConnection& connection, const std::string& host)
{
    ServiceConnection::Impl& c = connection.impl();
    const HostPort target = SplitHostPort(host, kVersionServerPort);

    error_code ec;
    tcp::resolver resolver(c.io);
    const tcp::resolver::results_type endpoints =
        resolver.resolve(target.name, target.port, tcp::resolver::numeric_service, ec);
    if (ec) {
        LogLine(ec.message());
        LogLine(HostPortDetail(target));
        return false;
    }

    // One limit for all endpoints together: a host with many dead addresses must not multiply it.
    bool connected = false;
    error_code connectError;
    asio::async_connect(c.socket, endpoints, [&](const error_code& error, const tcp::endpoint&) {
        connected = !error;
        connectError = error;
    });
    const bool timedOut = c.run(kServiceConnectLimit);
    if (!connected) {
        error_code ignored;
        c.socket.close(ignored);
        LogLine(kMsgConnectFailed, host);
        LogLine(HostPortDetail(target), timedOut ? kMsgConnectTimedOut.str() : connectError.message());
        return false;
    }

    return c.writeAll(asio::buffer(kServiceToken), ec) == IoOutcome::Done;
}

namespace {

// Reports a failed socket operation the way the exchange logs it and gives Failed.
FetchResult FailExchange(IoOutcome outcome, const error_code& ec, const std::string& name)
{
    if (outcome == IoOutcome::TooSlow) {
        LogLine(kMsgTooSlow, name); // the socket is closed already
    } else if (outcome == IoOutcome::Stalled) {
        LogLine(kMsgStalled, name); // the socket is closed already
    } else {
        LogLine(ec.message());
    }
    return FetchResult::Failed;
}

// The stream cannot be followed past a part that was refused unread, so the connection ends.
FetchResult FailTooLong(ServiceConnection::Impl& c, const std::string& name)
{
    LogLine(kMsgTooLong, name);
    error_code ignored;
    c.socket.close(ignored);
    return FetchResult::Failed;
}

// Content goes to a temporary file beside the target, which is renamed into place only when
// every byte arrived: memory stays small, a cut transfer leaves the old file whole, and a link
// at the target is replaced, never written through.
FetchResult StoreThroughTemporary(ServiceConnection::Impl& c, const fs::path& localPath,
                                  const std::string& name, std::uint32_t contentLength)
{
    FileManager& files = FileManager::GetInstance();
    const fs::path temporary(localPath.string() + "." + fs::unique_path("%%%%%%%%").string() + ".part");
    FileManager::FileHandle file = files.OpenForWrite(temporary, false);
    bool written = static_cast<bool>(file);

    // The content is read to its end even when it cannot be stored, so that the connection stays
    // in step for the next exchange.
    std::vector<char> piece(kContentPiece);
    std::uint32_t left = contentLength;
    while (left > 0) {
        const std::size_t size = std::min<std::size_t>(left, piece.size());
        error_code ec;
        const IoOutcome outcome = c.readExactly(piece.data(), size, ec);
        if (outcome != IoOutcome::Done) {
            files.CloseFile(file);
            (void)files.RemoveFile(temporary, true);
            return FailExchange(outcome, ec, name);
        }
        if (written) {
            written = files.WriteAll(*file, piece.data(), static_cast<int64_t>(size));
        }
        left -= static_cast<std::uint32_t>(size);
    }
    const bool opened = static_cast<bool>(file);
    files.CloseFile(file);

    if (!opened) {
        LogLine(kMsgOpenFailed, name);
        return FetchResult::Failed;
    }
    if (!written) {
        (void)files.RemoveFile(temporary, true); // a write error is silent, as for a direct write
        return FetchResult::Failed;
    }
    // A read-only target is refused as an open of it for writing would be refused.
    error_code ec;
    if (!FileManager::IsReadOnly(localPath)) {
        fs::rename(temporary, localPath, ec);
        if (!ec) {
            return FetchResult::Fetched;
        }
    }
    (void)files.RemoveFile(temporary, true);
    LogLine(kMsgOpenFailed, name);
    return FetchResult::Failed;
}

// Writes one request frame: command byte, length, text, in one gathered write.
IoOutcome SendRequest(ServiceConnection::Impl& c, const std::string& text, error_code& ec)
{
    const std::uint32_t textLength = static_cast<std::uint32_t>(text.size());
    const unsigned char command = kServiceCommand;
    const unsigned char length[4] = {
        static_cast<unsigned char>(textLength >> 24), static_cast<unsigned char>(textLength >> 16),
        static_cast<unsigned char>(textLength >> 8), static_cast<unsigned char>(textLength)};
    const std::array<asio::const_buffer, 3> request = {asio::buffer(&command, 1), asio::buffer(length),
                                                       asio::buffer(text)};
    return c.writeAll(request, ec);
}

enum class HeadOutcome {
    Read,   // status 0x0A, the information text and the content length
    NotOk,  // another status byte; nothing after it was read
    Failed, // logged; the exchange gives Failed
};

// Sends the request and reads the answer up to its content, within the bounds on both lengths.
HeadOutcome ExchangeHead(ServiceConnection::Impl& c, const std::string& text, const std::string& name,
                         std::string& info, std::uint32_t& contentLength)
{
    error_code ec;
    c.startExchange();
    IoOutcome outcome = SendRequest(c, text, ec);
    if (outcome != IoOutcome::Done) {
        (void)FailExchange(outcome, ec, name);
        return HeadOutcome::Failed;
    }

    unsigned char status = 0;
    if ((outcome = c.readExactly(&status, 1, ec)) != IoOutcome::Done) {
        (void)FailExchange(outcome, ec, name);
        return HeadOutcome::Failed;
    }
    if (status != kServiceStatusOk) {
        return HeadOutcome::NotOk;
    }

    std::uint32_t infoLength = 0;
    if ((outcome = c.readLength(infoLength, ec)) != IoOutcome::Done) {
        (void)FailExchange(outcome, ec, name);
        return HeadOutcome::Failed;
    }
    if (infoLength > kServiceInfoLimit) {
        (void)FailTooLong(c, name);
        return HeadOutcome::Failed;
    }
    std::string received(infoLength, '\0');
    if ((outcome = c.readExactly(&received[0], received.size(), ec)) != IoOutcome::Done) {
        (void)FailExchange(outcome, ec, name);
        return HeadOutcome::Failed;
    }

    if ((outcome = c.readLength(contentLength, ec)) != IoOutcome::Done) {
        (void)FailExchange(outcome, ec, name);
        return HeadOutcome::Failed;
    }
    if (contentLength > kServiceContentLimit) {
        (void)FailTooLong(c, name);
        return HeadOutcome::Failed;
    }
    info = std::move(received);
    return HeadOutcome::Read;
}

// Reads content nobody wants, so that the connection stays in step for the next exchange.
IoOutcome SkipContent(ServiceConnection::Impl& c, std::uint32_t contentLength, error_code& ec)
{
    std::vector<char> piece(std::min<std::size_t>(contentLength, kContentPiece));
    std::uint32_t left = contentLength;
    while (left > 0) {
        const std::size_t size = std::min<std::size_t>(left, piece.size());
        const IoOutcome outcome = c.readExactly(piece.data(), size, ec);
        if (outcome != IoOutcome::Done) {
            return outcome;
        }
        left -= static_cast<std::uint32_t>(size);
    }
    return IoOutcome::Done;
}

} // namespace

FetchResult fetchServiceFile(ServiceConnection& connection, const fs::path& localPath,
                             const std::string& name, const std::string& digest, std::string* info)
{
    ServiceConnection::Impl& c = connection.impl();
    std::string answerInfo;
    std::uint32_t contentLength = 0;
    if (info != nullptr) {
        info->clear();
    }
    switch (ExchangeHead(c, name + kServiceFieldSeparator + digest, name, answerInfo, contentLength)) {
    case HeadOutcome::Read:
        break;
    case HeadOutcome::NotOk:
        LogLine(kMsgServerError);
        return FetchResult::Failed;
    case HeadOutcome::Failed:
        return FetchResult::Failed;
    }
    if (info != nullptr) {
        *info = std::move(answerInfo);
    }
    if (contentLength == 0) {
        return FetchResult::NoContent;
    }

    LogLine(name, kMsgDownloadDone, digest);
    return StoreThroughTemporary(c, localPath, name, contentLength);
}

HelloResult sendServiceHello(ServiceConnection& connection, const std::string& hello, std::string& info)
{
    ServiceConnection::Impl& c = connection.impl();
    info.clear();
    std::string answerInfo;
    std::uint32_t contentLength = 0;
    switch (ExchangeHead(c, hello, kHelloName, answerInfo, contentLength)) {
    case HeadOutcome::Read:
        break;
    case HeadOutcome::NotOk:
        return HelloResult::Refused;
    case HeadOutcome::Failed:
        return HelloResult::Failed;
    }
    if (contentLength != 0) {
        // A server that serves any name it is asked for: what it sent is no answer to a hello.
        error_code ec;
        const IoOutcome outcome = SkipContent(c, contentLength, ec);
        if (outcome != IoOutcome::Done) {
            (void)FailExchange(outcome, ec, kHelloName);
            return HelloResult::Failed;
        }
        return HelloResult::Refused;
    }
    info = std::move(answerInfo);
    return HelloResult::Accepted;
}

void closeServiceConnection(ServiceConnection& connection)
{
    error_code ignored;
    connection.impl().socket.close(ignored);
}
