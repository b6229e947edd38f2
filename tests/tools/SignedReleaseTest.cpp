// Signed releases made by release-tool keygen and publish --sign, served by the real
// version-server, and taken (or refused) by the launcher's version-server step and program.

#include "support/Defaults.hpp"
#include "support/FileDigest.hpp"
#include "support/Log.hpp"
#include "support/ReleaseSignature.hpp"
#include "support/Text.hpp"
#include "tests/common/Nginx.hpp"
#include "tests/common/PlayerDir.hpp"
#include "tests/common/TestDir.hpp"
#include "tests/common/VersionServer.hpp"
#include "update/Steps.hpp"

#include <boost/filesystem.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kTool = std::string(LAUNCHER_BINARY_DIR) + "/bin/release-tool";

// Runs release-tool; its output goes to tool-output.txt. Returns the exit code.
int Tool(const std::string& arguments)
{
    const int status = std::system((kTool + " " + arguments + " >tool-output.txt 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ToolOutput()
{
    std::ifstream in("tool-output.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first release: nothing to delete, no new launcher.
void PublishFirst(const std::string& signing = "--sign keys/release-key --sequence 100")
{
    ASSERT_EQ(Tool("publish source release --host 127.0.0.1:1 --gameclient bin/game " + signing), 0)
        << ToolOutput();
}

// The second release: a new client path, a new launcher and a deletion order.
void PublishSecond(const std::string& signing = "--sign keys/release-key --sequence 200")
{
    ASSERT_EQ(
        Tool("publish source release --host 127.0.0.1:1 --gameclient bin/game2 --launcher new-launcher.bin "
             "--delete victim.txt " +
             signing),
        0)
        << ToolOutput();
}

class SignedReleaseTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        ASSERT_EQ(Tool("keygen keys"), 0);
        ASSERT_EQ(Tool("keygen stranger"), 0);
        WriteFile("source/updater/Updater.exe", "#!/bin/sh\n");
        WriteFile("source/bin/game", "client");
        WriteFile("source/bin/game2", "the next client");
        WriteFile("new-launcher.bin", "the next launcher");
        // The player's side: this directory is the launcher's.
        fs::create_directories(kUpdaterDir);
        WriteFile(kLauncherExeName, "running launcher");
        WriteFile("victim.txt", "a file the release orders deleted");
    }

    void TearDown() override
    {
        m_server.reset();
        TestDir::TearDown();
    }

    bool Sync()
    {
        if (!m_server) {
            m_server = std::make_unique<VersionServer>("release/version");
            WriteFile(kTestConfigFileName, "starter_cfg_host \"" + m_server->hostPort() + "\"\n");
        }
        UpdateContext context;
        context.is64BitSystem = true;
        const bool result = SyncVersionServerFiles(context);
        m_launcherReplaced = context.launcherReplaced;
        m_downloadsSigned = context.signedDownloads != nullptr;
        return result;
    }

    static void TrustKey(const fs::path& keyDir)
    {
        fs::copy_file(keyDir / kReleaseKeyFileName, kReleaseKeyFileName,
                      fs::copy_options::overwrite_existing);
    }

    // Every regular file of the player's side with its bytes (the releases, keys and log aside).
    static std::map<std::string, std::string> PlayerFiles()
    {
        std::map<std::string, std::string> files;
        for (fs::recursive_directory_iterator it("."), end; it != end; ++it) {
            const std::string name = it->path().lexically_relative(".").generic_string();
            if (it.depth() == 0 && (name == "release" || name == "source" || name == "keys" ||
                                    name == "stranger" || name == kLogDirectory)) {
                it.disable_recursion_pending();
                continue;
            }
            if (fs::is_regular_file(it->symlink_status()) && name != "tool-output.txt") {
                files[name] = ReadFile(it->path());
            }
        }
        return files;
    }

    std::unique_ptr<VersionServer> m_server;
    bool m_launcherReplaced = false;
    bool m_downloadsSigned = false;
};

TEST_F(SignedReleaseTest, ASignedReleaseIsAppliedInFullAndItsSequenceRecorded)
{
    TrustKey("keys");
    PublishFirst();
    ASSERT_TRUE(Sync()) << ReadLogUtf8();
    PublishSecond();
    ASSERT_TRUE(Sync()) << ReadLogUtf8();

    EXPECT_EQ(ReadFile(kUpdaterDir / kUpdaterFileList), ReadFile("release/version/files.cfg"));
    EXPECT_EQ(ReadFile(kUpdaterDir / kLauncherInfoFileName), ReadFile("release/version/launcher_info.cfg"));
    EXPECT_EQ(ReadFile("Launcher.exe.tmp"), "the next launcher");
    EXPECT_TRUE(m_launcherReplaced);
    EXPECT_FALSE(fs::exists("victim.txt"));
    EXPECT_THAT(ReadFile(kReleaseStatePath), HasSubstr("sequence 200\n"));
    // Nothing staged is left behind.
    for (const auto& [name, bytes] : PlayerFiles()) {
        EXPECT_EQ(name.find(".staged"), std::string::npos) << name;
    }
    EXPECT_EQ(m_server->countInOutput(kReleaseSignatureName), 2u) << m_server->output();
}

TEST_F(SignedReleaseTest, EveryDownloadIsSignedBySha256)
{
    PublishFirst();
    const std::string document = ReadFile("release/version/release.sig");
    for (const char* name : {"bin/game", "updater/Updater.exe"}) {
        EXPECT_THAT(document,
                    HasSubstr("download " + ComputeFileSha256(fs::path("source") / name) + " " + name + "\n"))
            << document;
    }
}

// Launchers that read no "download" lines refuse a document with them; the release that brings
// them a new launcher is signed without. It binds its downloads by the manifest's SHA-1, as
// before, and a launcher that knows download lines takes it too.
TEST_F(SignedReleaseTest, AReleaseSignedWithoutDownloadsIsTakenAndItsDownloadsCheckedBySha1)
{
    TrustKey("keys");
    PublishFirst("--sign keys/release-key --sequence 100 --sign-without-downloads");
    const std::string document = ReadFile("release/version/release.sig");
    EXPECT_THAT(document, Not(HasSubstr("\ndownload "))) << document;
    ASSERT_TRUE(Sync()) << ReadLogUtf8();
    EXPECT_FALSE(m_downloadsSigned);
    EXPECT_EQ(ReadFile(kUpdaterDir / kLauncherInfoFileName), ReadFile("release/version/launcher_info.cfg"));

    PublishSecond();
    ASSERT_TRUE(Sync()) << ReadLogUtf8();
    EXPECT_TRUE(m_downloadsSigned);
    EXPECT_NE(Tool("publish source release --host 127.0.0.1:1 --sign-without-downloads"), 0)
        << "only with --sign";
}

TEST_F(SignedReleaseTest, NoTwoReleasesShareASequence)
{
    TrustKey("keys");
    PublishFirst();
    ASSERT_TRUE(Sync()) << ReadLogUtf8();

    // publish: another release under the published number is refused, and publishes nothing;
    // the same one may be signed again.
    const std::string published = ReadFile("release/version/release.sig");
    EXPECT_EQ(Tool("publish source release --host 127.0.0.1:1 --gameclient bin/game2 --sign keys/release-key "
                   "--sequence 100"),
              1);
    EXPECT_THAT(ToolOutput(), HasSubstr("--sequence 100 is the sequence of the release published there"));
    EXPECT_EQ(ReadFile("release/version/release.sig"), published);
    EXPECT_FALSE(fs::exists("release/releases/000002"));
    EXPECT_FALSE(fs::exists("release/releases/000002.partial"));
    EXPECT_EQ(ReadFile("release/channels/live"), "release 1\n");
    PublishFirst();
    EXPECT_TRUE(Sync()) << ReadLogUtf8();

    // The launcher: another release under the accepted number, made elsewhere, is refused.
    ASSERT_EQ(Tool("publish source other --host 127.0.0.1:1 --gameclient bin/game2 --sign keys/release-key "
                   "--sequence 100"),
              0)
        << ToolOutput();
    for (const char* name : {"files.cfg", "launcher_info.cfg", "release.sig"}) {
        fs::copy_file(fs::path("other/version") / name, fs::path("release/version") / name,
                      fs::copy_options::overwrite_existing);
    }
    const std::string info = ReadFile(kUpdaterDir / kLauncherInfoFileName);
    EXPECT_FALSE(Sync());
    EXPECT_THAT(ReadLogUtf8(),
                HasSubstr("拒绝未通过签名校验的发布: 发布序号与本机已接受的发布相同,内容却不同 100"));
    EXPECT_EQ(ReadFile(kUpdaterDir / kLauncherInfoFileName), info);

    // A published sequence ahead of the clock: the next default is one past it.
    PublishSecond("--sign keys/release-key --sequence 99999999999");
    ASSERT_EQ(Tool("publish source release --host 127.0.0.1:1 --gameclient bin/game --sign keys/release-key"),
              0)
        << ToolOutput();
    EXPECT_THAT(ReadFile("release/version/release.sig"), HasSubstr("sequence 100000000000\n"));
    EXPECT_TRUE(Sync()) << ReadLogUtf8();
}

// The signed document of the release in folder, checked with the key of keys/.
SignedRelease VerifiedRelease(const fs::path& folder)
{
    ReleaseKey key;
    EXPECT_TRUE(ParseReleaseKeyText(
        std::string(std::istreambuf_iterator<char>(std::ifstream("keys/release-key.pub").rdbuf()), {}), key));
    std::ifstream in((folder / kReleaseSignatureName).string(), std::ios::binary);
    const std::string document(std::istreambuf_iterator<char>(in), {});
    SignedRelease release;
    SignatureFault fault = SignatureFault::None;
    EXPECT_TRUE(VerifySignedRelease(document, key, release, fault)) << folder << ": " << document;
    return release;
}

// A release of another channel than live names its channel and live's sequence; live's keep the
// form launchers from before channels read. Each channel's sequence goes its own way.
TEST_F(SignedReleaseTest, AnotherChannelsReleaseNamesItsChannelAndLivesSequence)
{
    const std::string publish = "publish source release --host 127.0.0.1:1 --gameclient bin/game ";
    // Beta before live has signed anything: live's sequence is 0.
    ASSERT_EQ(Tool(publish + "--channel beta --sign keys/release-key --sequence 20"), 0) << ToolOutput();
    PublishFirst(); // live, 100
    ASSERT_EQ(Tool(publish + "--channel beta --sign keys/release-key --sequence 50"), 0) << ToolOutput();
    EXPECT_THAT(ToolOutput(), HasSubstr("live's sequence 100"));
    // The same beta release signed again under its number, by another key beside.
    ASSERT_EQ(
        Tool(publish + "--channel beta --sign keys/release-key --sign stranger/release-key --sequence 50"), 0)
        << ToolOutput();

    const struct {
        const char* folder;
        const char* channel;
        std::uint64_t sequence;
        std::uint64_t liveSequence;
    } releases[] = {
        {"release/releases/000001", "beta", 20, 0},
        {"release/releases/000002", "", 100, 0},
        {"release/releases/000003", "beta", 50, 100},
        {"release/releases/000004", "beta", 50, 100},
        {"release/version", "", 100, 0},
    };
    for (const auto& expected : releases) {
        const SignedRelease release = VerifiedRelease(expected.folder);
        EXPECT_EQ(release.channel, expected.channel) << expected.folder;
        EXPECT_EQ(release.sequence, expected.sequence) << expected.folder;
        EXPECT_EQ(release.liveSequence, expected.liveSequence) << expected.folder;
    }
    EXPECT_THAT(ReadFile("release/version/release.sig"), Not(HasSubstr("channel")));
    EXPECT_THAT(ReadFile("release/releases/000003/release.sig"),
                HasSubstr("\nsequence 50\nchannel beta\nlive-sequence 100\n"));

    // Each channel is held to its own current release, never to another's.
    const struct {
        const char* options;
        int status;
        const char* output;
    } checks[] = {
        {"--channel beta --sign keys/release-key --sequence 49", 2,
         "--sequence 49 is lower than 50, the sequence of channel beta's current release"},
        {"--sign keys/release-key --sequence 99", 2,
         "--sequence 99 is lower than 100, the sequence of channel live's current release"},
        {"--channel beta --gameclient bin/game2 --sign keys/release-key --sequence 50", 1,
         "--sequence 50 is the sequence of the release published there for channel beta"},
        {"--sign keys/release-key --sequence 60", 2, "--sequence 60 is lower than 100"},
        {"--channel qa --sign keys/release-key --sequence 1", 0, "release 5 of channel qa"},
        {"--sign keys/release-key --sequence 101", 0, "release 6 of channel live"},
        {"--channel beta --sign keys/release-key --sequence 51", 0, "live's sequence 101"},
    };
    for (const auto& check : checks) {
        EXPECT_EQ(Tool(publish + check.options), check.status) << check.options << ": " << ToolOutput();
        EXPECT_THAT(ToolOutput(), HasSubstr(check.output)) << check.options;
    }
    EXPECT_EQ(VerifiedRelease("release/releases/000005").liveSequence, 100u);
    EXPECT_EQ(VerifiedRelease("release/releases/000007").liveSequence, 101u);
    EXPECT_EQ(VerifiedRelease("release/version").sequence, 101u);
}

// Signs release/version by hand, as publish would, with the listed names and digests given: for
// lists publish itself never makes.
void SignByHand(std::uint64_t sequence, const std::map<std::string, std::string>& digests)
{
    SignedRelease release;
    release.sequence = sequence;
    release.digests = digests;
    std::string document;
    ASSERT_TRUE(ComposeSignedPart(release, document));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen("keys/release-key", "r"), std::fclose);
    ASSERT_TRUE(in);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ReleaseSignatureBytes signature;
    std::size_t length = signature.size();
    ASSERT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()), 1);
    ASSERT_EQ(EVP_DigestSign(context.get(), signature.data(), &length,
                             reinterpret_cast<const unsigned char*>(document.data()), document.size()),
              1);
    ReleaseKey publicKey;
    ASSERT_TRUE(ParseReleaseKeyText(
        std::string(std::istreambuf_iterator<char>(std::ifstream("keys/release-key.pub").rdbuf()), {}),
        publicKey));
    std::ofstream("release/version/release.sig", std::ios::binary)
        << document + SignatureLine(publicKey, signature);
}

TEST_F(SignedReleaseTest, AnEmptyListedFileIsDeliveredWhenTheSignatureNamesTheEmptyFile)
{
    // The version server cannot send an empty file: length 0 means "no content".
    TrustKey("keys");
    PublishFirst();
    WriteFile("release/version/files.cfg", ReadFile("release/version/files.cfg") + "empty.txt data\n");
    WriteFile("release/version/empty.txt", "");
    const std::map<std::string, std::string> digests{
        {"files.cfg", ComputeFileSha256("release/version/files.cfg")},
        {"launcher_info.cfg", ComputeFileSha256("release/version/launcher_info.cfg")},
        {"empty.txt", ComputeFileSha256("release/version/empty.txt")}};
    std::map<std::string, std::string> otherBytes = digests;
    otherBytes["empty.txt"] = ComputeFileSha256("source/bin/game");

    SignByHand(150, otherBytes);
    EXPECT_FALSE(Sync());
    EXPECT_THAT(ReadLogUtf8(), HasSubstr("拒绝未通过签名校验的发布: 文件内容与签名不符 empty.txt"));
    EXPECT_FALSE(fs::exists("data/empty.txt"));

    SignByHand(151, digests);
    ASSERT_TRUE(Sync()) << ReadLogUtf8();
    EXPECT_TRUE(fs::is_regular_file("data/empty.txt"));
    EXPECT_EQ(ReadFile("data/empty.txt"), "");
    ASSERT_TRUE(Sync()) << ReadLogUtf8(); // and again, now that it is there
}

TEST_F(SignedReleaseTest, ALauncherWithoutAKeyTakesASignedReleaseAndNeverAsksForTheSignature)
{
    PublishFirst();
    PublishSecond();
    ASSERT_TRUE(Sync()) << ReadLogUtf8();
    EXPECT_EQ(ReadFile("Launcher.exe.tmp"), "the next launcher");
    EXPECT_FALSE(fs::exists("victim.txt"));
    EXPECT_EQ(m_server->countInOutput(kReleaseSignatureName), 0u) << m_server->output();
    EXPECT_FALSE(fs::exists(kReleaseStatePath));
}

TEST_F(SignedReleaseTest, AnnouncedNextKeyIsTakenOnceAndTheOldKeyAloneIsRefusedAfterwards)
{
    TrustKey("keys");
    ASSERT_EQ(Tool("keygen next"), 0);
    // The change: signed by the old key and the new, announcing the new.
    PublishFirst(
        "--sign keys/release-key --sign next/release-key --sequence 100 --next-key next/release-key.pub");
    ASSERT_TRUE(Sync()) << ReadLogUtf8();
    EXPECT_THAT(ReadFile(kReleaseStatePath), HasSubstr("key " + ReadFile("next/release-key.pub")));

    // Releases by the old key alone are no longer taken; by the new one they are.
    PublishSecond("--sign keys/release-key --sequence 200");
    EXPECT_FALSE(Sync());
    EXPECT_TRUE(fs::exists("victim.txt"));
    PublishSecond("--sign next/release-key --sequence 200");
    ASSERT_TRUE(Sync()) << ReadLogUtf8();
    EXPECT_FALSE(fs::exists("victim.txt"));

    // An operator who installs another key file starts over from that key.
    TrustKey("stranger");
    EXPECT_FALSE(Sync());
    PublishSecond("--sign stranger/release-key --sequence 300");
    EXPECT_TRUE(Sync()) << ReadLogUtf8();
}

TEST_F(SignedReleaseTest, AReleaseStateThatCannotBeReadStartsOverFromTheConfiguredKey)
{
    TrustKey("keys");
    const std::string key = ReadFile(kReleaseKeyFileName);
    // A sequence past 64 bits, as a damaged disk might leave it.
    WriteFile(kReleaseStatePath, "sequence 99999999999999999999\nkey " + key + "anchor " + key);
    PublishFirst();
    ASSERT_TRUE(Sync()) << ReadLogUtf8();
    EXPECT_THAT(ReadFile(kReleaseStatePath), HasSubstr("sequence 100\n"));
}

TEST_F(SignedReleaseTest, AKeyFileThatHoldsNoKeyStopsTheStepBeforeAnyExchange)
{
    PublishFirst();
    WriteFile(kReleaseKeyFileName, "not a key\n");
    EXPECT_FALSE(Sync());
    EXPECT_THAT(ReadLogUtf8(), HasSubstr("发布公钥文件无效,无法校验发布: release-key.pub"));
    EXPECT_FALSE(fs::exists(kUpdaterDir / kUpdaterFileList));
    EXPECT_EQ(m_server->countInOutput(kUpdaterFileList), 0u) << m_server->output();
}

TEST_F(SignedReleaseTest, KeygenNeverOverwritesAndPublishRefusesKeysItCannotSignWith)
{
    const std::string privateKey = ReadFile("keys/release-key");
    EXPECT_EQ(fs::status("keys/release-key").permissions() & fs::perms_mask,
              fs::owner_read | fs::owner_write);
    EXPECT_EQ(Tool("keygen keys"), 2);
    EXPECT_THAT(ToolOutput(), HasSubstr("never overwritten"));
    EXPECT_EQ(ReadFile("keys/release-key"), privateKey);

    // An EC key is a private key, but not one releases are signed with.
    {
        std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                           EVP_PKEY_free);
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen("ec-key.pem", "w"), std::fclose);
        ASSERT_EQ(PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    }
    WriteFile("garbage.pem", "-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n");
    PublishFirst();
    const std::string published = ReadFile("release/version/release.sig");
    const struct {
        const char* options;
        const char* message;
    } cases[] = {
        {"--sign missing-key", "--sign cannot read missing-key"},
        {"--sign garbage.pem", "garbage.pem is not a private key"},
        {"--sign ec-key.pem", "ec-key.pem is not an Ed25519 key"},
        {"--sign keys/release-key.pub", "is not a private key"},
        {"--sign", "--sign needs a value"},
        {"--sequence 5", "only go with --sign"},
        {"--sign keys/release-key --sequence 99", "--sequence 99 is lower than 100"},
        {"--sign keys/release-key --sequence -1", "--sequence \"-1\" is not a whole number"},
        {"--sign keys/release-key --next-key keys/release-key", "holds no public key"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(Tool(std::string("publish source release --host 127.0.0.1:1 ") + test.options), 2)
            << test.options;
        EXPECT_THAT(ToolOutput(), HasSubstr(test.message)) << test.options;
        EXPECT_EQ(ReadFile("release/version/release.sig"), published) << test.options;
    }
}

// The real launcher program in a player's directory that trusts the publisher's key.
class SignedReleaseProgram : public PlayerDirTest {
protected:
    void SetUp() override
    {
        PlayerDirTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_EQ(Tool("keygen keys"), 0);
        fs::copy_file("keys/release-key.pub", "player/release-key.pub");
        WriteFile("source/updater/Updater.exe", UpdaterThatNotes("'%s' \"$1\""));
        WriteFile("source/bin/game", "client");
        WriteFile("source/bin/game2", "the next client");
        WriteFile("source/data/maps/1.map", std::string(70000, '1'));
        WriteFile("source/readme.txt", "read me");
    }

    void Publish(const std::string& host, const std::string& options)
    {
        ASSERT_EQ(
            Tool("publish source release --host " + host + " --save-dir game --package data " + options), 0)
            << ToolOutput();
    }
};

TEST_F(SignedReleaseProgram, ASignedReleaseUpdatesAnEmptyGameAndAForgedOneWaitsForTheGoodOne)
{
    fs::create_directories("release/http");
    fs::create_directories("release/version");
    Nginx nginx("release/http");
    VersionServer versionServer("release/version");
    WriteFile("player/test.cfg", "starter_cfg_host " + versionServer.hostPort() + "\n");
    Publish(nginx.hostPort(), "--gameclient bin/game --sign keys/release-key --sequence 100");

    ASSERT_EQ(RunLauncher(), 0) << ReadFile("player/launcher-output.txt") << PlayerLog();
    EXPECT_EQ(UpdaterNote(), "bin/game");
    EXPECT_EQ(ReadFile("player/game/data/maps/1.map"), std::string(70000, '1'));
    EXPECT_EQ(ReadFile("player/game/readme.txt"), "read me");

    // A manifest changed on its way: the run refuses it, waits, and takes the release once the
    // server offers the one the publisher signed.
    Publish(nginx.hostPort(), "--gameclient bin/game2 --sign keys/release-key --sequence 200");
    const std::string manifest = ReadFile("release/version/launcher_info.cfg");
    std::string forged = manifest;
    forged.replace(forged.find("bin/game2"), 9, "bin/evil!");
    WriteFile("release/version/launcher_info.cfg", forged);
    StartLauncher();
    const std::string refused = "拒绝未通过签名校验的发布: 文件内容与签名不符 launcher_info.cfg";
    for (int i = 0; i < 400 && PlayerLog().find(refused) == std::string::npos; ++i) {
        ::usleep(50000);
    }
    ASSERT_NE(PlayerLog().find(refused), std::string::npos) << PlayerLog();
    EXPECT_FALSE(fs::exists("player/game/updater/started.txt"));
    EXPECT_NE(ReadFile("player/updater/launcher_info.cfg"), forged);

    WriteFile("release/version/launcher_info.cfg", manifest);
    ASSERT_EQ(FinishLauncher(), 0) << ReadFile("player/launcher-output.txt") << PlayerLog();
    EXPECT_EQ(UpdaterNote(), "bin/game2");
    EXPECT_THAT(ReadFile("player/updater/release_state.txt"), HasSubstr("sequence 200\n"));
}

// One way a release goes wrong, made after a good first release was taken.
struct Refusal {
    const char* name;
    std::function<void()> spoil; // publishes the bad second release
    const char* logged;          // the reason in the log line
};

class SignedReleaseRefusal : public SignedReleaseTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SignedReleaseRefusal, NothingOfTheReleaseIsAppliedAndAGoodOneIsTakenAfterwards)
{
    TrustKey("keys");
    PublishFirst();
    ASSERT_TRUE(Sync()) << ReadLogUtf8();
    const std::map<std::string, std::string> before = PlayerFiles();

    GetParam().spoil();
    EXPECT_FALSE(Sync());
    EXPECT_EQ(PlayerFiles(), before) << "a refused release changed the player's files";
    EXPECT_FALSE(m_launcherReplaced);
    EXPECT_THAT(ReadLogUtf8(), HasSubstr(std::string("拒绝未通过签名校验的发布: ") + GetParam().logged));

    // The run goes on when the server offers a good release.
    fs::remove("release/version/release.sig");
    PublishSecond();
    ASSERT_TRUE(Sync()) << ReadLogUtf8();
    EXPECT_FALSE(fs::exists("victim.txt"));
    EXPECT_EQ(ReadFile("Launcher.exe.tmp"), "the next launcher");
    EXPECT_THAT(ReadFile(kReleaseStatePath), HasSubstr("sequence 200\n"));
}

void Append(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path.string(), std::ios::binary | std::ios::app) << bytes;
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, SignedReleaseRefusal,
    ::testing::Values(
        Refusal{"Unsigned", [] { PublishSecond(""); }, "服务器没有提供发布签名 release.sig"},
        Refusal{"ListChanged",
                [] {
                    PublishSecond();
                    Append("release/version/files.cfg", "extra.txt \"\"\n");
                    std::ofstream("release/version/extra.txt") << "extra";
                },
                "文件内容与签名不符 files.cfg"},
        Refusal{"ManifestChanged",
                [] {
                    PublishSecond();
                    Append("release/version/launcher_info.cfg", "gameclient_path evil\n");
                },
                "文件内容与签名不符 launcher_info.cfg"},
        Refusal{"LauncherChanged",
                [] {
                    PublishSecond();
                    std::ofstream("release/version/Launcher.exe", std::ios::binary) << "a hostile launcher";
                },
                "文件内容与签名不符 Launcher.exe"},
        Refusal{"AnotherKey", [] { PublishSecond("--sign stranger/release-key --sequence 200"); },
                "发布没有由受信任的公钥签名"},
        Refusal{"OlderSequence",
                [] {
                    // An old release replayed: signed, but below what was taken
                    // (publish itself refuses to make one there).
                    ASSERT_EQ(Tool("publish source release/old --host 127.0.0.1:1 --gameclient bin/game2 "
                                   "--sign keys/release-key --sequence 50"),
                              0)
                        << ToolOutput();
                    for (const char* name : {"files.cfg", "launcher_info.cfg", "release.sig"}) {
                        fs::copy_file(fs::path("release/old/version") / name,
                                      fs::path("release/version") / name,
                                      fs::copy_options::overwrite_existing);
                    }
                },
                "发布序号低于本机已接受的序号 50 < 100"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

} // namespace
