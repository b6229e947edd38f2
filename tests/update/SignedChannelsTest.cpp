// Signed releases of several channels, taken (or refused) by the version-server step: the real
// version server serves what each step publishes, the launcher's settings name its channel, and
// the release state keeps a floor per channel.

#include "support/Defaults.hpp"
#include "support/ReleaseSignature.hpp"
#include "support/Text.hpp"
#include "tests/common/PublishedDir.hpp"
#include "tests/common/VersionServer.hpp"
#include "tests/update/ReleaseSigner.hpp"
#include "update/ReleaseTrust.hpp"
#include "update/Steps.hpp"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The two keys of a key change: the launcher trusts the first.
enum class Signers { First, Second, Both };

// A release as a publisher makes it: its data file tells which release a launcher took.
struct Release {
    // Also the whole content of the published data.txt, so reading data.txt after a pass tells
    // which release the launcher took.
    const char* label;
    std::uint64_t sequence;
    std::string channel; // empty: live
    // The live sequence a channel release names; 0 for live. Taking kBeta200, which names 150, is
    // what raises live's floor to 150 in the scenarios below.
    std::uint64_t liveSequence = 0;
    // First and Second each sign with that key alone; Both puts the first key's signature line
    // before the second's.
    Signers signers = Signers::First;
    // When set, the signed part names the second key as nextKey, so a launcher that takes this
    // release can accept releases signed by that key afterwards.
    bool announcesSecondKey = false;
    // Turns the signed document into what a forger serves.
    std::string (*forge)(const std::string& document) = nullptr;
};

// Cuts from the first "channel " through the end of the "live-sequence " line while keeping the
// signature lines made over the full text; both lines must be present, channel first.
std::string StripChannelLines(const std::string& document)
{
    std::string forged = document;
    const std::size_t channel = forged.find("channel ");
    const std::size_t afterLive = forged.find('\n', forged.find("live-sequence ")) + 1;
    return forged.erase(channel, afterLive - channel);
}

// Only the first exact "channel beta\n" changes, so the signatures still cover the beta text.
std::string RenameChannel(const std::string& document)
{
    std::string forged = document;
    boost::algorithm::replace_first(forged, "channel beta\n", "channel gamma\n");
    return forged;
}

// Inserts a channel and live-sequence pair right after the line holding the first "sequence ",
// under signatures made over the live text.
std::string AddChannelLines(const std::string& document)
{
    std::string forged = document;
    const std::size_t afterSequence = forged.find('\n', forged.find("sequence ")) + 1;
    return forged.insert(afterSequence, "channel beta\nlive-sequence 150\n");
}

// Aggregate initialisation leaves the later fields at their defaults: signed by the first key, no
// next key, no forge.
const Release kLive100{"live 100", 100, ""};
const Release kLive150{"live 150", 150, ""};
const Release kBeta200{"beta 200", 200, "beta", 150};
const Release kBeta200NextKey{"beta 200 naming the next key", 200, "beta", 150, Signers::First, true};
const Release kBeta250SecondKey{"beta 250 by the next key", 250, "beta", 150, Signers::Second};
// The three live 300 releases differ only in their signers, so the scenarios show which keys a
// launcher accepts at that point.
const Release kLive300FirstKey{"live 300 by the first key", 300, "", 0, Signers::First};
const Release kLive300SecondKey{"live 300 by the next key", 300, "", 0, Signers::Second};
const Release kLive300BothKeys{"live 300 by both keys", 300, "", 0, Signers::Both};
// The forged releases are signed as kBeta200 or kLive150 and changed only afterwards, so each must
// end in a bad-signature refusal rather than a channel or floor refusal.
const Release kBeta200AsLive{
    "beta 200 without its channel lines", 200, "beta", 150, Signers::First, false, StripChannelLines};
const Release kBeta200AsGamma{"beta 200 renamed gamma", 200,   "beta",       150,
                              Signers::First,           false, RenameChannel};
const Release kLive150AsBeta{
    "live 150 with channel lines added", 150, "", 0, Signers::First, false, AddChannelLines};

// One pass of the launcher: its channel setting, what the server serves, and what comes of it.
struct Step {
    // Written to launcher_settings.cfg before the pass; the channel reaches the step only through
    // that file.
    std::string channel;
    Release served;
    std::string refusal; // empty: the release is taken; otherwise a part of the log line
};

struct Scenario {
    const char* description;
    std::vector<Step> steps;
};

// Lets gtest show a failing scenario by its description instead of its raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.description;
}

// The common prefix of every refusal line; the scenarios append the rest, e.g. kOlder + "100 <
// 150" for live 100 met with live's floor at 150.
const std::string kRefused = "拒绝未通过签名校验的发布: ";
const std::string kOtherChannel = kRefused + "发布属于本机未选择的频道 ";
const std::string kOlder = kRefused + "发布序号低于本机已接受的序号 ";
const std::string kBadSignature = kRefused + "签名无效";
const std::string kNotSignedByKey = kRefused + "发布没有由受信任的公钥签名";

// Every test starts trusting only the first key; the second exists from construction so a release
// can announce it or be signed by it.
class SignedChannelsTest : public PublishedDirTest, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override
    {
        PublishedDirTest::SetUp();
        fs::create_directories(kUpdaterDir);
        WriteFile(kReleaseKeyFileName, m_first.publicKeyText());
    }

    // The server is released before the base teardown runs.
    void TearDown() override
    {
        m_server.reset();
        PublishedDirTest::TearDown();
    }

    // Publishes data.txt, the file list and release.sig for one release; the version server is
    // started on the first call only and serves what later calls publish under the same names.
    void Serve(const Release& release)
    {
        const std::map<std::string, std::string> files = {{kUpdaterFileList, "data.txt \"\"\n"},
                                                          {"data.txt", release.label}};
        SignedRelease signedRelease;
        signedRelease.sequence = release.sequence;
        signedRelease.channel = release.channel;
        signedRelease.liveSequence = release.liveSequence;
        if (release.announcesSecondKey) {
            signedRelease.nextKey = m_second.publicKey();
        }
        std::vector<const ReleaseSigner*> signers;
        // Both passes both tests, so the first key's line comes first.
        if (release.signers != Signers::Second) {
            signers.push_back(&m_first);
        }
        if (release.signers != Signers::First) {
            signers.push_back(&m_second);
        }
        std::string document = SignedDocument(signedRelease, files, signers);
        if (release.forge != nullptr) {
            const std::string forged = release.forge(document);
            // A forger that left the text unchanged would make its step test the genuine release
            // instead.
            ASSERT_NE(forged, document);
            document = forged;
        }
        for (const auto& [name, bytes] : files) {
            Publish(name, bytes);
        }
        Publish(kReleaseSignatureName, document);
        if (!m_server) {
            m_server = std::make_unique<VersionServer>(kPublished);
            WriteFile(kTestConfigFileName, "starter_cfg_host \"" + m_server->hostPort() + "\"\n");
        }
    }

    static bool Sync(const std::string& channel)
    {
        WriteFile("launcher_settings.cfg", "channel " + channel + "\n");
        UpdateContext context;
        context.is64BitSystem = true;
        return SyncVersionServerFiles(context);
    }

    ReleaseSigner m_first;
    ReleaseSigner m_second;
    std::unique_ptr<VersionServer> m_server;
};

TEST_P(SignedChannelsTest, ALauncherTakesReleasesOfItsChannelOrLiveAtOrAboveTheirFloors)
{
    // The label data.txt must hold: that of the last release taken, since a refused pass must
    // leave the files as they were.
    std::string taken = "nothing yet";
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(step.channel + " launcher served " + step.served.label);
        Serve(step.served);
        // Only what this pass logs is checked, so a refusal logged by an earlier step cannot
        // satisfy a later one.
        const std::string logBefore = ReadLogUtf8();

        const bool synced = Sync(step.channel);

        const std::string logged = ReadLogUtf8().substr(logBefore.size());
        if (step.refusal.empty()) {
            EXPECT_TRUE(synced) << logged;
            taken = step.served.label;
        } else {
            EXPECT_FALSE(synced);
            EXPECT_THAT(logged, HasSubstr(step.refusal));
        }
        // A refused release leaves the files of the one taken before.
        if (fs::exists("data.txt")) {
            EXPECT_EQ(ReadFile("data.txt"), taken);
        } else {
            EXPECT_EQ(taken, "nothing yet");
        }
    }
}

// In the key scenarios, a beta launcher that took the release naming the next key then refuses
// live 300 signed by the first key alone, while a live launcher that refused that release still
// refuses live 300 signed by the second key; live 300 signed by both keys is taken either way.
INSTANTIATE_TEST_SUITE_P(
    Releases, SignedChannelsTest,
    ::testing::Values(
        // Beta's number is above live's newest; live's floor was raised only to the live sequence
        // the beta release named.
        Scenario{"beta to live by the setting takes live's newest",
                 {{"live", kLive100, ""}, {"beta", kBeta200, ""}, {"live", kLive150, ""}}},
        Scenario{"an older live release after the switch is refused",
                 {{"live", kLive100, ""}, {"beta", kBeta200, ""}, {"live", kLive100, kOlder + "100 < 150"}}},
        Scenario{
            "a beta release served to a live launcher is refused",
            {{"live", kLive100, ""}, {"live", kBeta200, kOtherChannel + "beta"}, {"live", kLive150, ""}}},
        // A server that does not know the launcher's channel serves live.
        Scenario{"a beta launcher served live takes live",
                 {{"beta", kLive100, ""}, {"beta", kBeta200, ""}, {"beta", kLive150, ""}}},
        Scenario{"the floor of a channel holds within it",
                 {{"beta", kBeta200, ""}, {"beta", kLive100, kOlder + "100 < 150"}}},
        Scenario{"a forged channel line is refused",
                 {{"live", kLive100, ""},
                  {"live", kBeta200AsLive, kBadSignature},
                  {"gamma", kBeta200AsGamma, kBadSignature},
                  {"beta", kLive150AsBeta, kBadSignature},
                  {"beta", kBeta200, ""}}},
        Scenario{"a key announced by a beta release moves the launcher that takes it",
                 {{"beta", kBeta200NextKey, ""},
                  {"beta", kBeta250SecondKey, ""},
                  {"live", kLive300FirstKey, kNotSignedByKey},
                  {"live", kLive300BothKeys, ""}}},
        Scenario{"a key announced by a beta release does not move a live launcher",
                 {{"live", kLive100, ""},
                  {"live", kBeta200NextKey, kOtherChannel + "beta"},
                  {"live", kLive300SecondKey, kNotSignedByKey},
                  {"live", kLive300BothKeys, ""}}}),
    [](const ::testing::TestParamInfo<Scenario>& info) {
        // gtest parameter names may hold only letters, digits and underscores, so every other
        // character becomes '_'.
        std::string name = info.param.description;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// Drives the release state directly, without a server, against the one key written to the key
// file.
class ReleaseStateTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        fs::create_directories(kUpdaterDir);
        WriteFile(kReleaseKeyFileName, m_key.publicKeyText());
    }
    ReleaseSigner m_key;
};

TEST_F(ReleaseStateTest, TakingABetaReleaseKeepsItsFloorInLinesAnOlderLauncherPassesOver)
{
    ReleaseTrust trust;
    ASSERT_TRUE(LoadReleaseTrust(trust));
    SignedRelease live;
    live.sequence = 100;
    // Writes the state file; each later LoadReleaseTrust reads back what the previous record
    // wrote.
    ASSERT_TRUE(RecordAcceptedRelease(trust, live));
    const std::string key = ReleaseKeyText(m_key.publicKey());
    // A live release keeps the state of a launcher built before channels, byte for byte.
    EXPECT_EQ(ReadFile(kReleaseStatePath),
              "sequence 100\nkey " + key + "\nanchor " + key + "\nrelease " + SignedPartDigest(live) + "\n");

    ASSERT_TRUE(LoadReleaseTrust(trust));
    SignedRelease beta;
    beta.sequence = 200;
    beta.channel = "beta";
    beta.liveSequence = 150;
    ASSERT_TRUE(RecordAcceptedRelease(trust, beta));
    // Two words a line: an older reader takes live's floor (raised to 150, no release named) and
    // passes over the rest.
    EXPECT_EQ(ReadFile(kReleaseStatePath), "sequence 150\nkey " + key + "\nanchor " + key +
                                               "\nsequence.beta 200\nrelease.beta " + SignedPartDigest(beta) +
                                               "\nheld beta\n");

    ASSERT_TRUE(LoadReleaseTrust(trust));
    // Live's floor was raised to the beta release's live sequence, and no live release digest is
    // named with it.
    EXPECT_EQ(trust.floor("live").sequence, 150u);
    EXPECT_EQ(trust.floor("live").release, "");
    EXPECT_EQ(trust.floor("beta").sequence, 200u);
    EXPECT_EQ(trust.held, "beta");
    EXPECT_EQ(trust.heldSequence(), 200u);
    // A live release named by a beta release's live sequence is below no floor, nor is it
    // raised by a beta release that names an older one.
    EXPECT_EQ(CheckReleaseFloor(trust, live, "beta"), ReleaseRefusal::Older);
    SignedRelease olderBeta = beta;
    // 190 is below beta's floor of 200, so Older is the result whatever live sequence it names.
    olderBeta.sequence = 190;
    olderBeta.liveSequence = 120;
    EXPECT_EQ(CheckReleaseFloor(trust, olderBeta, "beta"), ReleaseRefusal::Older);
    // A beta release checked for a live launcher is OtherChannel, whatever its numbers.
    EXPECT_EQ(CheckReleaseFloor(trust, beta, "live"), ReleaseRefusal::OtherChannel);
    SignedRelease sameNumber = beta;
    // Same sequence 200 as the recorded beta but a different signed part: refused as SameSequence,
    // while the recorded release itself below is not refused.
    sameNumber.liveSequence = 151;
    EXPECT_EQ(CheckReleaseFloor(trust, sameNumber, "beta"), ReleaseRefusal::SameSequence);
    EXPECT_EQ(CheckReleaseFloor(trust, beta, "beta"), ReleaseRefusal::None);
}

TEST_F(ReleaseStateTest, AStateItCannotReadStartsFromNothingAndLinesOutOfFormArePassedOver)
{
    const std::string key = ReleaseKeyText(m_key.publicKey());
    const std::string head = "key " + key + "\nanchor " + key + "\n";
    struct Case {
        const char* label;
        std::string state;
        std::uint64_t live;
        std::uint64_t beta;
    };
    // A missing live sequence or a floor that is no number drops the whole state to 0, 0; a
    // channel name out of rule, or live named as a channel, costs only its own line and live stays
    // at 7.
    const Case cases[] = {
        {"written before channels", "sequence 7\n" + head + "release abc\n", 7, 0},
        {"a channel's floor", "sequence 7\n" + head + "sequence.beta 9\n", 7, 9},
        {"a channel name out of rule", "sequence 7\n" + head + "sequence.Beta 9\nsequence.../x 9\n", 7, 0},
        {"live by another name", "sequence 7\n" + head + "sequence.live 9\n", 7, 0},
        {"no live floor", head + "sequence.beta 9\n", 0, 0},
        {"a floor that is no number", "sequence 7\n" + head + "sequence.beta -9\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(kReleaseStatePath, c.state);
        ReleaseTrust trust;
        // An unreadable state still loads successfully; it starts from nothing rather than failing
        // the load.
        ASSERT_TRUE(LoadReleaseTrust(trust));
        EXPECT_EQ(trust.floor("live").sequence, c.live);
        EXPECT_EQ(trust.floor("beta").sequence, c.beta);
    }
}

} // namespace
