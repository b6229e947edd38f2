// The version server's answer as the launcher's client reads it: fetchServiceFile against a
// loopback server whose whole answer is the input, followed by the end of its stream.
//
// The answer is in the socket before the client reads (or, for an input larger than the socket
// takes, streamed by a thread), so every read completes at once and the result depends on the
// input alone. It must be the one a plain reading of the frames gives, the local file must hold
// the content exactly when the result is Fetched and be untouched otherwise, no temporary file
// may stay behind, and the request must be the one the client was asked to send.

#include "fuzz/FuzzScratch.hpp"

#include "net/ServiceClient.hpp"
#include "support/Defaults.hpp"
#include "support/platform/NativeFile.hpp"

#include <boost/filesystem/directory.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

const std::string kName = "data/\xB5\xD8\xCD\xBC.pak"; // 地图 in GBK
const std::string kDigest = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";
const std::string kOldContent = "the local copy before the exchange";
// Every read finds its bytes waiting, so this only bounds a client that waits for bytes that
// were never announced.
constexpr std::chrono::milliseconds kStallLimit{50};
// While a thread still streams the answer, a busy machine may keep it from running for a while.
constexpr std::chrono::milliseconds kStreamedStallLimit{5000};

// Open for the whole run; the process's end closes it.
struct Listener {
    int fd = -1;
    std::string host;
};

const Listener& GetListener()
{
    static const Listener listener = []() {
        Listener made;
        made.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        fuzz::Require(made.fd >= 0 &&
                          ::bind(made.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                          ::listen(made.fd, 16) == 0 &&
                          ::getsockname(made.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
                      std::string("cannot listen on loopback: ") + std::strerror(errno));
        made.host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        return made;
    }();
    return listener;
}

std::uint32_t BigEndian32(const std::string& bytes, std::size_t at)
{
    return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
}

// What the answer means, read the plain way: the result and, when Fetched, the content.
FetchResult Expected(const std::string& answer, std::string& content)
{
    if (answer.empty() || static_cast<unsigned char>(answer[0]) != kServiceStatusOk || answer.size() < 5) {
        return FetchResult::Failed;
    }
    const std::uint32_t infoLength = BigEndian32(answer, 1);
    if (infoLength > kServiceInfoLimit || answer.size() < 5 + std::size_t(infoLength) + 4) {
        return FetchResult::Failed;
    }
    const std::size_t contentAt = 5 + std::size_t(infoLength) + 4;
    const std::uint32_t contentLength = BigEndian32(answer, contentAt - 4);
    if (contentLength == 0) {
        return FetchResult::NoContent;
    }
    if (contentLength > kServiceContentLimit || answer.size() - contentAt < contentLength) {
        return FetchResult::Failed;
    }
    content = answer.substr(contentAt, contentLength);
    return FetchResult::Fetched;
}

std::string ExpectedRequest()
{
    const std::string text = kName + kServiceFieldSeparator + kDigest;
    const std::uint32_t length = static_cast<std::uint32_t>(text.size());
    const char head[5] = {static_cast<char>(kServiceCommand), static_cast<char>(length >> 24),
                          static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                          static_cast<char>(length)};
    return kServiceToken + std::string(head, 5) + text;
}

// Sends as much as the socket takes without waiting; the count sent.
std::size_t SendAvailable(int fd, const char* data, std::size_t size)
{
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t count = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(count);
    }
    return sent;
}

// Sends the rest, waiting for room; stops when the client has gone.
void SendRest(int fd, const char* data, std::size_t size)
{
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t count = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(count);
    }
    (void)::shutdown(fd, SHUT_WR);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Listener& listener = GetListener();
    static const fs::path directory = fuzz::Scratch() / "game";
    static const fs::path local = directory / "map.pak";
    fs::create_directories(directory);
    fuzz::WriteBytes(local, reinterpret_cast<const unsigned char*>(kOldContent.data()), kOldContent.size());
    const std::string answer(reinterpret_cast<const char*>(data), size);

    std::unique_ptr<ServiceConnection> connection = openServiceConnection();
    fuzz::Require(connectService(*connection, listener.host), "cannot connect to " + listener.host);
    const NativeFile server(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    fuzz::Require(server.get() >= 0, std::string("accept failed: ") + std::strerror(errno));
    // No TIME_WAIT is left per input: the server side ends with a reset.
    const linger reset{1, 0};
    (void)::setsockopt(server.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));

    const std::size_t sent = SendAvailable(server.get(), answer.data(), answer.size());
    std::optional<std::thread> writer;
    if (sent == answer.size()) {
        (void)::shutdown(server.get(), SHUT_WR);
        connection->setStallLimit(kStallLimit);
    } else {
        writer.emplace(SendRest, server.get(), answer.data() + sent, answer.size() - sent);
        connection->setStallLimit(kStreamedStallLimit);
    }

    const FetchResult result = fetchServiceFile(*connection, local, kName, kDigest);

    // The client sent its greeting and request before it read anything, so both are here.
    const std::string request = ExpectedRequest();
    std::string received(request.size() + 1, '\0');
    const ssize_t got = ::recv(server.get(), &received[0], received.size(), MSG_DONTWAIT);
    received.resize(got > 0 ? static_cast<std::size_t>(got) : 0);

    closeServiceConnection(*connection);
    if (writer) {
        writer->join();
    }
    fuzz::Require(received == request, "the client's greeting and request are not what was asked");

    std::string content;
    const FetchResult expected = Expected(answer, content);
    fuzz::Require(result == expected,
                  "result " + std::to_string(int(result)) + ", expected " + std::to_string(int(expected)));
    const std::string stored = fuzz::ReadBytes(local);
    fuzz::Require(stored == (result == FetchResult::Fetched ? content : kOldContent),
                  "the local file does not hold what the result says");
    std::size_t files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        (void)entry;
        ++files;
    }
    fuzz::Require(files == 1, "a temporary file was left beside the local file");
    return 0;
}
