// The version-server program itself, spoken to byte by byte: what it serves, what it refuses,
// how it keeps its digests and how it shares itself between connections.

#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/Log.hpp"
#include "tests/common/PublishedDir.hpp"
#include "tests/common/ServiceFrames.hpp"
#include "tests/common/VersionServer.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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
    explicit RawClient(unsigned short port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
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
            const std::string info = receive(ReadLength());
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

} // namespace
