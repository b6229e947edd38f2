// The version server's answer as the launcher's client reads it: fetchServiceFile, then
// sendServiceHello, each on a connection of its own to a loopback server whose whole answer is
// the input, followed by the end of its stream.
//
// The answer is in the socket before the client reads (or, for an input larger than the socket
// takes, streamed by a thread), so every read completes at once and the result depends on the
// input alone. It must be the one a plain reading of the frames gives, the information text
// handed back must be the answer's, the local file must hold the content exactly when the result
// is Fetched and be untouched otherwise (a hello writes nothing), no temporary file may stay
// behind, and the request must be the one the client was asked to send. The information text
// then goes through what the launcher reads in it, the extension's offer and the hello's answer:
// whatever they take must compose back to what they read.

#include "fuzz/FuzzScratch.hpp"

#include "net/ServiceClient.hpp"
#include "support/Defaults.hpp"
#include "support/ServiceExtension.hpp"
#include "support/platform/NativeFile.hpp"

#include <boost/filesystem/directory.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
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

// What the answer means, read the plain way: how far its frame goes.
struct PlainReading {
    bool statusOk = false;     // a status byte of 0x0A
    bool headComplete = false; // status, information text and content length, within their bounds
    std::string info;
    std::uint32_t contentLength = 0;
    bool contentComplete = false; // all of it there, within its bound
    std::string content;
};

PlainReading Read(const std::string& answer)
{
    PlainReading read;
    read.statusOk = !answer.empty() && static_cast<unsigned char>(answer[0]) == kServiceStatusOk;
    if (!read.statusOk || answer.size() < 5) {
        return read;
    }
    const std::uint32_t infoLength = BigEndian32(answer, 1);
    if (infoLength > kServiceInfoLimit || answer.size() < 5 + std::size_t(infoLength) + 4) {
        return read;
    }
    const std::size_t contentAt = 5 + std::size_t(infoLength) + 4;
    read.contentLength = BigEndian32(answer, contentAt - 4);
    if (read.contentLength > kServiceContentLimit) {
        return read;
    }
    read.headComplete = true;
    read.info = answer.substr(5, infoLength);
    read.contentComplete = answer.size() - contentAt >= read.contentLength;
    if (read.contentComplete) {
        read.content = answer.substr(contentAt, read.contentLength);
    }
    return read;
}

FetchResult ExpectedFetch(const PlainReading& read)
{
    if (!read.headComplete) {
        return FetchResult::Failed;
    }
    if (read.contentLength == 0) {
        return FetchResult::NoContent;
    }
    return read.contentComplete ? FetchResult::Fetched : FetchResult::Failed;
}

HelloResult ExpectedHello(const std::string& answer, const PlainReading& read)
{
    if (!answer.empty() && !read.statusOk) {
        return HelloResult::Refused; // nothing after the status byte is read
    }
    if (!read.headComplete) {
        return HelloResult::Failed;
    }
    if (read.contentLength == 0) {
        return HelloResult::Accepted;
    }
    return read.contentComplete ? HelloResult::Refused : HelloResult::Failed;
}

// What the launcher makes of an information text: an offer and a hello's answer are read only
// in their one form, so what they take composes back to the text (an offer's capabilities in
// any order).
void CheckInformationText(const std::string& info)
{
    ServiceOffer offer;
    if (ParseOffer(info, offer)) {
        fuzz::Require(info.size() <= kExtensionTextLimit, "an offer longer than the limit was taken");
        ServiceOffer again;
        fuzz::Require(ParseOffer(ComposeOffer(offer.capabilities), again) &&
                          again.capabilities == offer.capabilities,
                      "an offer's capabilities do not compose back");
    }
    HelloAnswer answer;
    if (ParseHelloAnswer(info, answer)) {
        fuzz::Require(IsChannelName(answer.channel), "a hello's answer named a channel out of rule");
        fuzz::Require(ComposeHelloAnswer(answer) == info, "a hello's answer does not compose back");
    }
}

const std::string kHello = "/verudizi-hello:1 id=0123456789abcdef0123456789abcdef channel=beta release=7";

std::string ExpectedRequest(const std::string& text)
{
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

// Plays the answer to one exchange on a new connection: runs exchange (with the client's end),
// then hands back what the client sent.
std::string PlayAnswer(const std::string& answer, const std::function<void(ServiceConnection&)>& exchange,
                       std::size_t requestSize)
{
    const Listener& listener = GetListener();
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

    exchange(*connection);

    // The client sent its greeting and request before it read anything, so both are here.
    std::string received(requestSize + 1, '\0');
    const ssize_t got = ::recv(server.get(), &received[0], received.size(), MSG_DONTWAIT);
    received.resize(got > 0 ? static_cast<std::size_t>(got) : 0);

    closeServiceConnection(*connection);
    if (writer) {
        writer->join();
    }
    return received;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const fs::path directory = fuzz::Scratch() / "game";
    static const fs::path local = directory / "map.pak";
    fs::create_directories(directory);
    fuzz::WriteBytes(local, reinterpret_cast<const unsigned char*>(kOldContent.data()), kOldContent.size());
    const std::string answer(reinterpret_cast<const char*>(data), size);
    const PlainReading read = Read(answer);

    const std::string fetchRequest = ExpectedRequest(kName + kServiceFieldSeparator + kDigest);
    FetchResult result = FetchResult::Failed;
    std::string info = "left from before";
    const std::string fetchSent = PlayAnswer(
        answer,
        [&](ServiceConnection& connection) {
            result = fetchServiceFile(connection, local, kName, kDigest, &info);
        },
        fetchRequest.size());
    fuzz::Require(fetchSent == fetchRequest, "the client's greeting and request are not what was asked");
    const FetchResult expected = ExpectedFetch(read);
    fuzz::Require(result == expected,
                  "result " + std::to_string(int(result)) + ", expected " + std::to_string(int(expected)));
    fuzz::Require(info == (read.headComplete ? read.info : std::string()),
                  "the information text handed back is not the answer's");
    const std::string stored = fuzz::ReadBytes(local);
    fuzz::Require(stored == (result == FetchResult::Fetched ? read.content : kOldContent),
                  "the local file does not hold what the result says");
    fuzz::WriteBytes(local, reinterpret_cast<const unsigned char*>(kOldContent.data()), kOldContent.size());

    const std::string helloRequest = ExpectedRequest(kHello);
    HelloResult helloResult = HelloResult::Failed;
    std::string helloInfo = "left from before";
    const std::string helloSent = PlayAnswer(
        answer,
        [&](ServiceConnection& connection) { helloResult = sendServiceHello(connection, kHello, helloInfo); },
        helloRequest.size());
    fuzz::Require(helloSent == helloRequest, "the client's greeting and hello are not what was asked");
    const HelloResult expectedHello = ExpectedHello(answer, read);
    fuzz::Require(helloResult == expectedHello, "hello result " + std::to_string(int(helloResult)) +
                                                    ", expected " + std::to_string(int(expectedHello)));
    fuzz::Require(helloInfo == (helloResult == HelloResult::Accepted ? read.info : std::string()),
                  "the hello's information text is not the answer's");
    fuzz::Require(fuzz::ReadBytes(local) == kOldContent, "a hello wrote the local file");

    std::size_t files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        (void)entry;
        ++files;
    }
    fuzz::Require(files == 1, "a temporary file was left beside the local file");
    if (read.headComplete) {
        CheckInformationText(read.info);
    }
    return 0;
}
