// Names from outside that try to leave the game directory: file-list keys and directories from
// the version server, deletion orders, manifest names and save directories, package entries.
// Each runs in a game directory below the test's directory, with sentinel files beside it (and
// a link inside it that points at them): afterwards every sentinel must be there, unchanged,
// and nothing new may have appeared outside the game directory.

#include "support/Defaults.hpp"
#include "support/Log.hpp"
#include "support/Package.hpp"
#include "support/Text.hpp"
#include "tests/common/DirectoryLink.hpp"
#include "tests/common/PackageBytes.hpp"
#include "tests/common/TestDir.hpp"
#include "tests/common/VersionServer.hpp"
#include "update/ConfigFiles.hpp"
#include "update/Steps.hpp"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using ::testing::HasSubstr;

namespace {

const std::string kRefusedLine = "拒绝不安全的名称:";

// A hostile name and whether a directory value or save directory may take it: "" and "." are
// the game directory itself, which is where such a value normally points.
struct HostileName {
    std::string label;
    std::string narrow;   // as the file holds it, before INFO quoting
    bool fineAsDirectory; // accepted as a directory value or save_dir
};

// The link "link" in the game directory points at the "outside" directory beside it, where
// one could be made (not under Wine, which makes no junction).
std::vector<HostileName> HostileNames(const fs::path& outside, bool linked)
{
    std::vector<HostileName> names = {
        {"parent", "../x", false},
        {"parent with a backslash", "..\\x", false},
        {"climbs out through a subdirectory", "a/../../x", false},
        {"the parent itself", "..", false},
        {"the game directory", ".", true},
        {"empty", "", true},
        {"absolute", (outside / "abs").string(), false},
        {"through a link that leads out", "link/x", false},
        {"not GBK text", "\x81\x7fx", false},
    };
    if (!linked) {
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const HostileName& name) { return name.narrow == "link/x"; }),
                    names.end());
    }
    return names;
}

// An INFO string: quoted, with backslashes and quotes escaped for the reader.
std::string Quoted(const std::string& text)
{
    std::string escaped = text;
    boost::algorithm::replace_all(escaped, "\\", "\\\\");
    boost::algorithm::replace_all(escaped, "\"", "\\\"");
    boost::algorithm::replace_all(escaped, "\r", "\\r");
    boost::algorithm::replace_all(escaped, "\n", "\\n");
    boost::algorithm::replace_all(escaped, std::string(1, '\0'), "\\0");
    return "\"" + escaped + "\"";
}

class HostileNamesTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        m_outside = m_dir / "outside";
        m_game = m_dir / "game";
        fs::create_directories(m_outside);
        fs::create_directories(m_game / kUpdaterDir);
        // Every name a hostile entry could reach: the parent's x, the link's x, the absolute one.
        WriteFile(m_dir / "x", "sentinel beside the game");
        WriteFile(m_outside / "x", "sentinel behind the link");
        WriteFile(m_outside / "abs", "sentinel at an absolute path");
        m_linked = MakeDirectoryLink(m_game / "link", m_outside);
        ASSERT_TRUE(m_linked || UnderWine()) << "no link to a directory could be made";
        fs::current_path(m_game);
        m_before = Snapshot();
    }

    void TearDown() override
    {
        m_server.reset();
        TestDir::TearDown();
    }

    // Every path below the test's directory but outside the game, with its bytes.
    std::map<std::string, std::string> Snapshot() const
    {
        std::map<std::string, std::string> seen;
        for (fs::recursive_directory_iterator it(m_dir), end; it != end; ++it) {
            if (it->path() == m_game) {
                it.disable_recursion_pending();
            }
            seen[it->path().string()] = fs::is_regular_file(it->symlink_status()) ? ReadFile(it->path()) : "";
        }
        return seen;
    }

    void ExpectOutsideUntouched(const std::string& label) const
    {
        EXPECT_EQ(Snapshot(), m_before) << label;
        EXPECT_TRUE(fs::is_directory(m_game)) << label;
    }

    std::string GameLog() const
    {
        std::string all;
        if (fs::is_directory(kLogDirectory)) {
            for (const fs::directory_entry& entry : fs::directory_iterator(kLogDirectory)) {
                all += ReadFile(entry.path());
            }
        }
        std::string text = NarrowToUtf8(all);
        boost::algorithm::replace_all(text, "\r\n", "\n");
        return text;
    }

    void ClearLog()
    {
        RestartLog();
        fs::remove_all(kLogDirectory);
    }

    // Serves a files.cfg and the files it lists from a folder beside the game directory.
    bool SyncWith(const std::string& fileList, const std::map<std::string, std::string>& files)
    {
        const fs::path published = m_dir / "published";
        fs::remove_all(published);
        fs::create_directories(published);
        WriteFile(published / kUpdaterFileList, fileList);
        for (const auto& [name, bytes] : files) {
            WriteFile(published / name, bytes);
        }
        m_server = std::make_unique<VersionServer>(published);
        WriteFile(kTestConfigFileName, "starter_cfg_host \"" + m_server->hostPort() + "\"\n");
        UpdateContext context;
        const bool synced = SyncVersionServerFiles(context);
        m_server.reset();
        m_before = Snapshot(); // the published folder is the test's own doing
        return synced;
    }

    fs::path m_outside;
    fs::path m_game;
    std::map<std::string, std::string> m_before;
    std::unique_ptr<VersionServer> m_server;
    bool m_linked = false;
};

TEST_F(HostileNamesTest, FileListKeysAreRefusedAndTheWholeListWithThem)
{
    for (const HostileName& name : HostileNames(m_outside, m_linked)) {
        SCOPED_TRACE(name.label);
        ClearLog();
        fs::remove("safe.txt");
        EXPECT_FALSE(SyncWith("safe.txt \"\"\n" + Quoted(name.narrow) + " \"\"\n", {{"safe.txt", "safe"}}));
        // Nothing of a list that names one place outside is acted on.
        EXPECT_FALSE(fs::exists("safe.txt"));
        EXPECT_THAT(GameLog(), HasSubstr(kRefusedLine));
        ExpectOutsideUntouched(name.label);
    }
    // The same safe entry in a list without hostile names arrives.
    EXPECT_TRUE(SyncWith("safe.txt \"\"\n", {{"safe.txt", "safe"}}));
    EXPECT_EQ(ReadFile("safe.txt"), "safe");
}

TEST_F(HostileNamesTest, FileListDirectoriesStayInTheGameDirectory)
{
    for (const HostileName& name : HostileNames(m_outside, m_linked)) {
        SCOPED_TRACE(name.label);
        ClearLog();
        fs::remove("x");
        fs::remove("safe.txt");
        const bool synced = SyncWith("x " + Quoted(name.narrow) + "\nsafe.txt \"\"\n",
                                     {{"x", "new x"}, {"safe.txt", "safe"}});
        EXPECT_EQ(synced, name.fineAsDirectory);
        if (name.fineAsDirectory) {
            EXPECT_EQ(ReadFile("x"), "new x");
            EXPECT_EQ(ReadFile("safe.txt"), "safe");
        } else {
            EXPECT_FALSE(fs::exists("safe.txt"));
            EXPECT_THAT(GameLog(), HasSubstr(kRefusedLine));
        }
        ExpectOutsideUntouched(name.label);
    }
}

TEST_F(HostileNamesTest, DeletionOrdersAreSkippedAndNotRecorded)
{
    for (const HostileName& name : HostileNames(m_outside, m_linked)) {
        SCOPED_TRACE(name.label);
        ClearLog();
        fs::remove(kUpdaterDir / kDeleteRecordFileName);
        WriteFile("safe.txt", "to go");
        WriteFile(kUpdaterDir / kDeleteConfigFileName,
                  Quoted(name.narrow) + " 20200101_000000\nsafe.txt 20200101_000000\n");

        ProcessDeleteConfig();

        EXPECT_FALSE(fs::exists("safe.txt"));
        const FlatConfig record = ReadFlatConfig(kUpdaterDir / kDeleteRecordFileName);
        EXPECT_EQ(record.count("safe.txt"), 1u);
        EXPECT_EQ(record.count(name.narrow), 0u);
        EXPECT_THAT(GameLog(), HasSubstr(kRefusedLine));
        ExpectOutsideUntouched(name.label);
    }
    // The link itself is a name inside the game directory: the order removes the link, never
    // what it points at.
    if (m_linked) {
        WriteFile(kUpdaterDir / kDeleteConfigFileName, "link \"\"\n");
        ProcessDeleteConfig();
        EXPECT_FALSE(fs::exists(fs::symlink_status("link")));
        ExpectOutsideUntouched("the link itself");
    }
}

TEST_F(HostileNamesTest, TheReleaseKeyAndTheReleaseStateAreNoPlaceForANameFromOutside)
{
    // Whoever could write them could take the launcher off signed releases, or lower the
    // sequence it accepts.
    const std::string key = "ed25519:the operator's key";
    const std::string state = "sequence 7";
    WriteFile(kReleaseKeyFileName, key);
    WriteFile(kReleaseStatePath, state);
    const auto expectKept = [&] {
        EXPECT_EQ(ReadFile(kReleaseKeyFileName), key);
        EXPECT_EQ(ReadFile(kReleaseStatePath), state);
        EXPECT_THAT(GameLog(), HasSubstr(kRefusedLine));
    };
    // The key file here holds no key, so a sync stops before any exchange: the list is checked
    // without it, as an unsigned installation meets it.
    fs::rename(kReleaseKeyFileName, "key.aside");
    for (const std::string& list :
         {std::string("release-key.pub \"\"\n"), std::string("release_state.txt updater\n"),
          std::string("release_digests.dat updater\n"),
          std::string("\"updater\\\\release_state.txt\" \"\"\n")}) {
        SCOPED_TRACE(list);
        ClearLog();
        EXPECT_FALSE(SyncWith(
            list, {{"release-key.pub", "ed25519:a server's key"}, {"release_state.txt", "sequence 0"}}));
        EXPECT_FALSE(fs::exists(kReleaseKeyFileName));
        EXPECT_EQ(ReadFile(kReleaseStatePath), state);
        EXPECT_THAT(GameLog(), HasSubstr(kRefusedLine));
    }
    fs::rename("key.aside", kReleaseKeyFileName);

    for (const char* order : {"release-key.pub", "updater", "updater/release_state.txt", "./updater/"}) {
        SCOPED_TRACE(order);
        ClearLog();
        WriteFile(kUpdaterDir / kDeleteConfigFileName, Quoted(order) + " \"\"\n");
        ProcessDeleteConfig();
        expectKept();
    }

    ClearLog();
    WriteFile("info.cfg",
              "updater_name updater/Updater.exe\nupdater\n{\n  host_list\n  {\n    host h.example\n  }\n  "
              "file_list\n  {\n    file\n"
              "    {\n      name release-key.pub\n      path files/k\n      size 1\n    }\n  }\n}\n");
    UpdateContext context;
    EXPECT_FALSE(ReadLauncherInfo("info.cfg", context));
    expectKept();
}

TEST_F(HostileNamesTest, TheInstallationIdAndTheServersOffersAreNoPlaceForANameFromOutside)
{
    // A server that could write them could give many installations one id, or make a launcher
    // send its hello to whoever it names.
    const std::string id = "00112233445566778899aabbccddeeff\n";
    const std::string offers = "version.example.net offer=hello release=3\n";
    WriteFile(kInstallationIdPath, id);
    WriteFile(kVersionServersPath, offers);
    const auto expectKept = [&] {
        EXPECT_EQ(ReadFile(kInstallationIdPath), id);
        EXPECT_EQ(ReadFile(kVersionServersPath), offers);
        EXPECT_THAT(GameLog(), HasSubstr(kRefusedLine));
    };
    for (const std::string& list :
         {std::string("installation_id.txt updater\n"), std::string("version_servers.txt updater\n"),
          std::string("\"updater\\\\installation_id.txt\" \"\"\n"),
          std::string("\"updater/./version_servers.txt\" \"\"\n"),
          std::string("version_servers.txt \"sub/../updater\"\n")}) {
        SCOPED_TRACE(list);
        ClearLog();
        EXPECT_FALSE(SyncWith(list, {{"installation_id.txt", "ffffffffffffffffffffffffffffffff\n"},
                                     {"version_servers.txt", "evil.example offer=hello\n"}}));
        expectKept();
    }

    for (const char* order : {"updater/installation_id.txt", "updater/version_servers.txt",
                              "updater\\installation_id.txt", "updater", "./updater/"}) {
        SCOPED_TRACE(order);
        ClearLog();
        WriteFile(kUpdaterDir / kDeleteConfigFileName, Quoted(order) + " \"\"\n");
        ProcessDeleteConfig();
        expectKept();
    }

    for (const char* saveDirAndName :
         {"updater installation_id.txt", "updater version_servers.txt", "\"\" updater/installation_id.txt"}) {
        SCOPED_TRACE(saveDirAndName);
        ClearLog();
        const std::string text = saveDirAndName;
        const std::size_t space = text.find(' ');
        WriteFile("info.cfg",
                  "updater_name updater/Updater.exe\nupdater\n{\n  host_list\n  {\n    host h.example\n  }\n"
                  "  save_dir " +
                      text.substr(0, space) + "\n  file_list\n  {\n    file\n    {\n      name " +
                      text.substr(space + 1) + "\n      path files/k\n      size 1\n    }\n  }\n}\n");
        UpdateContext context;
        EXPECT_FALSE(ReadLauncherInfo("info.cfg", context));
        expectKept();
    }

    // A package unpacked into the updater directory cannot write them either.
    WriteFile("hostile.zelt", Compress(kPackageMagic + Entry("safe.txt", "safe") +
                                       Entry("installation_id.txt", "ffffffffffffffffffffffffffffffff\n")));
    std::string error;
    EXPECT_FALSE(UnpackPackage(kUpdaterDir, "hostile.zelt", error));
    EXPECT_EQ(ReadFile(kInstallationIdPath), id);
}

TEST_F(HostileNamesTest, ManifestNamesAndSaveDirectoriesRefuseTheWholeManifest)
{
    const auto manifest = [](const std::string& saveDir, const std::string& name) {
        return "updater_name updater/Updater.exe\n"
               "updater\n{\n  host_list\n  {\n    host h.example\n  }\n  save_dir " +
               Quoted(saveDir) +
               "\n  file_list\n  {\n"
               "    file\n    {\n      name safe.txt\n      path files/safe\n      size 1\n    }\n"
               "    file\n    {\n      name " +
               Quoted(name) + "\n      path files/hostile\n      size 1\n    }\n  }\n}\n";
    };
    for (const HostileName& name : HostileNames(m_outside, m_linked)) {
        SCOPED_TRACE(name.label);
        ClearLog();
        WriteFile("info.cfg", manifest("", name.narrow));
        UpdateContext asName;
        EXPECT_FALSE(ReadLauncherInfo("info.cfg", asName));
        EXPECT_TRUE(asName.fileGroup->files.empty());
        EXPECT_THAT(GameLog(), HasSubstr(kRefusedLine));

        ClearLog();
        WriteFile("info.cfg", manifest(name.narrow, "other.txt"));
        UpdateContext asSaveDir;
        EXPECT_EQ(ReadLauncherInfo("info.cfg", asSaveDir), name.fineAsDirectory);
        if (name.fineAsDirectory) {
            EXPECT_EQ(asSaveDir.fileGroup->saveDir, fs::path());
            EXPECT_EQ(asSaveDir.fileGroup->files.size(), 2u);
        } else {
            EXPECT_THAT(GameLog(), HasSubstr(kRefusedLine));
        }
        ExpectOutsideUntouched(name.label);
    }
    // A save directory and names with "..", "." and "\" that stay inside are taken, in their
    // plain form.
    WriteFile("info.cfg", manifest("data/../save\\.", "sub\\..\\ok.txt"));
    UpdateContext accepted;
    ASSERT_TRUE(ReadLauncherInfo("info.cfg", accepted));
    EXPECT_EQ(accepted.fileGroup->saveDir, fs::path("save"));
    EXPECT_EQ(LocalPlace(*accepted.fileGroup, *accepted.fileGroup->files.back()), fs::path("save/ok.txt"));
}

TEST_F(HostileNamesTest, ManifestHostsAndPathsCannotAddLinesToARequest)
{
    const auto manifest = [](const std::string& host, const std::string& path) {
        return "updater_name updater/Updater.exe\nupdater\n{\n  host_list\n  {\n    host " + Quoted(host) +
               "\n  }\n  file_list\n  {\n    file\n    {\n      name a.txt\n      path " + Quoted(path) +
               "\n      size 1\n    }\n  }\n}\n";
    };
    struct Case {
        const char* label;
        std::string host;
        std::string path;
    };
    const Case cases[] = {
        {"line break in the path", "h.example", "files/a HTTP/1.0\r\nHost: victim\r\n\r\nGET /x"},
        {"line break in the host", "h.example\r\nX-Evil: 1", "files/a"},
        {"zero byte in the path", "h.example", std::string("files/a\0b", 9)},
        {"path longer than any name", "h.example", std::string(5000, 'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ClearLog();
        WriteFile("info.cfg", manifest(c.host, c.path));
        UpdateContext context;
        EXPECT_FALSE(ReadLauncherInfo("info.cfg", context));
        EXPECT_THAT(GameLog(), HasSubstr("launcher配置文件中的服务器或下载路径含有控制字符或过长:"));
    }
    WriteFile("info.cfg", manifest("h.example:8080", "files/ab/abcdef"));
    UpdateContext context;
    EXPECT_TRUE(ReadLauncherInfo("info.cfg", context));
}

TEST_F(HostileNamesTest, PackageEntriesNeverLandOutsideTheDestination)
{
    fs::create_directories("save");
    m_linked = MakeDirectoryLink("save/link", m_outside);
    ASSERT_TRUE(m_linked || UnderWine()) << "no link to a directory could be made";
    m_before = Snapshot();
    for (const HostileName& name : HostileNames(m_outside, m_linked)) {
        SCOPED_TRACE(name.label);
        // Written raw: the package writer refuses such names itself.
        WriteFile("hostile.zelt",
                  Compress(kPackageMagic + Entry("safe.txt", "safe") + Entry(name.narrow, "hostile")));
        std::string error;
        EXPECT_FALSE(UnpackPackage("save", "hostile.zelt", error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(ReadFile("save/safe.txt"), "safe");
        ExpectOutsideUntouched(name.label);
    }
}

} // namespace
