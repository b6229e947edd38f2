// The real launcher against the real release-tool, version-server and nginx on loopback, with a
// relay that keeps the launcher's side of the wire: against a server of today (--root) its bytes
// are today's; against a server of a release directory (--release-dir) it says who it is and
// which channel it follows, and a player moves to a test channel and back by the setting.

#include "support/FileDigest.hpp"
#include "support/ServiceExtension.hpp"
#include "tests/app/LauncherRun.hpp"
#include "tests/app/WireRecorder.hpp"
#include "tests/common/Nginx.hpp"
#include "tests/common/ServiceFrames.hpp"
#include "tests/common/VersionServer.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <cstdlib>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using namespace launcher_run;

namespace {

const std::string kReleaseTool = std::string(LAUNCHER_BINARY_DIR) + "/bin/release-tool";

// The request texts of one connection ("name:digest"), after its greeting; the greeting itself
// is checked to be there.
std::vector<std::string> RequestTexts(const std::string& sent)
{
    std::vector<std::string> texts;
    EXPECT_EQ(sent.substr(0, 4), "zelt");
    std::size_t at = 4;
    while (at + 5 <= sent.size() && sent[at] == '\x0a') {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sent[at + 1 + i]); };
        const std::size_t length = (std::size_t(byte(0)) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
        texts.push_back(sent.substr(at + 5, length));
        at += 5 + length;
    }
    EXPECT_EQ(at, sent.size()) << "bytes that are no request";
    return texts;
}

std::string NameOf(const std::string& text)
{
    return text.substr(0, text.rfind(':'));
}

class ChannelRunTest : public EndToEndTest {
protected:
    void SetUp() override
    {
        EndToEndTest::SetUp();
        m_out = m_dir / "release";
        fs::create_directories(m_out / "http");
        m_nginx = std::make_unique<Nginx>(m_out / "http");
        m_record = m_dir / "updater-record.txt";
        MakeBuild("live-build", "live 1\n");
        MakeBuild("beta-build", "beta 1\n");
    }

    // A game build whose updater notes that it ran, and whose one data file says which build it is.
    void MakeBuild(const std::string& name, const std::string& which)
    {
        const fs::path build = m_dir / name;
        WriteFile(build / "updater/Updater.exe", "#!/bin/sh\necho ran > '" + m_record.string() + "'\n");
        fs::permissions(build / "updater/Updater.exe", fs::perms::owner_all | fs::perms::group_read);
        WriteFile(build / "data/which.txt", which);
    }

    void Publish(const std::string& build, const std::string& options = "")
    {
        const std::string command = kReleaseTool + " publish " + (m_dir / build).string() + " " +
                                    m_out.string() + " --host " + m_nginx->hostPort() + " " + options +
                                    " >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    void Settings(const std::string& text) { WriteFile(m_game / "launcher_settings.cfg", text); }

    // One launcher run through the relay: it succeeds and ends, on one connection, whose bytes are
    // returned.
    std::string RunThrough(WireRecorder& wire)
    {
        wire.clear();
        fs::remove(m_record);
        const ProgramRun run = Run();
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(m_record); }, 10s)) << "the updater was not started";
        EXPECT_TRUE(wire.waitForClosed(1));
        const std::vector<std::string> sent = wire.sent();
        EXPECT_EQ(sent.size(), 1u) << "one connection a run";
        return sent.empty() ? std::string() : sent.front();
    }

    std::string Which() { return ReadFile(m_game / "data/which.txt"); }
    std::string Digest(const fs::path& path) { return ComputeFileSha1(path); }

    fs::path m_out;
    fs::path m_record;
    std::unique_ptr<Nginx> m_nginx;
};

TEST_F(ChannelRunTest, AServerOfTodaySeesTodaysBytesExactly)
{
    Publish("live-build");
    VersionServer server(m_out / "version");
    WireRecorder wire(server.port());
    PointAtVersionServer(wire.hostPort());

    EXPECT_EQ(RunThrough(wire),
              "zelt" + Request("files.cfg:unavailable") + Request("launcher_info.cfg:unavailable"));
    EXPECT_EQ(Which(), "live 1\n");
    EXPECT_FALSE(fs::exists(m_game / "updater/installation_id.txt"))
        << "an id is made only for a server that asks";

    EXPECT_EQ(RunThrough(wire),
              "zelt" + Request("files.cfg:" + Digest(m_game / "updater/files.cfg")) +
                  Request("launcher_info.cfg:" + Digest(m_game / "updater/launcher_info.cfg")));
}

TEST_F(ChannelRunTest, APlayerMovesToATestChannelAndBackByTheSetting)
{
    Publish("live-build");
    Publish("beta-build", "--channel beta");
    VersionServer server(kServeReleaseDir, m_out);
    WireRecorder wire(server.port());
    PointAtVersionServer(wire.hostPort());

    // First contact: today's request, then (the answer offered the extension) the hello, and the
    // list asked again under it.
    const std::vector<std::string> texts = RequestTexts(RunThrough(wire));
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "files.cfg:unavailable");
    const std::string id = ReadFile(m_game / "updater/installation_id.txt");
    ASSERT_TRUE(IsInstallationId(id.substr(0, id.size() - 1)) && id.back() == '\n') << id;
    EXPECT_EQ(texts[1], "/verudizi-hello:1 id=" + id.substr(0, 32) + " channel=live");
    EXPECT_EQ(NameOf(texts[2]), "files.cfg");
    EXPECT_EQ(NameOf(texts[3]), "launcher_info.cfg");
    EXPECT_EQ(Which(), "live 1\n");

    // The beta setting: the hello goes first on the connection, and beta's files come. And back:
    // live's release, though beta's is the newer one.
    const struct {
        const char* setting;
        const char* channel;
        const char* which;
    } moves[] = {{"channel beta\n", "beta", "beta 1\n"}, {"channel live\n", "live", "live 1\n"}};
    for (const auto& move : moves) {
        Settings(move.setting);
        const std::vector<std::string> sent = RequestTexts(RunThrough(wire));
        ASSERT_GE(sent.size(), 3u) << move.channel;
        EXPECT_TRUE(boost::algorithm::starts_with(sent[0], "/verudizi-hello:1 id=" + id.substr(0, 32) +
                                                               " channel=" + move.channel))
            << sent[0];
        EXPECT_EQ(NameOf(sent[1]), "files.cfg") << move.channel;
        EXPECT_EQ(Which(), move.which) << move.channel;
    }

    // The id travelled three times; the server kept it out of everything it wrote.
    EXPECT_EQ(server.output().find(id.substr(0, 32)), std::string::npos);
}

TEST_F(ChannelRunTest, ATestChannelSettingChangesNoByteForAServerOfToday)
{
    Publish("live-build");
    Settings("channel beta\nchannel_key 0123456789abcdef0123456789abcdef\n");
    VersionServer server(m_out / "version");
    WireRecorder wire(server.port());
    PointAtVersionServer(wire.hostPort());
    EXPECT_EQ(RunThrough(wire),
              "zelt" + Request("files.cfg:unavailable") + Request("launcher_info.cfg:unavailable"));
    EXPECT_EQ(Which(), "live 1\n");
    EXPECT_FALSE(fs::exists(m_game / "updater/version_servers.txt"))
        << "nothing was offered, nothing is kept";
}

} // namespace
