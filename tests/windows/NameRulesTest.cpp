// What Windows adds to the confinement of names from outside: names it reads as devices, drives,
// streams or short aliases, and its case-insensitive comparison of the reserved names. Each case
// runs through ConfinePath in a game directory with a sentinel beside it.

#include "support/Confinement.hpp"
#include "support/FileManager.hpp"
#include "support/Text.hpp"
#include "tests/common/TestDir.hpp"
#include "update/ConfigFiles.hpp"
#include "update/UpdateContext.hpp"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <string>

namespace fs = boost::filesystem;

namespace {

struct NameCase {
    const char* narrow; // GBK or ASCII, as a manifest or a deletion order would hold it
    NameFault fault;
};

class NameRulesTest : public TestDir {};

TEST_F(NameRulesTest, NamesWindowsReadsOtherwiseAreRefused)
{
    const NameCase cases[] = {
        {"CON", NameFault::SpecialName},
        {"con.txt", NameFault::SpecialName},
        {"data/NUL", NameFault::SpecialName},
        {"data/nul .log/file", NameFault::SpecialName},
        {"COM1", NameFault::SpecialName},
        {"lpt9.dat", NameFault::SpecialName},
        {"data/AUX/x", NameFault::SpecialName},
        {"CONOUT$", NameFault::SpecialName},
        {"C:x", NameFault::Absolute},
        {"C:\\Windows\\win.ini", NameFault::Absolute},
        {"\\\\server\\share\\x", NameFault::Absolute},
        {"\\\\?\\C:\\x", NameFault::Absolute},
        {"\\Windows\\win.ini", NameFault::Absolute},
        {"data\\file.txt:stream", NameFault::SpecialName},
        {"data/file.txt::$DATA", NameFault::SpecialName},
        {"data./file", NameFault::SpecialName},
        {"file.txt.", NameFault::SpecialName},
        {"file.txt ", NameFault::SpecialName},
        {"data /file", NameFault::SpecialName},
        {"RELEAS~1.PUB", NameFault::SpecialName},
        {"updater/RELEAS~2.TXT", NameFault::SpecialName},
        {"PROGRA~1/x", NameFault::SpecialName},
        {"a<b", NameFault::SpecialName},
        {"a*b", NameFault::SpecialName},
        {"release-key.pub", NameFault::Reserved},
        {"RELEASE-KEY.PUB", NameFault::Reserved},
        {"Updater\\Release_State.txt", NameFault::Reserved},
        {"UPDATER/release_digests.DAT", NameFault::Reserved},
        {"..\\outside.txt", NameFault::ClimbsOut},
    };
    for (const NameCase& c : cases) {
        fs::path relative;
        NameFault fault = NameFault::None;
        EXPECT_FALSE(ConfinePath(c.narrow, NameUse::File, relative, fault)) << c.narrow;
        EXPECT_EQ(c.fault, fault) << c.narrow << ": " << NameFaultText(fault);
    }
}

TEST_F(NameRulesTest, OrdinaryNamesStayAccepted)
{
    for (const char* narrow : {"data/maps/level1.pak", "CONSOLE.txt", "COM10", "comics/a.png", "file~name.txt",
                               "LONGNAME~1X.dat", "..maps/x", "a.b.c", "updater/Updater.exe"}) {
        fs::path relative;
        NameFault fault = NameFault::None;
        EXPECT_TRUE(ConfinePath(narrow, NameUse::File, relative, fault)) << narrow << ": " << NameFaultText(fault);
    }
    // A GBK name becomes the same wide name whatever the system's code page.
    fs::path relative;
    NameFault fault = NameFault::None;
    ASSERT_TRUE(ConfinePath(Gbk("存档\\角色.dat"), NameUse::File, relative, fault));
    EXPECT_EQ(std::wstring(L"存档/角色.dat"), relative.generic_wstring());
}

TEST_F(NameRulesTest, ReservedNamesHoldWhateverTheirCase)
{
    fs::path relative;
    NameFault fault = NameFault::None;
    EXPECT_FALSE(ConfinePath("UPDATER", NameUse::Target, relative, fault));
    EXPECT_EQ(NameFault::Reserved, fault);
    EXPECT_TRUE(PathStartsWith(fs::path("Updater/Release_State.txt"), fs::path("updater")));
    EXPECT_FALSE(PathStartsWith(fs::path("updaters/x"), fs::path("updater")));
}

// A manifest whose two names differ in case only would have two downloads write one file, and
// every run would find one of them wrong: the manifest is refused, as for any name that cannot
// be confined. The same name twice is one file and stays accepted.
TEST_F(NameRulesTest, AManifestWithNamesThatDifferInCaseOnlyIsRefused)
{
    const auto manifest = [](const std::string& first, const std::string& second) {
        const auto entry = [](const std::string& name) {
            return "        file\n        {\n            name " + name + "\n            path files/x\n"
                   "            sha1 a9993e364706816aba3e25717850c26c9cd0d89d\n            size 3\n        }\n";
        };
        return "updater_name updater/Updater.exe\nupdater\n{\n    host_list\n    {\n        host 127.0.0.1\n"
               "    }\n    save_dir game\n    file_list\n    {\n" +
               entry(first) + entry(second) + "    }\n}\n";
    };
    WriteFile("twins.cfg", manifest("data/Map.pak", "DATA/map.PAK"));
    UpdateContext twins;
    EXPECT_FALSE(ReadLauncherInfo("twins.cfg", twins));
    EXPECT_NE(std::string::npos, ReadLogUtf8().find("DATA/map.PAK")) << ReadLogUtf8();

    WriteFile("same.cfg", manifest("data/Map.pak", "data/Map.pak"));
    UpdateContext same;
    EXPECT_TRUE(ReadLauncherInfo("same.cfg", same));
}

} // namespace
