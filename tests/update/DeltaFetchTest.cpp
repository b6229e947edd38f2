// Patch downloads that fetch only what changed: DownloadAndApply against real nginx (and a small
// range server for the hosts nginx cannot imitate) with chunk maps beside the files, old copies,
// stale temporary files, lying maps and a full disk.

#include "support/ChunkMap.hpp"
#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/Limits.hpp"
#include "support/Package.hpp"
#include "tests/common/Nginx.hpp"
#include "tests/common/PackageBytes.hpp"
#include "tests/common/PrivateMount.hpp"
#include "tests/common/RandomBytes.hpp"
#include "tests/common/RecordingListener.hpp"
#include "tests/common/TestDir.hpp"
#include "tests/update/HostedGroup.hpp"
#include "update/Steps.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;
using boost::asio::ip::tcp;

namespace {

std::string MapOf(const std::string& bytes)
{
    return SerializeChunkMap(ChunkBuffer(bytes.data(), bytes.size()));
}

// The body bytes nginx sent for requests whose line holds text (all when empty).
std::uint64_t BytesSent(const std::string& accessLog, const std::string& text = "")
{
    std::uint64_t total = 0;
    std::istringstream lines(accessLog);
    std::string line;
    while (std::getline(lines, line)) {
        if (text.empty() || line.find(text) != std::string::npos) {
            total += std::stoull(line.substr(line.rfind(' ') + 1));
        }
    }
    return total;
}

int Count(const std::string& text, const std::string& what)
{
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// A download host for what nginx will not do with several ranges in one request: answer them
// with the whole file, merge them into one part, or refuse them. One range, or none, it answers
// as any server does. Serves the files below a directory; records each Range header.
class RangeServer {
public:
    enum class Mode { WholeFile, Merge, Refuse };

    RangeServer(fs::path root, Mode mode) : m_root(std::move(root)), m_mode(mode), m_acceptor(m_io)
    {
        m_acceptor.open(tcp::v4());
        m_acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        m_acceptor.listen();
        m_port = m_acceptor.local_endpoint().port();
        m_thread = std::thread([this] { serve(); });
    }

    ~RangeServer()
    {
        boost::system::error_code ignored;
        m_stopping = true;
        // Wake the accept with a connection of our own.
        tcp::socket poke(m_io);
        (void)poke.connect({boost::asio::ip::make_address("127.0.0.1"), m_port}, ignored);
        m_thread.join();
    }

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::vector<std::string> ranges() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_ranges;
    }

private:
    void serve()
    {
        while (!m_stopping) {
            tcp::socket socket(m_io);
            boost::system::error_code error;
            (void)m_acceptor.accept(socket, error);
            if (error || m_stopping) {
                continue;
            }
            boost::asio::streambuf request;
            (void)boost::asio::read_until(socket, request, "\r\n\r\n", error);
            if (error) {
                continue;
            }
            const std::string head(static_cast<const char*>(request.data().data()), request.size());
            (void)boost::asio::write(socket, boost::asio::buffer(answer(head)), error);
        }
    }

    std::string answer(const std::string& head)
    {
        std::smatch match;
        if (!std::regex_search(head, match, std::regex("GET /(\\S+) "))) {
            return "HTTP/1.0 400 Bad\r\n\r\n";
        }
        const fs::path path = m_root / match[1].str();
        if (!fs::is_regular_file(path)) {
            return "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        }
        std::string file;
        {
            std::ifstream in(path.string(), std::ios::binary);
            file.assign(std::istreambuf_iterator<char>(in), {});
        }
        const std::string total = std::to_string(file.size());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        if (std::regex_search(head, match, std::regex("Range: bytes=([0-9,-]+)"))) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_ranges.push_back(match[1].str());
            std::istringstream list(match[1].str());
            std::string one;
            while (std::getline(list, one, ',')) {
                const std::size_t dash = one.find('-');
                const std::uint64_t first = std::stoull(one.substr(0, dash));
                const std::uint64_t last =
                    dash + 1 == one.size() ? file.size() - 1 : std::stoull(one.substr(dash + 1));
                ranges.emplace_back(first, last);
            }
        }
        if (ranges.size() > 1 && m_mode == Mode::Refuse) {
            return "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */" + total + "\r\n\r\n";
        }
        if (ranges.empty() || (ranges.size() > 1 && m_mode == Mode::WholeFile)) {
            return "HTTP/1.0 200 OK\r\nContent-Length: " + total + "\r\n\r\n" + file;
        }
        if (ranges.size() > 1) { // Merge: one part from the first asked byte to the last
            ranges = {{ranges.front().first, ranges.back().second}};
        }
        const auto [first, last] = ranges.front();
        return "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
               std::to_string(last) + "/" + total + "\r\n\r\n" + file.substr(first, last - first + 1);
    }

    fs::path m_root;
    Mode m_mode;
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    unsigned short m_port = 0;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_ranges;
    std::thread m_thread;
};

// Keeps the total of the latest pass start the worker announced.
struct PassTotals : vodrin::EventSet {
    void onEvent(WorkerEvent& event) override
    {
        if (event.kind == DownloadStarted) {
            totals.push_back(boost::get<std::uint64_t>(event.second));
        }
    }
    std::vector<std::uint64_t> totals;
};

constexpr std::size_t kFileSize = 4u << 20;
constexpr std::size_t kEdit = 100u << 10;
// What an edit may cost beyond its own bytes: the chunks it touches at both ends, and part heads.
constexpr std::uint64_t kEditSlack = 2 * kChunkMaxBytes + 4096;

class DeltaFetch : public HostedGroupTest {
protected:
    // Publishes content as "files/<name>", with its map when map is set (the map's bytes: empty
    // for the true one), and makes the file pending.
    void Publish(const std::string& name, const std::string& content, std::optional<std::string> map = "")
    {
        WriteFile("www/files/" + name, content);
        if (map) {
            WriteFile("www/files/" + name + kChunkMapSuffix, map->empty() ? MapOf(content) : *map);
        }
        Pending(name, ComputeFileSha1("www/files/" + name), static_cast<std::int64_t>(content.size()));
    }
};

} // namespace

TEST_F(DeltaFetch, AFileIsRebuiltFromItsOldCopyAndOnlyTheChangedChunks)
{
    const std::string old = RandomBytes(kFileSize, 1);
    const std::string patch = RandomBytes(kEdit, 2);
    struct Case {
        const char* name;
        std::string next;
        std::uint64_t changed;
    };
    const std::size_t middle = kFileSize / 2;
    const Case cases[] = {
        {"an insertion", old.substr(0, middle) + patch + old.substr(middle), kEdit},
        {"a deletion", old.substr(0, middle) + old.substr(middle + kEdit), 0},
        {"an edit in place", old.substr(0, middle) + patch + old.substr(middle + kEdit), kEdit},
        {"all three",
         old.substr(0, kFileSize / 4) + patch + old.substr(kFileSize / 4, middle - kFileSize / 4) +
             old.substr(middle + kEdit, kFileSize / 4) + patch +
             old.substr(middle + kEdit + kFileSize / 4 + kEdit),
         2 * kEdit},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "big" + std::to_string(number++) + ".pak";
        WriteFile("game/" + name, old);
        const std::string before = m_nginx->accessLog();
        Publish(name, c.next);
        m_listener.counts.clear();
        PassTotals passes;
        m_context.eventSink = &passes;

        ASSERT_TRUE(DownloadAndApply(m_context, m_listener));
        m_context.eventSink = nullptr;
        EXPECT_EQ(ReadFile("game/" + name), c.next);
        // The pass's total, announced before the first byte, is what was then fetched.
        ASSERT_EQ(passes.totals.size(), 1u);
        EXPECT_EQ(passes.totals[0], m_listener.total());
        EXPECT_FALSE(fs::exists("game/" + name + ".tmp"));
        EXPECT_FALSE(fs::exists("game/" + name + ".tmp.ranges"));
        ASSERT_TRUE(m_nginx->waitForAccessLog(name + " HTTP/1.0 \"bytes="));
        const std::string asked = m_nginx->accessLog().substr(before.size());
        // The map, then ranges; never the whole file.
        EXPECT_EQ(Count(asked, name + kChunkMapSuffix + " HTTP/1.0 \"-\" 200"), 1) << asked;
        EXPECT_EQ(Count(asked, "\"bytes=0-\""), 0) << asked;
        const std::uint64_t sent = BytesSent(asked, name + " HTTP");
        EXPECT_LE(sent, c.changed + kEditSlack * 3) << asked;
        EXPECT_LE(m_listener.total(), sent);
        EXPECT_NE(ReadLogUtf8().find("差异更新完成:" + name), std::string::npos);
    }
}

// In a signed release a rebuilt file must also match its signed SHA-256: one that does not is
// fetched whole once, and when that fails too the old copy stays.
TEST_F(DeltaFetch, ASignedReleaseTakesARebuildOnlyWhenItsSha256Matches)
{
    const std::string old = RandomBytes(kFileSize / 2, 5);
    std::string next = old;
    next.replace(200000, kEdit, RandomBytes(kEdit, 6));
    struct Case {
        const char* name;
        bool signedRight;
    };
    const Case cases[] = {{"signed.pak", true}, {"forged.pak", false}};
    std::map<std::string, std::string> signedDownloads;
    for (const Case& c : cases) {
        WriteFile(std::string("game/") + c.name, old);
        Publish(c.name, next);
        const std::string& signedBytes = c.signedRight ? next : old;
        signedDownloads[c.name] =
            ComputeBytesDigest(signedBytes.data(), signedBytes.size(), DigestKind::Sha256);
    }
    m_context.signedDownloads = std::make_shared<const std::map<std::string, std::string>>(signedDownloads);
    m_context.transfers.transfers = 1;

    EXPECT_FALSE(DownloadAndApply(m_context, m_listener));

    ASSERT_EQ(m_context.pendingUpdates.size(), 1u);
    EXPECT_EQ(m_context.pendingUpdates.begin()->first, "forged.pak");
    EXPECT_EQ(ReadFile("game/signed.pak"), next);
    EXPECT_EQ(ReadFile("game/forged.pak"), old);
    EXPECT_FALSE(fs::exists("game/forged.pak.tmp"));
    const std::string asked = m_nginx->accessLog();
    EXPECT_EQ(Count(asked, "signed.pak HTTP/1.0 \"bytes=0-\""), 0) << asked;
    EXPECT_LE(BytesSent(asked, "signed.pak HTTP"), kEdit + kEditSlack * 3) << asked;
    EXPECT_EQ(Count(asked, "forged.pak HTTP/1.0 \"bytes=0-\" 206"), 1) << asked;
    EXPECT_NE(ReadLogUtf8().find("下载文件SHA-256校验失败:"), std::string::npos) << ReadLogUtf8();
}

// A lying or unusable map costs one full download and nothing else; the file ends right.
TEST_F(DeltaFetch, AMapThatLiesEndsWithTheRightFileAfterOneFullDownload)
{
    const std::string old = RandomBytes(kFileSize / 2, 3);
    std::string next = old;
    next.replace(100000, 5000, RandomBytes(5000, 4));
    const ChunkMap right = ChunkBuffer(next.data(), next.size());

    ChunkMap wrongHashes = right;
    for (ChunkEntry& chunk : wrongHashes.chunks) {
        chunk.hash ^= 1;
    }
    ChunkMap shifted = right; // lengths that still add up, but cut in other places
    shifted.chunks[0].length += 1;
    shifted.chunks[1].length -= 1;
    ChunkMap larger = right;
    larger.fileSize += 1;
    larger.chunks.back().length += 1;
    ChunkMap otherSha1 = right;
    otherSha1.sha1 = std::string(40, 'a');
    std::string otherParameters = SerializeChunkMap(right);
    otherParameters[12] ^= 1; // the declared minimum chunk size
    std::string cut = SerializeChunkMap(right);
    cut.resize(cut.size() - 3);
    struct Case {
        const char* name;
        std::string map;
        const char* logged;
    };
    const Case cases[] = {
        {"wrong hashes", SerializeChunkMap(wrongHashes), "下载的分块与分块表不符"},
        {"wrong lengths", SerializeChunkMap(shifted), "下载的分块与分块表不符"},
        {"a size larger than the file", SerializeChunkMap(larger), "分块表与清单不符"},
        {"another SHA-1", SerializeChunkMap(otherSha1), "分块表与清单不符"},
        {"other chunking parameters", otherParameters, "分块表无效"},
        {"cut short", cut, "分块表无效"},
        {"larger than any map of the file", std::string(MaxChunkMapBytes(next.size()) + 1, 'm'),
         "分块表无效"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "lie" + std::to_string(number++) + ".pak";
        WriteFile("game/" + name, old);
        const std::string before = m_nginx->accessLog();
        Publish(name, next, c.map);

        ASSERT_TRUE(DownloadAndApply(m_context, m_listener));
        EXPECT_EQ(ReadFile("game/" + name), next);
        ASSERT_TRUE(m_nginx->waitForAccessLog(name + " HTTP/1.0 \"bytes=0-\" 206"));
        const std::string asked = m_nginx->accessLog().substr(before.size());
        EXPECT_EQ(Count(asked, name + " HTTP/1.0 \"bytes=0-\" 206"), 1) << asked;
        EXPECT_NE(ReadLogUtf8().find(c.logged), std::string::npos) << ReadLogUtf8();
    }
}

// A host without maps is asked once in a run, and its files come whole as before.
TEST_F(DeltaFetch, AHostWithoutMapsIsAskedOnceAndServesWholeFiles)
{
    for (int i = 0; i < 3; ++i) {
        const std::string name = "plain" + std::to_string(i) + ".pak";
        WriteFile("game/" + name, RandomBytes(kFileSize / 4, 10 + i));
        Publish(name, RandomBytes(kFileSize / 4, 20 + i), std::nullopt);
    }
    m_context.transfers.transfers = 1;
    ASSERT_TRUE(DownloadAndApply(m_context, m_listener));
    ASSERT_TRUE(m_nginx->waitForAccessLog("plain2.pak HTTP/1.0 \"bytes=0-\" 206"));
    EXPECT_EQ(Count(m_nginx->accessLog(), ".map HTTP/1.0"), 1) << m_nginx->accessLog();
    EXPECT_EQ(Count(m_nginx->accessLog(), "\"bytes=0-\" 206"), 3);
}

// A temporary file is never trusted by its length: its prefix is checked chunk by chunk and cut
// back to the last chunk that matches; what matches is kept, a cut rebuild goes on from there.
TEST_F(DeltaFetch, ATemporaryFileIsCutBackToItsMatchingChunks)
{
    const std::string old = RandomBytes(kFileSize / 2, 5);
    std::string next = old;
    next.replace(1 << 20, kEdit, RandomBytes(kEdit, 6));
    next += RandomBytes(kEdit, 7); // new bytes at the end, which no local copy holds
    struct Case {
        const char* name;
        std::string temporary;
        std::string side; // a side file a cut run left
        bool oldCopy;
    };
    const Case cases[] = {
        {"a rebuild cut in its middle", next.substr(0, next.size() - kEdit / 2), "stale ranges", true},
        {"a prefix followed by garbage", next.substr(0, 1 << 20) + RandomBytes(300000, 8), "", true},
        {"left by an earlier release", old + "tail", "", true},
        {"a continued download without an old copy", next.substr(0, next.size() - kEdit), "", false},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "tmp" + std::to_string(number++) + ".pak";
        if (c.oldCopy) {
            WriteFile("game/" + name, old);
        }
        WriteFile("game/" + name + ".tmp", c.temporary);
        if (!c.side.empty()) {
            WriteFile("game/" + name + ".tmp.ranges", c.side);
        }
        const std::string before = m_nginx->accessLog();
        Publish(name, next);

        ASSERT_TRUE(DownloadAndApply(m_context, m_listener));
        EXPECT_EQ(ReadFile("game/" + name), next);
        EXPECT_FALSE(fs::exists("game/" + name + ".tmp.ranges"));
        (void)m_nginx->waitForAccessLog(name + " HTTP/1.0 \"bytes=");
        const std::string asked = m_nginx->accessLog().substr(before.size());
        EXPECT_EQ(Count(asked, "\"bytes=0-\""), 0) << asked;
        // Only what neither the old copy nor the kept prefix holds.
        EXPECT_LE(BytesSent(asked, name + " HTTP"), 2 * kEdit + kEditSlack * 2) << asked;
    }
}

// Hosts that do not answer several ranges as nginx does still end with the right file: the whole
// file taken as the download, a merged answer followed by one range per request, a refusal too.
TEST_F(DeltaFetch, HostsThatIgnoreMergeOrRefuseSeveralRangesEndRight)
{
    const std::string old = RandomBytes(kFileSize / 2, 9);
    std::string next = old;
    for (std::size_t at = 100000; at + 20000 < next.size(); at += 400000) {
        next.replace(at, 5000, RandomBytes(5000, static_cast<unsigned>(at)));
    }
    struct Case {
        const char* name;
        RangeServer::Mode mode;
        bool single; // several ranges asked once, then one per request
    };
    const Case cases[] = {
        {"the whole file", RangeServer::Mode::WholeFile, false},
        {"merged ranges", RangeServer::Mode::Merge, true},
        {"refused", RangeServer::Mode::Refuse, true},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "odd" + std::to_string(number++) + ".pak";
        WriteFile("game/" + name, old);
        RangeServer server("www", c.mode);
        m_group->hosts = {server.hostPort()};
        Publish(name, next);

        m_listener.counts.clear();
        ASSERT_TRUE(DownloadAndApply(m_context, m_listener));
        EXPECT_EQ(ReadFile("game/" + name), next);
        const std::vector<std::string> ranges = server.ranges();
        ASSERT_FALSE(ranges.empty());
        EXPECT_NE(ranges.front().find(','), std::string::npos) << "several ranges were not asked at once";
        // Nothing is fetched twice: the whole answer is the download.
        EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "0-"), 0);
        if (c.single) {
            EXPECT_GT(ranges.size(), 2u);
            for (std::size_t i = 1; i < ranges.size(); ++i) {
                EXPECT_EQ(ranges[i].find(','), std::string::npos) << ranges[i];
            }
            EXPECT_LT(m_listener.total(), next.size() / 4);
        }
    }
}

// A package with one changed entry: written with a full flush before each entry, its unchanged
// entries compress to the same bytes, and only a small part of the package is fetched.
TEST_F(DeltaFetch, APackageWithOneChangedEntryFetchesASmallFraction)
{
    const auto pack = [](const std::vector<std::pair<std::string, std::string>>& entries) {
        z_stream stream{};
        EXPECT_EQ(deflateInit(&stream, 6), Z_OK);
        std::string out;
        const auto put = [&](const std::string& raw, int flush) {
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
            stream.avail_in = static_cast<uInt>(raw.size());
            char buffer[65536];
            do {
                stream.next_out = reinterpret_cast<Bytef*>(buffer);
                stream.avail_out = sizeof(buffer);
                (void)deflate(&stream, flush);
                out.append(buffer, sizeof(buffer) - stream.avail_out);
            } while (stream.avail_out == 0 || stream.avail_in > 0);
        };
        put(kPackageMagic, Z_NO_FLUSH);
        for (const auto& [name, content] : entries) {
            put("", Z_FULL_FLUSH);
            put(Entry(name, content), Z_NO_FLUSH);
        }
        put("", Z_FINISH);
        deflateEnd(&stream);
        return out;
    };
    std::vector<std::pair<std::string, std::string>> entries;
    std::mt19937 generator(11);
    for (int i = 0; i < 100; ++i) {
        // Half-compressible content: words from a small vocabulary.
        std::string content;
        while (content.size() < 60000) {
            content += "word" + std::to_string(generator() % 5000) + " ";
        }
        entries.emplace_back("data/entry" + std::to_string(i) + ".txt", content);
    }
    const std::string oldPackage = pack(entries);
    entries[50].second = "changed " + entries[50].second.substr(100);
    const std::string newPackage = pack(entries);
    WriteFile("game/assets.zelt", oldPackage);
    Publish("assets.zelt", newPackage);

    ASSERT_TRUE(DownloadAndApply(m_context, m_listener));
    EXPECT_EQ(ReadFile("game/assets.zelt"), newPackage);
    EXPECT_EQ(ReadFile("game/data/entry50.txt"), entries[50].second);
    ASSERT_TRUE(m_nginx->waitForAccessLog("assets.zelt HTTP/1.0 \"bytes="));
    const std::uint64_t sent = BytesSent(m_nginx->accessLog(), "assets.zelt HTTP");
    EXPECT_LT(sent, newPackage.size() / 10) << sent << " of " << newPackage.size();
}

// Before a byte is written, the game's file system must hold every file rebuilt beside its old
// copy and the side files; otherwise one line says how much is needed and free.
TEST_F(DeltaFetch, AFullDiskIsRefusedBeforeAnythingIsWritten)
{
    const std::string old = RandomBytes(3u << 20, 12);
    std::string next = old;
    next.replace(1 << 20, kEdit, RandomBytes(kEdit, 13));
    WriteFile("www/files/full.pak", next);
    WriteFile("www/files/full.pak" + std::string(kChunkMapSuffix), MapOf(next));
    const ChildResult result = RunWithTmpfs("game", 5u << 20, [&]() -> std::string {
        std::string failures;
        const auto check = [&](bool holds, const std::string& what) {
            if (!holds) {
                failures += what + "\n";
            }
        };
        WriteFile("game/full.pak", old);
        Publish("full.pak", next);
        const std::string before = m_nginx->accessLog();
        check(!DownloadAndApply(m_context, m_listener), "a pass without room succeeded");
        check(ReadFile("game/full.pak") == old, "the old copy changed");
        check(!fs::exists("game/full.pak.tmp") && !fs::exists("game/full.pak.tmp.ranges"),
              "something was written");
        check(ReadLogUtf8().find("磁盘空间不足,暂不更新。需要(字节):") != std::string::npos,
              "no line about the room");
        check(m_nginx->accessLog().substr(before.size()).find("\"bytes=") == std::string::npos,
              "ranges were fetched");
        return failures;
    });
    if (result.skipped) {
        GTEST_SKIP() << result.text;
    }
    EXPECT_EQ(result.text, "");
}
