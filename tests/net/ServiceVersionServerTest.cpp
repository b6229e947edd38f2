// The version-server program itself, spoken to byte by byte: what it serves, what it refuses,
// how it keeps its digests and how it shares itself between connections; serving a release
// directory, how it offers the extension, takes hellos and serves each channel its release.

#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/Log.hpp"
#include "support/ServiceExtension.hpp"
#include "tests/common/PublishedDir.hpp"
#include "tests/common/ServiceFrames.hpp"
#include "tests/common/VersionServer.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace {

// A launcher's side of the wire without the launcher's client, so that anything can be sent.
// Every read gives up after ten seconds.
class RawClient {
public:
    // source: the loopback address to connect from (any of 127.0.0.0/8), or null for the usual.
    explicit RawClient(unsigned short port, const char* source = nullptr)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (source != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
                throw std::runtime_error(std::string("cannot bind to ") + source);
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("cannot connect to the version server");
        }
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& bytes)
    {
        ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // For bytes the server may stop reading halfway: it closes the connection on them.
    void sendMaybeCut(const std::string& bytes)
    {
        (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // Exactly count bytes; fewer when the connection ended or nothing came in time.
    std::string receive(std::size_t count)
    {
        std::string bytes;
        while (bytes.size() < count) {
            char buffer[65536];
            const ssize_t got = ::recv(m_fd, buffer, std::min(sizeof(buffer), count - bytes.size()), 0);
            if (got <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return bytes;
    }

    struct Answer {
        int status = -1; // -1: the connection ended before a status came
        std::string content;
        std::string info; // the information text; not compared by ==
        bool operator==(const Answer& other) const
        {
            return status == other.status && content == other.content;
        }
    };

    Answer readAnswer()
    {
        Answer answer;
        const std::string status = receive(1);
        if (status.size() != 1) {
            return answer;
        }
        answer.status = static_cast<unsigned char>(status[0]);
        if (answer.status == 0x0A) {
            answer.info = receive(ReadLength());
            answer.content = receive(ReadLength());
        }
        return answer;
    }

    Answer ask(const std::string& text)
    {
        send(Request(text));
        return readAnswer();
    }

    // True when the server closed the connection (the next read sees its end).
    bool closedByServer()
    {
        char byte;
        return ::recv(m_fd, &byte, 1, 0) == 0;
    }

private:
    std::size_t ReadLength()
    {
        const std::string bytes = receive(4);
        if (bytes.size() != 4) {
            return 0;
        }
        return (std::size_t(static_cast<unsigned char>(bytes[0])) << 24) |
               (std::size_t(static_cast<unsigned char>(bytes[1])) << 16) |
               (std::size_t(static_cast<unsigned char>(bytes[2])) << 8) |
               std::size_t(static_cast<unsigned char>(bytes[3]));
    }

    int m_fd;
};

std::ostream& operator<<(std::ostream& out, const RawClient::Answer& answer)
{
    return out << "status " << answer.status << ", " << answer.content.size() << " bytes";
}

RawClient::Answer Content(const std::string& bytes)
{
    return {0x0A, bytes};
}
const RawClient::Answer kNoContent{0x0A, ""};
const RawClient::Answer kRefused{0x01, ""};

// Waits until the server has written count lines holding text.
bool WaitForCount(const VersionServer& server, const std::string& text, std::size_t count)
{
    for (int i = 0; i < 1000; ++i) {
        if (server.countInOutput(text) >= count) {
            return server.countInOutput(text) == count;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

using VersionServerProgramTest = PublishedDirTest;

TEST_F(VersionServerProgramTest, NamesAreFoundBelowTheDirectoryAndNowhereElse)
{
    WriteFile("secret.txt", "outside");
    Publish("inside.txt", "inside");
    Publish("sub/nested.txt", "nested");
    Publish("子目录/文件.txt", "中文");
    fs::create_symlink(m_dir / "secret.txt", kPublished / "link-out");
    fs::create_directory_symlink(m_dir, kPublished / "dir-out");
    fs::create_symlink("inside.txt", kPublished / "link-in");
    fs::create_symlink("../inside.txt", kPublished / "sub" / "up-link");
    VersionServer server(kPublished);

    struct Row {
        std::string name;
        RawClient::Answer expected;
    };
    const std::vector<Row> rows = {
        {"inside.txt", Content("inside")},
        {"sub/nested.txt", Content("nested")},
        {"sub\\nested.txt", Content("nested")},
        {"./sub//nested.txt", Content("nested")},
        {Gbk("子目录\\文件.txt"), Content("中文")},
        {"link-in", Content("inside")},     // a link that stays inside
        {"sub/up-link", Content("inside")}, // also when it climbs a level to get there
        {"../secret.txt", kRefused},
        {"..\\secret.txt", kRefused},
        {"sub/../../secret.txt", kRefused},
        {"sub/../inside.txt", kRefused}, // ".." is refused wherever it stands
        {(m_dir / "secret.txt").string(), kRefused},
        {"link-out", kRefused},
        {"dir-out/secret.txt", kRefused},
        {"sub", kRefused},
        {".", kRefused},
        {"", kRefused},
        {"missing.txt", kRefused},
        {"Inside.txt", kRefused}, // names are found with their letter case
        {"\x81\x20", kRefused},   // not GBK
        {std::string("inside.txt\0.bak", 15), kRefused},
    };
    // One connection for all: a refusal leaves it open.
    RawClient client(server.port());
    client.send(kServiceToken);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(client.ask(row.name + ":" + kUnavailableDigest), row.expected);
    }
    EXPECT_TRUE(WaitForCount(server, " refused: ", 14));
    EXPECT_EQ(server.countInOutput("\"../secret.txt\" refused: name leaves the directory"), 1u);
    EXPECT_EQ(server.countInOutput("\"link-out\" refused: link leads out of the directory"), 1u);
    EXPECT_EQ(server.countInOutput("\"\\x81 \" refused: name is not GBK text"), 1u);
    EXPECT_EQ(server.countInOutput("\"子目录\\文件.txt\" sent 6 bytes"), 1u);
}

TEST_F(VersionServerProgramTest, ConnectionsThatDoNotSpeakTheProtocolAreClosed)
{
    Publish("a.txt", "a");
    VersionServer server(kPublished);
    struct Row {
        std::string bytes;
        std::string logged;
    };
    const std::vector<Row> rows = {
        {"ZELT" + Request("a.txt:unavailable"), "greeting refused"},
        {"GET / HTTP/1.0\r\n\r\n", "greeting refused"},
        {"zelt\x0b" + Length(17) + "a.txt:unavailable", "unknown command 0x0b, connection closed"},
        {"zelt\x0a" + Length(1u << 30), "request text of 1073741824 bytes refused, connection closed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.logged);
        RawClient client(server.port());
        client.send(row.bytes);
        EXPECT_TRUE(client.closedByServer());
        EXPECT_TRUE(server.waitForOutput(row.logged));
    }
}

TEST_F(VersionServerProgramTest, DigestTextDecidesWhetherContentIsSent)
{
    Publish("a.txt", "content of a");
    const std::string digest = ComputeFileSha1(kPublished / "a.txt");
    VersionServer server(kPublished);
    RawClient client(server.port());
    client.send(kServiceToken);

    struct Row {
        std::string digest;
        RawClient::Answer expected;
    };
    const std::vector<Row> rows = {
        {digest, kNoContent},
        {kUnavailableDigest, Content("content of a")},
        {boost::algorithm::to_upper_copy(digest), Content("content of a")}, // compared as text
        {std::string(40, '0'), Content("content of a")},
        {digest + "0", Content("content of a")},
        {"", Content("content of a")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.digest);
        EXPECT_EQ(client.ask("a.txt:" + row.digest), row.expected);
    }
    // A name holding the separator: the digest is what follows the last one.
    Publish("odd:name.txt", "odd");
    EXPECT_EQ(client.ask("odd:name.txt:" + kUnavailableDigest), Content("odd"));
}

TEST_F(VersionServerProgramTest, EachVersionOfAFileIsHashedOnce)
{
    Publish("a.txt", "first version");
    Publish("big.bin", std::string(16 * 1024 * 1024, 'b'));
    const std::string wrongDigest(40, '0');
    VersionServer server(kPublished);

    {
        RawClient client(server.port());
        client.send(kServiceToken);
        EXPECT_EQ(client.ask("a.txt:" + wrongDigest), Content("first version"));
        EXPECT_EQ(client.ask("a.txt:" + wrongDigest), Content("first version"));
        // Same size, new content and time: a new version.
        Publish("a.txt", "other version");
        fs::last_write_time(kPublished / "a.txt", fs::last_write_time(kPublished / "a.txt") + 10);
        EXPECT_EQ(client.ask("a.txt:" + wrongDigest), Content("other version"));
        EXPECT_EQ(client.ask("a.txt:" + ComputeFileSha1(kPublished / "a.txt")), kNoContent);
    }
    EXPECT_TRUE(WaitForCount(server, "\"a.txt\" sent 13 bytes, digest computed", 2));
    EXPECT_TRUE(WaitForCount(server, "\"a.txt\" sent 13 bytes, digest cached", 1));
    EXPECT_TRUE(WaitForCount(server, "\"a.txt\" current, digest cached", 1));

    // Many launchers at once asking for a file nobody has asked for yet: one of them makes the
    // server hash it, the others wait for that digest.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        clients.back()->send(kServiceToken + Request("big.bin:" + wrongDigest));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->readAnswer().content.size(), 16u * 1024 * 1024);
    }
    EXPECT_TRUE(WaitForCount(server, "\"big.bin\" sent", 16));
    EXPECT_EQ(server.countInOutput("\"big.bin\" sent 16777216 bytes, digest computed"), 1u);
    clients.clear();

    server.stop();
    EXPECT_NE(server.output().find(" exchanges, 3 files hashed\n"), std::string::npos) << server.output();
}

TEST_F(VersionServerProgramTest, OneSlowOrSilentLauncherDoesNotHoldUpTheOthers)
{
    Publish("big.bin", std::string(32 * 1024 * 1024, 'b'));
    Publish("small.txt", "small");
    VersionServer server(kPublished);

    RawClient halfRequest(server.port());
    halfRequest.send(kServiceToken + "\x0a" + std::string("\x00\x00", 2));
    RawClient notReading(server.port());
    notReading.send(kServiceToken + Request("big.bin:" + kUnavailableDigest));
    RawClient silent(server.port()); // connected, no greeting yet

    RawClient client(server.port());
    client.send(kServiceToken);
    EXPECT_EQ(client.ask("small.txt:" + kUnavailableDigest), Content("small"));
    EXPECT_EQ(client.ask("small.txt:" + kUnavailableDigest), Content("small"));
}

TEST_F(VersionServerProgramTest, ConnectionsThatStallBeyondTheLimitAreClosed)
{
    Publish("big.bin", std::string(32 * 1024 * 1024, 'b')); // more than the socket buffers hold
    Publish("small.txt", "small");
    VersionServer server(kPublished, {"--stall-limit", "1"});

    RawClient noGreeting(server.port());
    RawClient halfRequest(server.port());
    halfRequest.send(kServiceToken + "\x0a" + std::string("\x00\x00", 2));
    RawClient notReading(server.port());
    notReading.send(kServiceToken + Request("big.bin:" + kUnavailableDigest));
    // Each request within the limit of the one before keeps the connection, however long it
    // lives in all.
    RawClient steady(server.port());
    steady.send(kServiceToken);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(600ms);
        EXPECT_EQ(steady.ask("small.txt:" + kUnavailableDigest), Content("small"));
    }

    EXPECT_TRUE(noGreeting.closedByServer());
    EXPECT_TRUE(halfRequest.closedByServer());
    EXPECT_TRUE(server.waitForOutput("closed before the greeting: timed out"));
    EXPECT_TRUE(server.waitForOutput("connection ended while a request was awaited: timed out"));
    EXPECT_TRUE(server.waitForOutput("\"big.bin\" cut after "));
    EXPECT_TRUE(server.waitForOutput(" of 33554432 bytes: timed out"));
    EXPECT_TRUE(WaitForCount(server, "\"small.txt\" sent 5 bytes", 3));
}

TEST_F(VersionServerProgramTest, StopsCleanlyOnSigterm)
{
    Publish("a.txt", "a");
    VersionServer server(kPublished);
    {
        RawClient client(server.port());
        client.send(kServiceToken);
        EXPECT_EQ(client.ask("a.txt:unavailable"), Content("a"));
        EXPECT_TRUE(server.waitForOutput("\"a.txt\" sent 1 bytes"));
        RawClient idle(server.port()); // an open connection does not keep it from stopping
        idle.send(kServiceToken);
        const UnixExit end = server.stop();
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.code, 0);
    }
    EXPECT_NE(server.output().find("stopping on signal 15\nstopped after 1 exchanges, 0 files hashed\n"),
              std::string::npos)
        << server.output();
}

TEST_F(VersionServerProgramTest, CommandLineMistakesAreReportedWithAnExitStatus)
{
    VersionServer running(kPublished);
    const std::string program = std::string(LAUNCHER_BINARY_DIR) + "/bin/version-server";
    struct Row {
        std::string arguments;
        int exitStatus;
        std::string said = ""; // part of what it writes on standard error
    };
    const std::vector<Row> rows = {
        {"--help", 0},
        {"", 2},
        {"--root", 2},
        {"--root missing-directory", 2},
        {"--root published --listen localhost:7455", 2, "\"localhost\" is not a numeric address"},
        {"--root published --listen 127.0.0.1:65536", 2, "the port \"65536\" is not a number"},
        {"--root published --listen 127.0.0.1:99999", 2, "the port \"99999\""},
        {"--root published --threads 0", 2},
        {"--root published --unknown", 2},
        {"--release-dir missing-directory", 2, "\"missing-directory\" is not a directory"},
        {"--root published --release-dir published", 2, "one of --root DIR and --release-dir OUT"},
        {"--root published --proxy-from localhost", 2, "--proxy-from \"localhost\" is not a numeric address"},
        {"--root published --test-key-minute 0", 2},
        {"--root=published --listen=" + running.hostPort(), 1}, // the port is taken
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments);
        const int status = std::system((program + " " + row.arguments + " >/dev/null 2>errors.txt").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), row.exitStatus);
        EXPECT_NE(ReadFile("errors.txt").find(row.said), std::string::npos) << ReadFile("errors.txt");
    }
}

// Gives the file at path these bytes, of its size, in place, and puts its times back: only the
// change time, which cannot be set, and the content tell the new version from the old.
void RewriteKeepingTimes(const fs::path& path, const std::string& bytes)
{
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_EQ(static_cast<std::uint64_t>(before.st_size), bytes.size());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // File times come from a coarse clock: put the times back until the change time has moved.
    struct stat after;
    do {
        ASSERT_EQ(::futimens(fd, times), 0);
        ASSERT_EQ(::fstat(fd, &after), 0);
    } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
             after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
    ::close(fd);
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Puts a new file with these bytes, of the old one's size and times, in its place by renaming.
void ReplaceKeepingTimes(const fs::path& path, const std::string& bytes)
{
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const fs::path next = path.string() + ".next";
    {
        std::ofstream out(next.string(), std::ios::binary);
        out << bytes;
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
    fs::rename(next, path);
}

// The server remembers the files of names asked for before; it answers from that only while the
// same file stands unchanged under the name, however it was changed.
TEST_F(VersionServerProgramTest, AFileChangedUnderItsNameIsServedAsItNowIs)
{
    const std::string oldBytes = "old content!";
    const std::string newBytes = "new content!"; // the same size
    WriteFile("old.txt", oldBytes);
    WriteFile("new.txt", newBytes);
    const std::string oldDigest = ComputeFileSha1("old.txt");
    const std::string newDigest = ComputeFileSha1("new.txt");
    WriteFile("outside/f.txt", oldBytes);

    struct Row {
        std::string name;
        std::function<void(const fs::path&)> change;
        RawClient::Answer afterWithOld; // asked with the old digest
        RawClient::Answer afterWithout; // asked with "unavailable"
        RawClient::Answer afterWithNew; // asked with the new digest
    };
    const std::vector<Row> rows = {
        {"renamed.txt", [&](const fs::path& path) { ReplaceKeepingTimes(path, newBytes); }, Content(newBytes),
         Content(newBytes), kNoContent},
        {"rewritten.txt", [&](const fs::path& path) { RewriteKeepingTimes(path, newBytes); },
         Content(newBytes), Content(newBytes), kNoContent},
        {"removed.txt", [](const fs::path& path) { fs::remove(path); }, kRefused, kRefused, kRefused},
        {"link-out.txt",
         [&](const fs::path& path) {
             fs::remove(path);
             fs::create_symlink(m_dir / "outside" / "f.txt", path);
         },
         kRefused, kRefused, kRefused},
        {"sub/f.txt",
         [&](const fs::path& path) {
             fs::rename(path.parent_path(), path.parent_path().string() + ".old");
             fs::create_directory_symlink(m_dir / "outside", path.parent_path());
         },
         kRefused, kRefused, kRefused},
    };
    for (const Row& row : rows) {
        Publish(row.name, oldBytes);
    }
    VersionServer server(kPublished);
    RawClient client(server.port());
    client.send(kServiceToken);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(client.ask(row.name + ":" + oldDigest), kNoContent);
        EXPECT_EQ(client.ask(row.name + ":" + kUnavailableDigest), Content(oldBytes));
        EXPECT_EQ(client.ask(row.name + ":" + oldDigest), kNoContent); // now from what it remembers
        row.change(kPublished / row.name);
        EXPECT_EQ(client.ask(row.name + ":" + oldDigest), row.afterWithOld);
        EXPECT_EQ(client.ask(row.name + ":" + kUnavailableDigest), row.afterWithout);
        EXPECT_EQ(client.ask(row.name + ":" + newDigest), row.afterWithNew);
    }
}

// A client may send requests ahead of the answers: each is answered in its turn, also when the
// answers before it were given at once.
TEST_F(VersionServerProgramTest, RequestsSentAheadAreAnsweredInTurn)
{
    Publish("a.txt", "content of a");
    const std::string digest = ComputeFileSha1(kPublished / "a.txt");
    VersionServer server(kPublished);
    RawClient client(server.port());

    struct Row {
        std::string text;
        RawClient::Answer expected;
    };
    const std::vector<Row> kinds = {
        {"a.txt:" + digest, kNoContent},
        {"a.txt:" + kUnavailableDigest, Content("content of a")},
        {"missing.txt:" + kUnavailableDigest, kRefused},
    };
    // One request long enough to widen the server's buffer, then many short ones in one piece.
    std::string ahead = kServiceToken + Request(std::string(8000, 'n') + ":" + kUnavailableDigest);
    constexpr int kRequests = 3000;
    for (int i = 0; i < kRequests; ++i) {
        ahead += Request(kinds[static_cast<std::size_t>(i) % kinds.size()].text);
    }
    std::thread sender([&]() { client.send(ahead); }); // more than the socket buffers may hold
    EXPECT_EQ(client.readAnswer(), kRefused);
    int wrong = 0;
    for (int i = 0; i < kRequests; ++i) {
        if (!(client.readAnswer() == kinds[static_cast<std::size_t>(i) % kinds.size()].expected)) {
            ++wrong;
        }
    }
    sender.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(WaitForCount(server, "\"a.txt\" ", 2 * kRequests / 3));
}

// Many launchers at once, half of their requests current, half fresh: the log holds one whole
// line for every exchange while the server still runs, and the count at the stop agrees.
TEST_F(VersionServerProgramTest, EveryExchangeOfManyLaunchersAtOnceIsLoggedWhole)
{
    constexpr int kLaunchers = 8;
    constexpr int kRounds = 100;
    constexpr int kFiles = 5;
    std::vector<std::string> names;
    std::vector<std::string> contents;
    std::vector<std::string> digests;
    for (int i = 0; i < kFiles; ++i) {
        names.push_back("f" + std::to_string(i) + ".bin");
        contents.push_back(std::string(static_cast<std::size_t>(1000 * (i + 1)), static_cast<char>('a' + i)));
        Publish(names.back(), contents.back());
        digests.push_back(ComputeFileSha1(kPublished / names.back()));
    }
    VersionServer server(kPublished);

    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> launchers;
    for (int launcher = 0; launcher < kLaunchers; ++launcher) {
        launchers.emplace_back([&, launcher]() {
            RawClient client(server.port());
            client.send(kServiceToken);
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kFiles; ++i) {
                    const bool current = (launcher + round + i) % 2 == 0;
                    const RawClient::Answer answer =
                        client.ask(names[i] + ":" + (current ? digests[i] : kUnavailableDigest));
                    if (!(answer == (current ? kNoContent : Content(contents[i])))) {
                        ++wrongAnswers;
                    }
                }
            }
        });
    }
    for (std::thread& launcher : launchers) {
        launcher.join();
    }
    EXPECT_EQ(wrongAnswers.load(), 0);
    constexpr int kExchanges = kLaunchers * kRounds * kFiles;
    EXPECT_TRUE(WaitForCount(server, "\" sent ", kExchanges / 2));
    EXPECT_TRUE(WaitForCount(server, "\" current, digest ", kExchanges / 2));

    const std::regex exchange(R"(127\.0\.0\.1:[0-9]+ "f[0-4]\.bin" )"
                              R"((sent [0-9]+ bytes|current, digest (computed|cached|shared)))");
    std::istringstream lines(server.output());
    std::string line;
    int exchanges = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("serving ", 0) == 0 || line.rfind("listening on ", 0) == 0) {
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, exchange)) << line;
        ++exchanges;
    }
    EXPECT_EQ(exchanges, kExchanges);
    server.stop();
    EXPECT_NE(server.output().find("stopped after " + std::to_string(kExchanges) + " exchanges, "),
              std::string::npos)
        << server.output();
}

// A release directory (publish's OUT) made by hand, as release-tool lays it out: release folders,
// the channels' files, and version/ as live's copy for servers run with --root.
class VersionServerReleaseDirTest : public TestDir {
protected:
    static std::string FolderName(std::uint64_t number)
    {
        std::string digits = std::to_string(number);
        return std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits;
    }

    static void Release(std::uint64_t number, const std::map<std::string, std::string>& files)
    {
        for (const auto& [name, bytes] : files) {
            WriteFile(kOut / "releases" / FolderName(number) / name, bytes);
        }
    }

    // Points a channel at a release as publish does: a whole new file renamed over the old one.
    static void Channel(const std::string& name, std::uint64_t release, const std::string& key = "")
    {
        std::string text = "release " + std::to_string(release) + "\n";
        if (!key.empty()) {
            text += "key-sha256 " + ComputeBytesDigest(key.data(), key.size(), DigestKind::Sha256) + "\n";
        }
        const fs::path path = kOut / "channels" / name;
        WriteFile(path.string() + ".partial", text);
        fs::rename(path.string() + ".partial", path);
    }

    static std::string Hello(const std::string& fields) { return kHelloName + ":1 " + fields; }

    static std::string Served(const std::string& channel, std::uint64_t release)
    {
        return "channel=" + channel + " release=" + std::to_string(release);
    }

    inline static const fs::path kOut = "out";
};

const std::string kOffer = "verudizi-ext 1 hello";
const std::string kStaffKey = "0123456789abcdef0123456789abcdef";
const std::string kInstallationId = "00112233445566778899aabbccddeeff";

// Today's launcher (no hello) and a launcher that was offered the extension, against a server of
// a plain directory and one of a release directory: only the latter offers it, and only in the
// answer to a connection's first request.
TEST_F(VersionServerReleaseDirTest, TheExtensionIsOfferedInTheFirstAnswerOnlyWithAReleaseDirectory)
{
    Release(1, {{"files.cfg", "live files"}, {"a.txt", "a"}});
    Channel("live", 1);
    const std::string digest = ComputeBytesSha1("live files", 10);
    VersionServer root(kOut / "releases" / "000001");
    VersionServer channels(kServeReleaseDir, kOut);

    struct Row {
        std::string what;
        std::string first; // the connection's first request
        RawClient::Answer firstAnswer;
        bool offeredWithReleaseDir;
    };
    const std::vector<Row> rows = {
        {"content", "files.cfg:" + kUnavailableDigest, Content("live files"), true},
        {"no content", "files.cfg:" + digest, kNoContent, true},
        {"refused", "missing.txt:" + kUnavailableDigest, kRefused, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        {
            // The plain directory: today's bytes, exactly.
            RawClient client(root.port());
            client.send(kServiceToken + Request(row.first) + Request("a.txt:" + kUnavailableDigest));
            const std::string expected =
                row.firstAnswer.status != 0x0A ? std::string("\x01") : Response("", row.firstAnswer.content);
            EXPECT_EQ(client.receive(expected.size()), expected);
            EXPECT_EQ(client.receive(Response("", "a").size()), Response("", "a"));
        }
        RawClient client(channels.port());
        client.send(kServiceToken);
        const RawClient::Answer first = client.ask(row.first);
        EXPECT_EQ(first, row.firstAnswer);
        EXPECT_EQ(first.info, row.offeredWithReleaseDir ? kOffer : "");
        for (int i = 0; i < 2; ++i) {
            const RawClient::Answer later = client.ask("a.txt:" + kUnavailableDigest);
            EXPECT_EQ(later, Content("a"));
            EXPECT_EQ(later.info, "");
        }
    }

    // A hello to the plain directory is a name like any other: refused, the connection kept.
    RawClient client(root.port());
    client.send(kServiceToken);
    EXPECT_EQ(client.ask(Hello("channel=live")), kRefused);
    EXPECT_EQ(client.ask("a.txt:" + kUnavailableDigest), Content("a"));
    // A hello as the first request of a release directory's connection is answered, no offer.
    RawClient hello(channels.port());
    hello.send(kServiceToken);
    const RawClient::Answer answer = hello.ask(Hello("channel=live"));
    EXPECT_EQ(answer, kNoContent);
    EXPECT_EQ(answer.info, Served("live", 1));
    const RawClient::Answer next = hello.ask("a.txt:" + kUnavailableDigest);
    EXPECT_EQ(next, Content("a"));
    EXPECT_EQ(next.info, "");
}

// Raises an alarm when anything opens or reads the watched files.
class OpenWatch {
public:
    OpenWatch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() { ::close(m_fd); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    void watch(const fs::path& path)
    {
        ASSERT_GE(::inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_ACCESS), 0) << path;
    }

    bool touched() const
    {
        char events[4096];
        return ::read(m_fd, events, sizeof(events)) > 0;
    }

private:
    int m_fd;
};

// Each hello a launcher could be made to send, or a hostile one would: refused where it stands
// out of place (and the connection closed), otherwise served, and live where its channel is not
// one of OUT's or its key does not open it. A channel's name never becomes a path: the files a
// hostile name would reach outside channels/ are never opened.
TEST_F(VersionServerReleaseDirTest, HostileHellosAreRefusedOrServedLive)
{
    Release(1, {{"files.cfg", "live files"}});
    Release(2, {{"files.cfg", "beta files"}});
    Release(3, {{"files.cfg", "staff files"}});
    Channel("live", 1);
    Channel("beta", 2);
    Channel("staff", 3, kStaffKey);
    // What "../version" and "../../secret" would reach from channels/, each a channel's file.
    WriteFile(kOut / "version" / "files.cfg", "version files");
    WriteFile("secret", "release 2\n");
    OpenWatch opened;
    opened.watch(kOut / "version");
    opened.watch(kOut / "version" / "files.cfg");
    opened.watch("secret");
    VersionServer server(kServeReleaseDir, kOut);

    const RawClient::Answer kClosed{};
    const std::string live = "live files";
    const std::string beta = "beta files";
    struct Row {
        std::string what;
        std::vector<std::string> before; // requests sent first, each answered with content
        std::string hello;
        int status;          // of the hello's answer; -1: the connection ends without one
        std::string served;  // the hello's answer, when served
        std::string content; // of files.cfg asked next; empty: the connection was closed
    };
    const std::string files = "files.cfg:" + kUnavailableDigest;
    const std::vector<Row> rows = {
        {"channel ../version", {}, Hello("channel=../version"), 0x0A, Served("live", 1), live},
        {"channel ../../secret", {}, Hello("channel=../../secret"), 0x0A, Served("live", 1), live},
        {"channel Beta", {}, Hello("channel=Beta"), 0x0A, Served("live", 1), live},
        {"channel of 33 characters",
         {},
         Hello("channel=" + std::string(33, 'b')),
         0x0A,
         Served("live", 1),
         live},
        {"channel with a NUL", {}, Hello(std::string("channel=be\0ta", 13)), 0x0A, Served("live", 1), live},
        {"channel with a non-ASCII byte", {}, Hello("channel=bet\xE4"), 0x0A, Served("live", 1), live},
        {"channel unknown", {}, Hello("channel=gamma"), 0x0A, Served("live", 1), live},
        {"id of 31 digits",
         {},
         Hello("id=" + kInstallationId.substr(1) + " channel=beta"),
         0x0A,
         Served("beta", 2),
         beta},
        {"id of 33 digits",
         {},
         Hello("id=0" + kInstallationId + " channel=beta"),
         0x0A,
         Served("beta", 2),
         beta},
        {"id in upper case",
         {},
         Hello("id=00112233445566778899AABBCCDDEEFF channel=beta"),
         0x0A,
         Served("beta", 2),
         beta},
        {"a closed channel without a key", {}, Hello("channel=staff"), 0x0A, Served("live", 1), live},
        {"a closed channel with a wrong key",
         {},
         Hello("channel=staff key=" + kStaffKey.substr(1) + "0"),
         0x0A,
         Served("live", 1),
         live},
        {"a key out of form",
         {},
         Hello("channel=staff key=" + kStaffKey + "/"),
         0x0A,
         Served("live", 1),
         live},
        {"the right key",
         {files},
         Hello("id=" + kInstallationId + " channel=staff key=" + kStaffKey),
         0x0A,
         Served("staff", 3),
         "staff files"},
        {"no channel", {}, Hello("id=" + kInstallationId), 0x01, "", live},
        {"two hellos", {Hello("channel=beta")}, Hello("channel=beta"), 0x01, "", ""},
        {"a hello after files.cfg twice", {files, files}, Hello("channel=beta"), 0x01, "", ""},
        {"a hello of 300 bytes", {}, Hello("channel=beta later=" + std::string(270, 'x')), 0x01, "", ""},
        {"a hello of 64 KiB", {}, Hello("channel=beta later=" + std::string(65536, 'x')), -1, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RawClient client(server.port());
        client.send(kServiceToken);
        for (const std::string& request : row.before) {
            EXPECT_EQ(client.ask(request).status, 0x0A);
        }
        client.sendMaybeCut(Request(row.hello));
        const RawClient::Answer answer = client.readAnswer();
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.info, row.served);
        EXPECT_EQ(answer.content, "");
        if (row.content.empty()) {
            EXPECT_TRUE(client.closedByServer());
        } else {
            EXPECT_EQ(client.ask(files), Content(row.content));
        }
    }
    EXPECT_TRUE(server.waitForOutput("refused: a hello too long, connection closed"));
    EXPECT_TRUE(server.waitForOutput("request text of 65573 bytes refused, connection closed"));
    EXPECT_EQ(server.countInOutput("hello: served live release 1 (unknown channel)"), 7u);
    EXPECT_EQ(server.countInOutput("(no key for channel staff)"), 2u);
    EXPECT_EQ(server.countInOutput("(key refused for channel staff)"), 1u);
    EXPECT_EQ(server.countInOutput("refused: a second hello, connection closed"), 1u);
    EXPECT_EQ(server.countInOutput("refused: a hello after file requests, connection closed"), 1u);
    EXPECT_EQ(server.countInOutput("refused: hello out of form"), 1u);
    server.stop();
    EXPECT_FALSE(opened.touched());
    const std::string output = server.output();
    EXPECT_NE(output.find("hellos by channel: beta 4, live 3, other 7, staff 1; channel keys refused 1, "
                          "missing 2, not tried 0\n"),
              std::string::npos)
        << output;
    for (const std::string& secret : {kStaffKey, kInstallationId, kStaffKey.substr(1),
                                      kInstallationId.substr(1), std::string("AABBCCDDEEFF")}) {
        EXPECT_EQ(output.find(secret), std::string::npos) << secret;
    }
}

// One address that keeps sending wrong keys has none taken after the tenth within a minute, not
// even the right one, until a minute has passed; another address is not held up by it.
TEST_F(VersionServerReleaseDirTest, WrongKeysFromOneAddressStopBeingTriedForAMinute)
{
    Release(1, {{"files.cfg", "live files"}});
    Release(2, {{"files.cfg", "staff files"}});
    Channel("live", 1);
    Channel("staff", 2, kStaffKey);
    const auto helloFrom = [](const VersionServer& server, const char* source, const std::string& key) {
        RawClient client(server.port(), source);
        client.send(kServiceToken);
        return client.ask(Hello("channel=staff key=" + key)).info;
    };
    const auto wrongKey = [](int i) {
        char wrong[33];
        std::snprintf(wrong, sizeof(wrong), "wrong%027d", i);
        return std::string(wrong);
    };

    // A whole minute: however slowly the machine runs them, the 1,000 keys fall within it.
    VersionServer server(kServeReleaseDir, kOut);
    EXPECT_EQ(helloFrom(server, "127.0.0.1", kStaffKey), Served("staff", 2));
    int servedLive = 0;
    for (int i = 0; i < 1000; ++i) {
        if (helloFrom(server, "127.0.0.1", wrongKey(i)) == Served("live", 1)) {
            ++servedLive;
        }
    }
    EXPECT_EQ(servedLive, 1000);
    // The right key is not even looked at now; from elsewhere it still is.
    EXPECT_EQ(helloFrom(server, "127.0.0.1", kStaffKey), Served("live", 1));
    EXPECT_EQ(helloFrom(server, "127.0.0.2", kStaffKey), Served("staff", 2));
    EXPECT_TRUE(WaitForCount(server, "(key refused for channel staff)", 10));
    EXPECT_TRUE(WaitForCount(
        server, "(key not tried for channel staff: too many wrong keys from this address)", 991));
    server.stop();
    EXPECT_NE(server.output().find("channel keys refused 10, missing 0, not tried 991\n"), std::string::npos);
    EXPECT_EQ(server.output().find("wrong0"), std::string::npos);
    EXPECT_EQ(server.output().find(kStaffKey), std::string::npos);

    // Once the minute has passed (two seconds here), the address's keys are taken again.
    VersionServer shortMinute(kServeReleaseDir, kOut, {"--test-key-minute", "2000"});
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(helloFrom(shortMinute, "127.0.0.1", wrongKey(i)), Served("live", 1));
    }
    EXPECT_EQ(helloFrom(shortMinute, "127.0.0.1", kStaffKey), Served("live", 1));
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::string served;
    while (served != Served("staff", 2) && std::chrono::steady_clock::now() < until) {
        served = helloFrom(shortMinute, "127.0.0.1", kStaffKey);
    }
    EXPECT_EQ(served, Served("staff", 2));
}

// Launchers of two channels asking for the same names, one after the other, each get their own
// release's files, and a digest from the other release is no digest of theirs, though the files
// have the same names, sizes and times.
TEST_F(VersionServerReleaseDirTest, LaunchersOfTwoChannelsAskingTheSameNamesGetTheirOwnFiles)
{
    const std::map<std::string, std::string> liveFiles = {{"files.cfg", "live files"},
                                                          {"launcher_info.cfg", "live info"}};
    const std::map<std::string, std::string> betaFiles = {{"files.cfg", "beta files"},
                                                          {"launcher_info.cfg", "beta info"}};
    Release(1, liveFiles);
    Release(2, betaFiles);
    for (const auto& [name, bytes] : liveFiles) {
        fs::last_write_time(kOut / "releases" / "000002" / name,
                            fs::last_write_time(kOut / "releases" / "000001" / name));
    }
    Channel("live", 1);
    Channel("beta", 2);
    VersionServer server(kServeReleaseDir, kOut);

    RawClient liveClient(server.port());
    liveClient.send(kServiceToken);
    RawClient betaClient(server.port());
    betaClient.send(kServiceToken);
    EXPECT_EQ(betaClient.ask(Hello("channel=beta")).info, Served("beta", 2));
    struct Launcher {
        RawClient& client;
        const std::map<std::string, std::string>& own;
        const std::map<std::string, std::string>& other;
    };
    const std::vector<Launcher> launchers = {{liveClient, liveFiles, betaFiles},
                                             {betaClient, betaFiles, liveFiles}};
    for (int round = 0; round < 3; ++round) {
        for (const char* name : {"files.cfg", "launcher_info.cfg"}) {
            for (const Launcher& launcher : launchers) {
                SCOPED_TRACE(std::string(name) + " for " + launcher.own.at("files.cfg"));
                const std::string& own = launcher.own.at(name);
                const std::string& other = launcher.other.at(name);
                EXPECT_EQ(launcher.client.ask(std::string(name) + ":" + kUnavailableDigest), Content(own));
                EXPECT_EQ(launcher.client.ask(std::string(name) + ":" +
                                              ComputeBytesSha1(other.data(), other.size())),
                          Content(own));
                EXPECT_EQ(
                    launcher.client.ask(std::string(name) + ":" + ComputeBytesSha1(own.data(), own.size())),
                    kNoContent);
            }
        }
    }
    server.stop();
    EXPECT_NE(server.output().find("; hellos by channel: beta 1, live 0, other 0; "), std::string::npos)
        << server.output();
}

// A publish points a channel's file at a new release: the next connection is served from it,
// without a restart, while a connection that began before it goes on with the release it began
// with.
TEST_F(VersionServerReleaseDirTest, APublishIsServedFromTheNextConnectionOn)
{
    Release(1, {{"files.cfg", "first files"}});
    Channel("live", 1);
    VersionServer server(kServeReleaseDir, kOut);
    RawClient before(server.port());
    before.send(kServiceToken);
    EXPECT_EQ(before.ask("files.cfg:" + kUnavailableDigest), Content("first files"));

    Release(2, {{"files.cfg", "second files"}});
    Channel("live", 2);
    Release(3, {{"files.cfg", "beta files"}});
    Channel("beta", 3);
    // The folder's stamp may not have moved within one tick of the file system's clock: the
    // server looks again shortly after, so a new connection is served the publish soon.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::string served;
    while (served != Served("beta", 3) && std::chrono::steady_clock::now() < until) {
        RawClient client(server.port());
        client.send(kServiceToken);
        served = client.ask(Hello("channel=beta")).info;
    }
    EXPECT_EQ(served, Served("beta", 3));
    RawClient after(server.port());
    after.send(kServiceToken);
    EXPECT_EQ(after.ask("files.cfg:" + kUnavailableDigest), Content("second files"));
    EXPECT_EQ(before.ask("files.cfg:" + kUnavailableDigest), Content("first files"));
    EXPECT_TRUE(server.waitForOutput("channels: live release 2, beta release 3\n"));
}

// An OUT published before releases were kept whole (version/ and history/ only) needs no new
// publish: --release-dir serves its version/ as live, byte for byte what --root serves, apart
// from the offer.
TEST_F(VersionServerReleaseDirTest, AReleaseDirectoryOfTodayIsServedFromItsVersionFolder)
{
    WriteFile(kOut / "version" / "files.cfg", "launcher_info.cfg updater\n");
    WriteFile(kOut / "version" / "launcher_info.cfg", "info of today");
    WriteFile(kOut / "history" / "000001.cfg", "manifest 1");
    WriteFile(kOut / "history" / "000002.cfg", "manifest 2");
    VersionServer root(kOut / "version");
    VersionServer channels(kServeReleaseDir, kOut);
    const std::vector<std::string> requests = {
        "files.cfg:" + kUnavailableDigest,
        "launcher_info.cfg:" + kUnavailableDigest,
        "launcher_info.cfg:" + ComputeFileSha1(kOut / "version" / "launcher_info.cfg"),
        "../history/000001.cfg:" + kUnavailableDigest,
        "missing:" + kUnavailableDigest,
    };
    RawClient fromRoot(root.port());
    fromRoot.send(kServiceToken);
    RawClient fromChannels(channels.port());
    fromChannels.send(kServiceToken);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        const RawClient::Answer expected = fromRoot.ask(requests[i]);
        const RawClient::Answer answer = fromChannels.ask(requests[i]);
        EXPECT_EQ(answer, expected);
        EXPECT_EQ(answer.info, i == 0 ? kOffer : "");
    }
    RawClient hello(channels.port());
    hello.send(kServiceToken);
    EXPECT_EQ(hello.ask(Hello("channel=beta")).info, Served("live", 0));
    EXPECT_EQ(hello.ask("files.cfg:" + kUnavailableDigest), Content("launcher_info.cfg updater\n"));
    EXPECT_TRUE(channels.waitForOutput("channels: live from version/\n"));
}

// Behind a load balancer, the launcher's address comes from the PROXY header the balancer puts
// first, and only from the balancer: from it a connection must begin with one; from any other
// address one is no greeting.
TEST_F(VersionServerReleaseDirTest, AProxyHeaderIsTakenOnlyFromTheBalancer)
{
    Release(1, {{"files.cfg", "live files"}});
    Release(2, {{"files.cfg", "staff files"}});
    Channel("live", 1);
    Channel("staff", 2, kStaffKey);
    VersionServer server(kServeReleaseDir, kOut, {"--proxy-from", "127.0.0.2"});
    const std::string request = kServiceToken + Request("files.cfg:" + kUnavailableDigest);
    struct Row {
        std::string what;
        const char* from;
        std::string bytes;
        bool served;
        std::string logged;
    };
    const std::vector<Row> rows = {
        {"TCP4", "127.0.0.2", "PROXY TCP4 203.0.113.7 127.0.0.1 40000 7455\r\n" + request, true,
         "203.0.113.7:40000 \"files.cfg\" sent 10 bytes"},
        {"TCP6", "127.0.0.2", "PROXY TCP6 2001:db8::1 2001:db8::2 40001 7455\r\n" + request, true,
         "[2001:db8::1]:40001 \"files.cfg\" sent 10 bytes"},
        {"UNKNOWN", "127.0.0.2", "PROXY UNKNOWN\r\n" + request, true, "127.0.0.2:"},
        {"no header from the balancer", "127.0.0.2", request, false,
         "PROXY header refused, connection closed"},
        {"an address out of form", "127.0.0.2", "PROXY TCP4 203.0.113.256 127.0.0.1 40000 7455\r\n" + request,
         false, "PROXY header refused"},
        {"a port out of range", "127.0.0.2", "PROXY TCP4 203.0.113.7 127.0.0.1 65536 7455\r\n" + request,
         false, "PROXY header refused"},
        {"a line too long", "127.0.0.2", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n" + request, false,
         "PROXY header refused"},
        {"a header from elsewhere", "127.0.0.1", "PROXY TCP4 203.0.113.9 127.0.0.1 40000 7455\r\n" + request,
         false, "greeting refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RawClient client(server.port(), row.from);
        client.send(row.bytes);
        if (row.served) {
            EXPECT_EQ(client.readAnswer(), Content("live files"));
        } else {
            EXPECT_TRUE(client.closedByServer());
        }
        EXPECT_TRUE(server.waitForOutput(row.logged));
    }
    EXPECT_EQ(server.countInOutput("203.0.113.9"), 0u);

    // The limit on keys counts the launcher's address, not the balancer's.
    const auto helloVia = [&](const std::string& source, const std::string& key) {
        RawClient client(server.port(), "127.0.0.2");
        client.send("PROXY TCP4 " + source + " 127.0.0.1 40000 7455\r\n" + kServiceToken);
        return client.ask(Hello("channel=staff key=" + key)).info;
    };
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(helloVia("203.0.113.7", "wrong"), Served("live", 1));
    }
    EXPECT_EQ(helloVia("203.0.113.7", kStaffKey), Served("live", 1));
    EXPECT_EQ(helloVia("203.0.113.8", kStaffKey), Served("staff", 2));
}

// What release-tool writes is what the server reads: a live publish, a beta publish with a
// launcher of its own, beta closed with the key release-tool prints once; each launcher is served
// its channel's release, file for file.
TEST_F(VersionServerReleaseDirTest, ChannelsPublishedByReleaseToolAreServedToTheirLaunchers)
{
    const std::string tool = std::string(LAUNCHER_BINARY_DIR) + "/bin/release-tool";
    if (!fs::exists(tool)) {
        GTEST_SKIP() << tool << " is not built";
    }
    const auto run = [&](const std::string& arguments) {
        const int status = std::system((tool + " " + arguments + " >tool.txt 2>&1").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << arguments << ": " << ReadFile("tool.txt");
        return ReadFile("tool.txt");
    };
    WriteFile("game/updater/Updater.exe", "#!/bin/sh\n");
    WriteFile("game/bin/game", "client 1");
    WriteFile("beta-launcher.bin", "the beta launcher");
    run("publish game out --host 127.0.0.1:8080");
    WriteFile("game/bin/game", "client 2");
    run("publish game out --host 127.0.0.1:8080 --channel beta --launcher beta-launcher.bin");
    std::smatch key;
    const std::string said = run("channel out key beta");
    ASSERT_TRUE(std::regex_search(said, key, std::regex("channel_key ([0-9a-f]{32})"))) << said;
    VersionServer server(kServeReleaseDir, kOut);

    struct Row {
        std::string hello; // empty: none, as a launcher built before channels
        std::string served;
        fs::path release;
    };
    const std::vector<Row> rows = {
        {"", "", kOut / "releases" / "000001"},
        {"channel=beta key=" + key[1].str(), Served("beta", 2), kOut / "releases" / "000002"},
        {"channel=beta", Served("live", 1), kOut / "releases" / "000001"},
        {"channel=live", Served("live", 1), kOut / "releases" / "000001"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hello);
        RawClient client(server.port());
        client.send(kServiceToken);
        if (!row.hello.empty()) {
            EXPECT_EQ(client.ask(Hello(row.hello)).info, row.served);
        }
        int files = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(row.release)) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(client.ask(name + ":" + kUnavailableDigest), Content(ReadFile(entry.path()))) << name;
            ++files;
        }
        EXPECT_GE(files, 2);
        const RawClient::Answer launcher =
            client.ask(std::string(kLauncherExeName) + ":" + kUnavailableDigest);
        EXPECT_EQ(launcher, row.served == Served("beta", 2) ? Content("the beta launcher") : kRefused);
    }
    // Live's release folder holds what a server of OUT/version serves.
    for (const fs::directory_entry& entry : fs::directory_iterator(kOut / "version")) {
        EXPECT_EQ(ReadFile(entry.path()), ReadFile(kOut / "releases" / "000001" / entry.path().filename()));
    }
    server.stop();
    EXPECT_EQ(server.output().find(key[1].str()), std::string::npos);
}

} // namespace
