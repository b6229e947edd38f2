// Many launchers at once against one file server, for scripts/bench.d/version-server.sh.
//
//   bench-version-server generate DIR COUNT
//       writes COUNT files of mixed sizes (1 KiB to 128 KiB, fixed seed) into DIR
//   bench-version-server run PROTOCOL HOST:PORT DIR LAUNCHERS MODE
//       PROTOCOL  service: the version file service (greeting, request frames)
//                 hello: the same, each connection beginning with the extension's hello, as a
//                 launcher does that a server of a release directory offered it to (channel
//                 live, an id of its own); the hello is not counted as an exchange
//                 http: HTTP/1.1 keep-alive GETs, the reference (nginx)
//       MODE      fresh: every launcher lacks every file ("unavailable" / plain GET), so all
//                 content is sent; current: every launcher has every file (its SHA-1 / the
//                 server's ETag in If-None-Match), so no content is sent
//
// Every simulated launcher is a thread with one connection that asks for every file of DIR in
// turn and reads each answer whole (content is counted and dropped, so the figures are the
// server's, not the disk's). All start together; the time runs from the start to the last
// answer. Prints one line: "exchanges N seconds S exchanges_per_s X mib_per_s Y errors E".

#include "support/FileDigest.hpp"

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;

namespace {

struct PublishedFile {
    std::string name;
    std::uint64_t size = 0;
    std::string sha1;
    std::string etag; // as nginx makes it: "mtime-size" in hexadecimal
};

std::vector<PublishedFile> ListFiles(const fs::path& dir)
{
    std::vector<PublishedFile> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (!fs::is_regular_file(entry.status())) {
            continue;
        }
        PublishedFile file;
        file.name = entry.path().filename().string();
        struct stat info;
        if (::stat(entry.path().c_str(), &info) != 0) {
            continue;
        }
        file.size = static_cast<std::uint64_t>(info.st_size);
        file.sha1 = ComputeFileSha1(entry.path());
        char etag[64];
        std::snprintf(etag, sizeof(etag), "\"%lx-%lx\"", static_cast<unsigned long>(info.st_mtim.tv_sec),
                      static_cast<unsigned long>(info.st_size));
        file.etag = etag;
        files.push_back(file);
    }
    std::sort(files.begin(), files.end(),
              [](const PublishedFile& a, const PublishedFile& b) { return a.name < b.name; });
    return files;
}

int Generate(const fs::path& dir, int count)
{
    fs::create_directories(dir);
    std::mt19937 random(20240611);
    std::uniform_real_distribution<double> logSize(10.0, 17.0); // 1 KiB .. 128 KiB, log-uniform
    std::uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const std::size_t size = static_cast<std::size_t>(std::exp2(logSize(random)));
        std::string bytes(size, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        char name[32];
        std::snprintf(name, sizeof(name), "file%03d.bin", i);
        std::ofstream(fs::path(dir / name).string(), std::ios::binary) << bytes;
        total += size;
    }
    std::cout << "files " << count << " bytes " << total << std::endl;
    return 0;
}

// One blocking connection with a small read buffer of its own.
class Connection {
public:
    Connection(const std::string& host, unsigned short port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        const timeval limit{30, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        m_ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Connection() { ::close(m_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return m_ok; }

    bool send(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t count = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }

    // Exactly count bytes into out (appended), or count bytes dropped when out is null.
    bool read(std::size_t count, std::string* out)
    {
        while (count > 0) {
            if (m_begin == m_end && !fill()) {
                return false;
            }
            const std::size_t take = std::min(count, m_end - m_begin);
            if (out != nullptr) {
                out->append(m_buffer + m_begin, take);
            }
            m_begin += take;
            count -= take;
        }
        return true;
    }

    // A line ended by CR LF, without it.
    bool readLine(std::string& line)
    {
        line.clear();
        for (;;) {
            if (m_begin == m_end && !fill()) {
                return false;
            }
            const char c = m_buffer[m_begin++];
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return true;
            }
            line.push_back(c);
        }
    }

private:
    bool fill()
    {
        const ssize_t got = ::recv(m_fd, m_buffer, sizeof(m_buffer), 0);
        if (got <= 0) {
            return false;
        }
        m_begin = 0;
        m_end = static_cast<std::size_t>(got);
        return true;
    }

    int m_fd = -1;
    bool m_ok = false;
    char m_buffer[65536];
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

std::uint32_t BigEndian(const std::string& bytes)
{
    return (std::uint32_t(static_cast<unsigned char>(bytes[0])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(bytes[1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(bytes[2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(bytes[3]));
}

std::string Length(std::uint32_t value)
{
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    return std::string(bytes, 4);
}

// One exchange of the file service; the content bytes received, or -1.
std::int64_t ServiceExchange(Connection& connection, const PublishedFile& file, bool current)
{
    const std::string text = file.name + ":" + (current ? file.sha1 : "unavailable");
    if (!connection.send("\x0a" + Length(static_cast<std::uint32_t>(text.size())) + text)) {
        return -1;
    }
    std::string head;
    if (!connection.read(5, &head) || head[0] != '\x0a') {
        return -1;
    }
    std::string length;
    if (!connection.read(BigEndian(head.substr(1)), nullptr) || !connection.read(4, &length)) {
        return -1;
    }
    const std::uint32_t content = BigEndian(length);
    if (content != (current ? 0 : file.size) || !connection.read(content, nullptr)) {
        return -1;
    }
    return content;
}

// The extension's hello as a launcher of channel live sends it; false unless the server answers
// it with live's channel and no content.
bool ServiceHello(Connection& connection, int launcher)
{
    char id[33];
    std::snprintf(id, sizeof(id), "%032x", launcher + 1);
    const std::string text = std::string("/verudizi-hello:1 id=") + id + " channel=live release=1";
    if (!connection.send("\x0a" + Length(static_cast<std::uint32_t>(text.size())) + text)) {
        return false;
    }
    std::string head;
    std::string info;
    std::string length;
    return connection.read(5, &head) && head[0] == '\x0a' &&
           connection.read(BigEndian(head.substr(1)), &info) && info.rfind("channel=live ", 0) == 0 &&
           connection.read(4, &length) && BigEndian(length) == 0;
}

// One keep-alive GET (with If-None-Match when current); the body bytes received, or -1.
std::int64_t HttpExchange(Connection& connection, const std::string& host, const PublishedFile& file,
                          bool current)
{
    std::string request = "GET /" + file.name + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (current) {
        request += "If-None-Match: " + file.etag + "\r\n";
    }
    request += "\r\n";
    if (!connection.send(request)) {
        return -1;
    }
    std::string line;
    if (!connection.readLine(line)) {
        return -1;
    }
    const bool expected = line.compare(0, 12, current ? "HTTP/1.1 304" : "HTTP/1.1 200") == 0;
    std::uint64_t contentLength = 0;
    while (connection.readLine(line) && !line.empty()) {
        if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
            contentLength = std::stoull(line.substr(15));
        }
    }
    if (!expected || !connection.read(contentLength, nullptr)) {
        return -1;
    }
    return static_cast<std::int64_t>(contentLength);
}

int Run(const std::string& protocol, const std::string& hostPort, const fs::path& dir, int launchers,
        const std::string& mode)
{
    const std::vector<PublishedFile> files = ListFiles(dir);
    const std::string host = hostPort.substr(0, hostPort.rfind(':'));
    const unsigned short port =
        static_cast<unsigned short>(std::stoul(hostPort.substr(hostPort.rfind(':') + 1)));
    const bool service = protocol == "service" || protocol == "hello";
    const bool hello = protocol == "hello";
    const bool current = mode == "current";

    std::mutex mutex;
    std::condition_variable ready;
    int waiting = launchers;
    bool go = false;
    std::atomic<std::uint64_t> exchanges{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> errors{0};

    std::vector<std::thread> threads;
    std::chrono::steady_clock::time_point start;
    for (int i = 0; i < launchers; ++i) {
        threads.emplace_back([&, i]() {
            // Connect before the start, as a launcher has its connection before it asks.
            Connection connection(host, port);
            if (connection.ok() && service) {
                (void)connection.send("zelt");
            }
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (--waiting == 0) {
                    go = true;
                    start = std::chrono::steady_clock::now();
                    ready.notify_all();
                }
                ready.wait(lock, [&]() { return go; });
            }
            if (!connection.ok() || (hello && !ServiceHello(connection, i))) {
                errors += files.size();
                return;
            }
            for (const PublishedFile& file : files) {
                const std::int64_t got = service ? ServiceExchange(connection, file, current)
                                                 : HttpExchange(connection, hostPort, file, current);
                if (got < 0) {
                    ++errors;
                    return; // the stream is out of step; this launcher is done
                }
                ++exchanges;
                bytes += static_cast<std::uint64_t>(got);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("exchanges %llu seconds %.3f exchanges_per_s %.0f mib_per_s %.1f errors %llu\n",
                static_cast<unsigned long long>(exchanges.load()), elapsed.count(),
                exchanges.load() / elapsed.count(), bytes.load() / 1048576.0 / elapsed.count(),
                static_cast<unsigned long long>(errors.load()));
    return errors.load() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "generate") {
        return Generate(args[1], std::stoi(args[2]));
    }
    if (args.size() == 6 && args[0] == "run" &&
        (args[1] == "service" || args[1] == "hello" || args[1] == "http") &&
        (args[5] == "fresh" || args[5] == "current")) {
        return Run(args[1], args[2], args[3], std::stoi(args[4]), args[5]);
    }
    std::cerr << "usage: bench-version-server generate DIR COUNT\n"
                 "       bench-version-server run service|hello|http HOST:PORT DIR LAUNCHERS fresh|current\n";
    return 2;
}
