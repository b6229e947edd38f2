// The version-server step and the extension, against scripted servers that record every byte
// the launcher sends: a server that offers nothing gets exactly today's bytes; one that offers
// the extension gets the hello on first contact (files.cfg, hello, files.cfg) and first on every
// later connection; one that refuses it costs one refused exchange and no failed pass.

#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/ServiceExtension.hpp"
#include "support/Text.hpp"
#include "tests/common/ScriptedServiceServer.hpp"
#include "tests/common/ServiceFrames.hpp"
#include "tests/common/TestDir.hpp"
#include "tests/update/ReleaseSigner.hpp"
#include "update/InstallationId.hpp"
#include "update/ServerOffers.hpp"
#include "update/Steps.hpp"

#include <boost/filesystem.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Files = std::map<std::string, std::string>;

const std::string kOffer = "verudizi-ext 1 hello";
const std::string kRefusedLine = "版本服务器不接受问候,按原有方式继续: ";
// The id file's path as this system writes it.
const std::string kIdMadeLine =
    "安装标识缺失或无效,已生成新的标识: " + NarrowToUtf8(NarrowFromPath(kInstallationIdPath)) + "\n";
const std::string kIdNotKeptLine =
    "安装标识无法保存,本次运行不发送安装标识: " + NarrowToUtf8(NarrowFromPath(kInstallationIdPath)) + "\n";

// What a scripted version server does on one connection.
struct Play {
    std::string firstInfo;   // the information text of the answer to the connection's first request
    std::string helloAnswer; // the bytes a hello gets; empty: the connection is closed at it
    bool helloTaken = false; // after the hello, files come from `after`
    Files before;
    Files after;
};

// Answers every request of the connection until the launcher closes it: a file's content, or no
// content when the digest sent is that of the content.
void Serve(Peer& peer, const Play& play)
{
    if (!peer.read(4)) {
        return;
    }
    bool first = true;
    bool helloed = false;
    std::string text;
    while (peer.readRequest(text)) {
        const std::string info = first ? play.firstInfo : std::string();
        first = false;
        if (text.compare(0, kHelloName.size(), kHelloName) == 0) {
            if (play.helloAnswer.empty() || !peer.send(play.helloAnswer)) {
                return;
            }
            helloed = play.helloTaken;
            continue;
        }
        const std::size_t colon = text.rfind(':');
        const Files& files = helloed ? play.after : play.before;
        const auto file = files.find(text.substr(0, colon));
        if (file == files.end()) {
            (void)peer.send("\x01");
            continue;
        }
        const std::string& content = file->second;
        const bool current = text.substr(colon + 1) == ComputeBytesSha1(content.data(), content.size());
        if (!peer.send(Response(info, current ? "" : content))) {
            return;
        }
    }
}

// The launcher's bytes on one connection: the greeting, then one frame per request text.
std::string Frames(const std::vector<std::string>& texts)
{
    std::string bytes = kServiceToken;
    for (const std::string& text : texts) {
        bytes += Request(text);
    }
    return bytes;
}

std::string Sha1Of(const std::string& bytes)
{
    return ComputeBytesSha1(bytes.data(), bytes.size());
}

std::string HelloText(const std::string& id, const std::string& channel, const std::string& key = "",
                      std::optional<std::uint64_t> sequence = std::nullopt,
                      std::optional<std::uint64_t> release = std::nullopt)
{
    ServiceHello hello;
    hello.id = id;
    hello.channel = channel;
    hello.key = key;
    hello.sequence = sequence;
    hello.release = release;
    std::string text;
    EXPECT_TRUE(ComposeHello(hello, text));
    return text;
}

std::string TestName(std::string name)
{
    for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

const std::string kList = "a.txt \"\"\n";
const Files kRelease = {{kUpdaterFileList, kList}, {"a.txt", "a's bytes"}};

class ServiceHelloTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        fs::create_directories(kUpdaterDir); // the worker makes it before the first step
    }

    void StartServer(int connections, std::vector<Play> plays)
    {
        m_server = std::make_unique<ScriptedServiceServer>(connections, [plays](Peer& peer, int index) {
            Serve(peer, plays[std::min<std::size_t>(index, plays.size() - 1)]);
        });
        WriteFile(kTestConfigFileName, "starter_cfg_host \"" + m_server->hostPort() + "\"\n");
    }

    static bool Sync()
    {
        UpdateContext context;
        context.is64BitSystem = true;
        return SyncVersionServerFiles(context);
    }

    std::string Remembered() const
    {
        return fs::exists(kVersionServersPath) ? ReadFile(kVersionServersPath) : std::string();
    }

    std::unique_ptr<ScriptedServiceServer> m_server;
};

class NoOfferTest : public ServiceHelloTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(NoOfferTest, AServerThatOffersNothingGetsTodaysBytes)
{
    StartServer(2, {Play{GetParam(), "", false, kRelease, {}}});

    EXPECT_TRUE(Sync()) << ReadLogUtf8();
    EXPECT_TRUE(Sync()) << ReadLogUtf8();

    EXPECT_EQ(m_server->received(0), Frames({"files.cfg:unavailable", "a.txt:unavailable"}));
    EXPECT_EQ(m_server->received(1),
              Frames({"files.cfg:" + Sha1Of(kList), "a.txt:" + Sha1Of(kRelease.at("a.txt"))}));
    // Nothing of the extension is made or logged.
    EXPECT_FALSE(fs::exists(kInstallationIdPath));
    EXPECT_FALSE(fs::exists(kVersionServersPath));
    EXPECT_EQ(ReadLogUtf8(), "files.cfg  文件下载完成 原始sha1: unavailable\na.txt  文件下载完成 原始sha1: "
                             "unavailable\n");
}

// Today's servers send no information text; others may send anything, which is no offer.
INSTANTIATE_TEST_SUITE_P(InformationTexts, NoOfferTest,
                         ::testing::Values("", "welcome", "verudizi-ext 1 report", "verudizi-ext 0 hello",
                                           "verudizi-ext 1 hello ", "verudizi-ext 1 hellox",
                                           "verudizi-ext 1 HELLO", "channel=live release=1",
                                           std::string("verudizi-ext 1 hello\0", 21)),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return "text_" + std::to_string(info.index);
                         });

TEST_F(ServiceHelloTest, ASignedLauncherGetsTodaysBytesFromAServerThatOffersNothing)
{
    ReleaseSigner signer;
    WriteFile(kReleaseKeyFileName, signer.publicKeyText());
    SignedRelease release;
    release.sequence = 100;
    Files files = kRelease;
    files[kReleaseSignatureName] = SignedDocument(release, kRelease, {&signer});
    StartServer(1, {Play{"", "", false, files, {}}});

    EXPECT_TRUE(Sync()) << ReadLogUtf8();

    EXPECT_EQ(m_server->received(0),
              Frames({"files.cfg:unavailable", "release.sig:unavailable", "a.txt:unavailable"}));
    EXPECT_FALSE(fs::exists(kInstallationIdPath));
    EXPECT_FALSE(fs::exists(kVersionServersPath));
}

// What a server serves before the launcher's hello (live) and after it (the launcher's channel).
struct ChannelReleases {
    Files live;
    Files beta;
};

ChannelReleases MakeReleases(const ReleaseSigner* signer)
{
    ChannelReleases made;
    made.live = {{kUpdaterFileList, "live.txt \"\"\n"}, {"live.txt", "live's bytes"}};
    made.beta = {{kUpdaterFileList, "beta.txt \"\"\n"}, {"beta.txt", "beta's bytes"}};
    if (signer != nullptr) {
        SignedRelease live;
        live.sequence = 150;
        SignedRelease beta;
        beta.sequence = 200;
        beta.channel = "beta";
        beta.liveSequence = 150;
        made.live[kReleaseSignatureName] = SignedDocument(live, made.live, {signer});
        made.beta[kReleaseSignatureName] = SignedDocument(beta, made.beta, {signer});
    }
    return made;
}

class FirstContactTest : public ServiceHelloTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstContactTest, FirstContactAsksForTheListAgainAfterTheHelloAndLaterConnectionsSayHelloFirst)
{
    const bool signedReleases = GetParam();
    ReleaseSigner signer;
    if (signedReleases) {
        WriteFile(kReleaseKeyFileName, signer.publicKeyText());
    }
    const ChannelReleases releases = MakeReleases(signedReleases ? &signer : nullptr);
    WriteFile("launcher_settings.cfg", "channel beta\nchannel_key Key-1_x\n");
    StartServer(2,
                {Play{kOffer, Response("channel=beta release=12", ""), true, releases.live, releases.beta}});

    ASSERT_TRUE(Sync()) << ReadLogUtf8();
    const std::string id = ReadFile(kInstallationIdPath).substr(0, kInstallationIdDigits);
    ASSERT_TRUE(IsInstallationId(id)) << id;
    EXPECT_EQ(ReadFile(kInstallationIdPath), id + "\n");
    ASSERT_TRUE(Sync()) << ReadLogUtf8();

    const std::string betaList = releases.beta.at(kUpdaterFileList);
    const std::string betaFile = releases.beta.at("beta.txt");
    if (signedReleases) {
        // The first list was staged and is dropped unverified; the local copy is still none.
        EXPECT_EQ(m_server->received(0),
                  Frames({"files.cfg:unavailable", HelloText(id, "beta", "Key-1_x"), "files.cfg:unavailable",
                          "release.sig:unavailable", "beta.txt:unavailable"}));
        EXPECT_EQ(m_server->received(1),
                  Frames({HelloText(id, "beta", "Key-1_x", 200), "files.cfg:" + Sha1Of(betaList),
                          "release.sig:unavailable", "beta.txt:" + Sha1Of(betaFile)}));
    } else {
        // The first answer was written and is asked about again: the server tells it is not
        // what the channel has.
        EXPECT_EQ(m_server->received(0), Frames({"files.cfg:unavailable", HelloText(id, "beta", "Key-1_x"),
                                                 "files.cfg:" + Sha1Of(releases.live.at(kUpdaterFileList)),
                                                 "beta.txt:unavailable"}));
        EXPECT_EQ(m_server->received(1),
                  Frames({HelloText(id, "beta", "Key-1_x", std::nullopt, 12), "files.cfg:" + Sha1Of(betaList),
                          "beta.txt:" + Sha1Of(betaFile)}));
    }
    // Nothing of what was served before the hello was acted on.
    EXPECT_EQ(ReadFile("beta.txt"), betaFile);
    EXPECT_FALSE(fs::exists("live.txt"));
    EXPECT_EQ(ReadFile(kUpdaterDir / kUpdaterFileList), betaList);
    EXPECT_EQ(Remembered(), m_server->hostPort() + " offer=hello release=12\n");
    const std::string log = ReadLogUtf8();
    EXPECT_THAT(log, HasSubstr(kIdMadeLine));
    EXPECT_THAT(log, HasSubstr("版本服务器提供的频道: beta 发布号:12\n"));
    // The id is told to the server only; the key to nobody else either.
    EXPECT_THAT(log, Not(HasSubstr(id)));
    EXPECT_THAT(log, Not(HasSubstr("Key-1_x")));
}

INSTANTIATE_TEST_SUITE_P(Exchanges, FirstContactTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "signed" : "unsigned");
                         });

struct Refusal {
    const char* description;
    bool remembered; // the offer was kept from before; otherwise it comes with the first answer
    std::string helloAnswer;
};

class RefusedHelloTest : public ServiceHelloTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedHelloTest, ARefusedHelloForgetsTheOfferAndTodaysBytesGoOnOnTheSameConnection)
{
    const Refusal& row = GetParam();
    WriteFile(kInstallationIdPath, "0123456789abcdef0123456789abcdef\n");
    const std::string id = "0123456789abcdef0123456789abcdef";
    if (row.remembered) {
        // A server rolled back to one that offers nothing, or another one behind the same name.
        StartServer(2, {Play{"", row.helloAnswer, false, kRelease, {}}});
        WriteFile(kVersionServersPath, m_server->hostPort() + " offer=hello release=3\n");
    } else {
        StartServer(1, {Play{kOffer, row.helloAnswer, false, kRelease, {}}});
    }

    EXPECT_TRUE(Sync()) << ReadLogUtf8();

    if (row.remembered) {
        EXPECT_EQ(m_server->received(0), Frames({HelloText(id, "live", "", std::nullopt, 3),
                                                 "files.cfg:unavailable", "a.txt:unavailable"}));
    } else {
        // The answer that carried the offer is acted on: the server serves live as before.
        EXPECT_EQ(m_server->received(0),
                  Frames({"files.cfg:unavailable", HelloText(id, "live"), "a.txt:unavailable"}));
    }
    EXPECT_EQ(ReadFile("a.txt"), "a's bytes");
    EXPECT_EQ(Remembered(), "");
    EXPECT_THAT(ReadLogUtf8(), HasSubstr(kRefusedLine + m_server->hostPort() + "\n"));
    if (row.remembered) {
        // Forgotten: the next connection is today's.
        EXPECT_TRUE(Sync()) << ReadLogUtf8();
        EXPECT_EQ(m_server->received(1),
                  Frames({"files.cfg:" + Sha1Of(kList), "a.txt:" + Sha1Of(kRelease.at("a.txt"))}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedHelloTest,
    ::testing::Values(
        Refusal{"remembered, refused by a server of today", true, "\x01"},
        Refusal{"remembered, answered in another form", true, Response("welcome", "")},
        Refusal{"remembered, answered as a file", true, Response("channel=beta release=5", "file")},
        Refusal{"offered, then refused", false, "\x01"},
        Refusal{"offered, then answered in another form", false, Response("release=5", "")},
        Refusal{"offered, then answered as a file", false, Response("channel=beta release=5", "x")}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return TestName(info.param.description); });

TEST_F(ServiceHelloTest, AServerThatClosesTheConnectionAtTheHelloCostsOnePass)
{
    StartServer(2, {Play{"", "", false, kRelease, {}}});
    WriteFile(kVersionServersPath, m_server->hostPort() + " offer=hello\n");

    EXPECT_FALSE(Sync());
    EXPECT_EQ(Remembered(), "");
    EXPECT_THAT(ReadLogUtf8(),
                HasSubstr("版本服务器在问候时中断连接,下次按原有方式连接: " + m_server->hostPort() + "\n"));
    EXPECT_TRUE(Sync()) << ReadLogUtf8();

    EXPECT_EQ(m_server->received(1), Frames({"files.cfg:unavailable", "a.txt:unavailable"}));
    EXPECT_EQ(ReadFile("a.txt"), "a's bytes");
}

TEST_F(ServiceHelloTest, NoIdIsSentWhenNoneCanBeKept)
{
    // Where the id would be written stands a directory: the id can be neither read nor kept.
    fs::create_directories(kInstallationIdPath / "in the way");
    StartServer(2, {Play{kOffer, Response("channel=live release=4", ""), true, kRelease, kRelease}});

    EXPECT_TRUE(Sync()) << ReadLogUtf8();
    EXPECT_TRUE(Sync()) << ReadLogUtf8();

    EXPECT_EQ(m_server->received(0), Frames({"files.cfg:unavailable", HelloText("", "live"),
                                             "files.cfg:" + Sha1Of(kList), "a.txt:unavailable"}));
    // Not a new random id on the next run either.
    EXPECT_THAT(m_server->received(1), HasSubstr(Request(HelloText("", "live", "", std::nullopt, 4))));
    EXPECT_THAT(ReadLogUtf8(), HasSubstr(kIdNotKeptLine));
    EXPECT_TRUE(fs::is_directory(kInstallationIdPath));
}

TEST_F(ServiceHelloTest, TheIdIsKeptAndMadeAnewWhenItsFileHoldsAnythingElse)
{
    const std::string kept = "00112233445566778899aabbccddeeff";
    struct Case {
        const char* label;
        const char* content; // nullptr: no file
        bool keptAsItIs;
    };
    const Case cases[] = {
        {"kept", "00112233445566778899aabbccddeeff\n", true},
        {"missing", nullptr, false},
        {"31 digits", "00112233445566778899aabbccddeef\n", false},
        {"33 digits", "00112233445566778899aabbccddeeff0\n", false},
        {"upper case", "00112233445566778899AABBCCDDEEFF\n", false},
        {"no line end", "00112233445566778899aabbccddeeff", false},
        {"a Windows line end", "00112233445566778899aabbccddeeff\r\n", false},
        {"not hex", "00112233445566778899aabbccddeegg\n", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(kInstallationIdPath);
        if (c.content != nullptr) {
            WriteFile(kInstallationIdPath, c.content);
        }
        const std::string logBefore = ReadLogUtf8();

        const std::string id = LoadInstallationId();

        const std::string logged = ReadLogUtf8().substr(logBefore.size());
        EXPECT_TRUE(IsInstallationId(id)) << id;
        EXPECT_EQ(ReadFile(kInstallationIdPath), id + "\n");
        if (c.keptAsItIs) {
            EXPECT_EQ(id, kept);
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_NE(id, kept);
            EXPECT_EQ(logged, kIdMadeLine);
        }
        // Made once, then kept.
        EXPECT_EQ(LoadInstallationId(), id);
    }
    // Random, not derived from anything of the machine: two new ones differ.
    fs::remove(kInstallationIdPath);
    const std::string first = LoadInstallationId();
    fs::remove(kInstallationIdPath);
    EXPECT_NE(LoadInstallationId(), first);
}

TEST_F(ServiceHelloTest, RememberedOffersAreReadOnlyInTheFormTheLauncherWrites)
{
    struct Case {
        const char* label;
        std::string line;
        bool found;
        std::optional<std::uint64_t> release;
    };
    const Case cases[] = {
        {"offer and release", "h.example offer=hello release=3\n", true, 3},
        {"no release yet", "h.example offer=hello\n", true, std::nullopt},
        {"fields of a later launcher", "h.example later=1 offer=hello,report release=3\n", true, 3},
        {"no offer", "h.example release=3\n", false, std::nullopt},
        {"an empty offer", "h.example offer= release=3\n", false, std::nullopt},
        {"a capability out of form", "h.example offer=Hello\n", false, std::nullopt},
        {"a release that is no number", "h.example offer=hello release=-1\n", false, std::nullopt},
        {"a release with a leading zero", "h.example offer=hello release=03\n", false, std::nullopt},
        {"no line end", "h.example offer=hello", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(kVersionServersPath, "other.example offer=hello release=9\n" + c.line);
        ServerOffers offers;
        offers.load();
        const ServerOffer* found = offers.find("h.example");
        ASSERT_EQ(found != nullptr, c.found);
        if (found != nullptr) {
            EXPECT_EQ(found->release, c.release);
            EXPECT_EQ(found->capabilities.count(kHelloCapability), 1u);
        }
        // A bad line costs only its own host.
        ASSERT_NE(offers.find("other.example"), nullptr);
        EXPECT_EQ(offers.find("other.example")->release, std::optional<std::uint64_t>(9));
    }

    // What is written is read back; a file that grew past the hosts kept is cut to them.
    std::string many;
    for (int i = 0; i < 40; ++i) {
        many += "host" + std::to_string(i) + ".example offer=hello\n";
    }
    WriteFile(kVersionServersPath, many);
    ServerOffers offers;
    offers.load();
    offers.remember("h.example", ServerOffer{{kHelloCapability}, 12});
    offers.forget("host0.example");
    ASSERT_TRUE(offers.save());
    ServerOffers again;
    again.load();
    ASSERT_NE(again.find("h.example"), nullptr);
    EXPECT_EQ(again.find("h.example")->release, std::optional<std::uint64_t>(12));
    EXPECT_EQ(again.find("host0.example"), nullptr);
    EXPECT_EQ(again.find("host39.example"), nullptr);
    const std::string written = ReadFile(kVersionServersPath);
    EXPECT_LE(std::count(written.begin(), written.end(), '\n'), 16);
    // A host that cannot stand on a line is not kept: it is met as new each time.
    again.remember("bad host", ServerOffer{{kHelloCapability}, 1});
    EXPECT_EQ(again.find("bad host"), nullptr);
}

} // namespace
