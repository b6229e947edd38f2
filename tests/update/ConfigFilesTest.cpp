// The INFO files that drive the pipeline, each written by the test as a small fixture.

#include "update/ConfigFiles.hpp"
#include "support/Limits.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"
#include "tests/common/Environment.hpp"
#include "tests/common/TestDir.hpp"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <clocale>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

// Turns every LF into CR LF, so one fixture can be read in both line-ending forms; text that
// already holds "\r\n" would become "\r\r\n", so callers pass LF-only text.
std::string WithCrLf(std::string text)
{
    boost::algorithm::replace_all(text, "\n", "\r\n");
    return text;
}

// The message the INFO reader gives for text, and the line it names.
std::pair<std::string, unsigned long> ReaderError(const std::string& text)
{
    // Parses with boost's INFO reader directly. The tests can then compare the errors that
    // ReadFlatConfig and ReadLauncherInfo report against the library's own message and line,
    // instead of hard-coding the wording.
    std::istringstream in(text);
    pt::ptree tree;
    try {
        pt::read_info(in, tree);
    } catch (const pt::info_parser_error& error) {
        return {error.message(), error.line()};
    }
    ADD_FAILURE() << "no syntax error in: " << text;
    return {};
}

// Adds nothing to TestDir; the tests below write their fixtures and read logs with paths relative
// to the working directory.
class ConfigFiles : public TestDir {};

// --- flat lists: files.cfg, delete_config.txt, file_delete_record.txt -----------------------

TEST_F(ConfigFiles, FlatListKeepsTheLaterOfTwoEqualKeysInByteOrder)
{
    // "b.txt" occurs twice and the expected value is "three", the later one. A bare key reads as
    // an empty value, and a quoted value keeps its inner blank.
    WriteFile("list.cfg", "b.txt one\n"
                          "B.txt \"two words\"\n"
                          "a.txt\n"
                          "b.txt three\n");
    // Listed in byte order: "B" (0x42) comes before "a" (0x61), so case is not folded.
    const FlatConfig expected{{"B.txt", "two words"}, {"a.txt", ""}, {"b.txt", "three"}};
    EXPECT_EQ(ReadFlatConfig("list.cfg"), expected);
}

TEST_F(ConfigFiles, FlatListReadsOnlyTheTopLevelAndGbkKeys)
{
    // 更新 and 昞 in GBK; the second byte of 昞 is a backslash, which the format escapes.
    WriteFile("list.cfg", "\xB8\xFC\xD0\xC2/\x95\\\\.dll public\n"
                          "dir value\n"
                          "{\n"
                          "    inner ignored\n"
                          "}\n");
    // The "/" stays part of one key rather than opening a level. The block under "dir" is dropped:
    // only top-level keys are returned, and "dir" keeps its own value.
    const FlatConfig expected{{"\xB8\xFC\xD0\xC2/\x95\x5C.dll", "public"}, {"dir", "value"}};
    EXPECT_EQ(ReadFlatConfig("list.cfg"), expected);
}

TEST_F(ConfigFiles, CrLfFilesReadLikeLfFiles)
{
    // Covers a quoted key, a key followed by a block (it reads as "" and its child is dropped),
    // and a backslash continuation that joins "part one " and "part two" into one value.
    const std::string text = "launcher_info.cfg updater\n"
                             "\"with space.txt\" \"x y\"\n"
                             "section\n"
                             "{\n"
                             "    child c\n"
                             "}\n"
                             "last\n"
                             "long \"part one \" \\\n"
                             "    \"part two\"\n";
    WriteFile("lf.cfg", text);
    WriteFile("crlf.cfg", WithCrLf(text));
    // The same map is expected for both files, so no value may keep a trailing "\r" from the CR LF
    // copy.
    const FlatConfig expected{{"launcher_info.cfg", "updater"},
                              {"with space.txt", "x y"},
                              {"section", ""},
                              {"last", ""},
                              {"long", "part one part two"}};
    EXPECT_EQ(ReadFlatConfig("lf.cfg"), expected);
    EXPECT_EQ(ReadFlatConfig("crlf.cfg"), expected);
}

TEST_F(ConfigFiles, FlatListReportsTheReadersErrors)
{
    // A closing brace with no block open is a syntax error; its message and line are taken from
    // ReaderError rather than written out here.
    WriteFile("broken.cfg", "a 1\n}\n");
    // A directory with a config file's name, to show that an unreadable path fails like a missing
    // one.
    fs::create_directories("dir.cfg");
    const auto [message, line] = ReaderError("a 1\n}\n");
    try {
        (void)ReadFlatConfig("broken.cfg");
        ADD_FAILURE() << "no error";
    } catch (const pt::info_parser_error& error) {
        EXPECT_EQ(error.message(), message);
        EXPECT_EQ(error.line(), line);
        // The error names the path that was passed in. A reader fed from a stream, as in
        // ReaderError, has no file name to give.
        EXPECT_EQ(error.filename(), "broken.cfg");
    }
    // A missing file and a directory both throw info_parser_error instead of yielding an empty
    // list.
    EXPECT_THROW((void)ReadFlatConfig("missing.cfg"), pt::info_parser_error);
    EXPECT_THROW((void)ReadFlatConfig("dir.cfg"), pt::info_parser_error);
}

TEST_F(ConfigFiles, FilesFromTheNetworkMayNotIncludeOthers)
{
    // The reader would open any file an #include names, "/dev/zero" for ever. The whole file is
    // refused, with a line naming it, whatever else it holds.
    WriteFile("secret.cfg", "secret 1\n");
    // Three spellings of the directive: at the start of the file; indented, with a blank between
    // "#" and "include"; and tab-separated with CR LF endings.
    const std::string includes[] = {"#include \"secret.cfg\"\n", "a 1\n  # include \"/dev/zero\"\n",
                                    "a 1\r\n\t#include\t\"secret.cfg\"\r\n"};
    for (const std::string& text : includes) {
        SCOPED_TRACE(text);
        // The log is restarted and its directory removed, so each iteration's search only sees
        // lines from this pass.
        RestartLog();
        fs::remove_all("Log");
        WriteFile("list.cfg", text);
        EXPECT_THROW((void)ReadFlatConfig("list.cfg"), pt::info_parser_error);
        // The same directive nested inside the updater block makes ReadLauncherInfo return false
        // rather than throw.
        WriteFile("info.cfg", "updater_name u.exe\nupdater\n{\n" + text + "}\n");
        UpdateContext context;
        EXPECT_FALSE(ReadLauncherInfo("info.cfg", context));
        EXPECT_NE(ReadLogUtf8().find("配置文件中不允许#include指令,整个文件无效: list.cfg\n"),
                  std::string::npos)
            << ReadLogUtf8();
    }
    // A "#" inside a value is no directive.
    WriteFile("list.cfg", "a \"#include x\"\n");
    // Only directive lines are refused; a quoted value that starts with "#include" is read as
    // plain text.
    EXPECT_EQ(ReadFlatConfig("list.cfg"), (FlatConfig{{"a", "#include x"}}));
}

TEST_F(ConfigFiles, FilesFromTheNetworkAreBoundedInSize)
{
    // Blanks read as nothing, so only the size can refuse these.
    WriteFile("at-limit.cfg", "a 1\n" + std::string(kInfoFileLimit - 4, ' '));
    EXPECT_EQ(ReadFlatConfig("at-limit.cfg"), (FlatConfig{{"a", "1"}}));
    WriteFile("too-large.cfg", "a 1\n" + std::string(kInfoFileLimit - 3, ' '));
    EXPECT_THROW((void)ReadFlatConfig("too-large.cfg"), pt::info_parser_error);
    EXPECT_NE(ReadLogUtf8().find("配置文件过大,整个文件无效: too-large.cfg\n"), std::string::npos)
        << ReadLogUtf8();
}

TEST_F(ConfigFiles, DeleteRecordKeepsDottedKeysWholeAndReadsBack)
{
    // WriteDeleteRecord writes below "updater", which the test must create first.
    fs::create_directories("updater");
    // An older, longer record is put in place first, so the exact-content check below also proves
    // that nothing of the old tail is left.
    WriteFile("updater/file_delete_record.txt", "an older and much longer record that must go\n");
    // Keys chosen to trip a writer up: a slash, a dot (which a ptree path would split into
    // levels), a blank that needs quoting, and GBK bytes including 0x5C, which the INFO format
    // treats as an escape.
    const FlatConfig record{{"Data/old.pak", "20240102_030405"},
                            {"a.b.txt", "20231231_235959"},
                            {"with space.txt", "20200101_000000"},
                            {"\xB8\xFC\xD0\xC2\\\x95\x5C.dll", "20250607_080910"}};

    WriteDeleteRecord(record);

    // Written one line per key in byte order: the blank key is quoted and each 0x5C is doubled,
    // while the dotted and slashed keys appear whole.
    EXPECT_EQ(ReadFile("updater/file_delete_record.txt"),
              "Data/old.pak 20240102_030405\n"
              "a.b.txt 20231231_235959\n"
              "\"with space.txt\" 20200101_000000\n"
              "\xB8\xFC\xD0\xC2\\\\\x95\\\\.dll 20250607_080910\n");
    // Reading the file back yields the same map, so the writer's output is what the reader
    // expects.
    EXPECT_EQ(ReadFlatConfig("updater/file_delete_record.txt"), record);
}

TEST_F(ConfigFiles, DeleteRecordThatCannotBeWrittenThrows)
{
    // A regular file named "updater" stands where the directory should be, so the record cannot be
    // opened.
    WriteFile("updater", "a file where the directory should be");
    try {
        WriteDeleteRecord({{"a", "20240102_030405"}});
        ADD_FAILURE() << "no error";
    } catch (const pt::info_parser_error& error) {
        // The failure reaches the caller as info_parser_error with boost's write_info message, not
        // as a logged line.
        EXPECT_EQ(error.message(), "cannot open file for writing");
    }
}

// --- test.cfg --------------------------------------------------------------------------------

TEST_F(ConfigFiles, TestConfigNamesAHostOnlyWhenTheKeyHasAValue)
{
    // One ReadTestConfig scenario: file content, expected result and the testHost left behind.
    struct Case {
        const char* name;
        const char* content; // nullptr: no file
        bool result;
        const char* host;
    };
    // "kept" shows that testHost is untouched when there is no file or the file does not parse.
    // When the file parses but the key is missing or empty, testHost is set to "" and the result
    // is still false.
    const Case cases[] = {
        {"no file", nullptr, false, "kept"},
        {"host", "starter_cfg_host 10.0.0.5\n", true, "10.0.0.5"},
        {"host and port, CR LF", "starter_cfg_host 10.0.0.5:8000\r\nother x\r\n", true, "10.0.0.5:8000"},
        {"no such key", "other x\n", false, ""},
        {"empty value", "starter_cfg_host \"\"\n", false, ""},
        {"syntax error", "starter_cfg_host x\n}\n", false, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before every case, so the "no file" case really finds none.
        fs::remove("test.cfg");
        if (c.content != nullptr) {
            WriteFile("test.cfg", c.content);
        }
        UpdateContext context;
        context.testHost = "kept";
        EXPECT_EQ(ReadTestConfig(context), c.result);
        EXPECT_EQ(context.testHost, c.host);
    }
    fs::remove("test.cfg");
    // A directory in test.cfg's place: reading fails, the result is false and nothing is logged.
    fs::create_directories("test.cfg/starter_cfg_host");
    UpdateContext context;
    EXPECT_FALSE(ReadTestConfig(context));
    EXPECT_EQ(ReadLog(), "");
}

// --- launcher_info.cfg -----------------------------------------------------------------------

const char* const kFullLauncherInfo = "updater_name updater/Updater.exe\n"
                                      "gameclient_path \"client/Game.exe -q\"\n"
                                      "updater\n"
                                      "{\n"
                                      "    host_list\n"
                                      "    {\n"
                                      "        host \"\"\n"
                                      "        host a.example\n"
                                      "        mirror b.example:8080\n"
                                      "    }\n"
                                      "    save_dir \xD3\xCE\xCF\xB7\n" // 游戏
                                      "    file_list\n"
                                      "    {\n"
                                      "        file\n"
                                      "        {\n"
                                      "            name data/\x95\\\\.pak\n" // 昞, escaped
                                      "            path files/a.pak\n"
                                      "            sha1 a9993e364706816aba3e25717850c26c9cd0d89d\n"
                                      "            size 3\n"
                                      "        }\n"
                                      "        anything\n"
                                      "        {\n"
                                      "            name nosha.txt\n"
                                      "            path files/nosha.txt\n"
                                      "        }\n"
                                      "        file\n"
                                      "        {\n"
                                      "            name nameonly.txt\n"
                                      "        }\n"
                                      "        file\n"
                                      "        {\n"
                                      "            path files/pathonly.txt\n"
                                      "            size 0\n"
                                      "        }\n"
                                      "    }\n"
                                      "}\n";

// Holds plain copies of the FileInfo fields, so whole lists can be compared with EXPECT_EQ.
struct FileView {
    std::string name, path, sha1;
    std::int64_t size;
    bool operator==(const FileView& o) const
    {
        return name == o.name && path == o.path && sha1 == o.sha1 && size == o.size;
    }
};

// Lets gtest print both sides of a FileView mismatch.
std::ostream& operator<<(std::ostream& out, const FileView& f)
{
    return out << "{" << f.name << ", " << f.path << ", " << f.sha1 << ", " << f.size << "}";
}

// Copies each entry of fileGroup->files in order, so the comparison also checks the order in which
// entries were read.
std::vector<FileView> Files(const UpdateContext& context)
{
    std::vector<FileView> files;
    for (const auto& file : context.fileGroup->files) {
        files.push_back({file->name, file->path, file->sha1, file->size});
    }
    return files;
}

TEST_F(ConfigFiles, LauncherInfoFillsTheContext)
{
    WriteFile("lf.cfg", kFullLauncherInfo);
    WriteFile("crlf.cfg", WithCrLf(kFullLauncherInfo));
    // The same expectations must hold for the LF and the CR LF copy.
    for (const char* name : {"lf.cfg", "crlf.cfg"}) {
        SCOPED_TRACE(name);
        UpdateContext context;
        ASSERT_TRUE(ReadLauncherInfo(name, context));
        EXPECT_EQ(context.updaterProgram, "updater/Updater.exe");
        EXPECT_EQ(context.gameClientPath, "client/Game.exe -q");
        // The empty "host" is skipped, and the "mirror" key is taken as a host too, so keys in
        // host_list are not filtered by name.
        EXPECT_EQ(context.fileGroup->hosts, (std::vector<std::string>{"a.example", "b.example:8080"}));
        // save_dir is written in GBK in the file but compared with a UTF-8 path, so the reader
        // converts it.
        EXPECT_EQ(context.fileGroup->saveDir, fs::path("游戏"));
        // Only entries with both a name and a path are kept, whatever their key ("anything"
        // counts). A missing sha1 reads as "" and a missing size as 0, while the name-only and
        // path-only entries are dropped.
        const std::vector<FileView> expected{
            {"data/\x95\x5C.pak", "files/a.pak", "a9993e364706816aba3e25717850c26c9cd0d89d", 3},
            {"nosha.txt", "files/nosha.txt", "", 0},
        };
        EXPECT_EQ(Files(context), expected);
        // Read again: the lists are replaced, not extended.
        ASSERT_TRUE(ReadLauncherInfo(name, context));
        EXPECT_EQ(Files(context), expected);
        EXPECT_EQ(context.fileGroup->hosts.size(), 2u);
    }
    // A successful read writes nothing to the log.
    EXPECT_EQ(ReadLog(), "");
}

TEST_F(ConfigFiles, LauncherInfoSizesKeepTheirSignAndRejectTrailingJunk)
{
    struct Case {
        const char* written;
        std::int64_t size;
    };
    // Signs are kept, and blanks around a quoted number are accepted. Trailing text, decimals,
    // exponents, hex, empty text and values outside int64 all give 0, while both int64 ends are
    // exact.
    const Case cases[] = {
        {"42", 42},
        {"-5", -5},
        {"+7", 7},
        {"\"12  \"", 12},
        {"\"  12\"", 12},
        {"12abc", 0},
        {"\"12 3\"", 0},
        {"3.5", 0},
        {"1e3", 0},
        {"0x10", 0},
        {"abc", 0},
        {"\"\"", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", 0},
    };
    std::string entries;
    for (const Case& c : cases) {
        // One block per case in table order, so files[i] below belongs to cases[i].
        entries += std::string("f\n{\nname n\npath p\nsize ") + c.written + "\n}\n";
    }
    entries += "f\n{\nname n\npath p\n}\n"; // no size at all
    WriteFile("launcher_info.cfg",
              "updater_name u\nupdater\n{\nhost_list\n{\nhost h\n}\nfile_list\n{\n" + entries + "}\n}\n");
    UpdateContext context;
    ASSERT_TRUE(ReadLauncherInfo("launcher_info.cfg", context));
    const auto& files = context.fileGroup->files;
    // The "+ 1" is the final block, which has no size.
    ASSERT_EQ(files.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(files[i]->size, cases[i].size) << cases[i].written;
    }
    EXPECT_EQ(files.back()->size, 0);
}

TEST_F(ConfigFiles, LauncherInfoWithoutWhatIsRequiredLogsOneLine)
{
    struct Case {
        const char* name;
        std::string content;
        const char* line; // UTF-8
    };
    // Shared pieces for the fixtures; each case leaves exactly one required part out or empty.
    const std::string files = "    file_list\n    {\n    }\n";
    const std::string hosts = "    host_list\n    {\n        host h.example\n    }\n";
    const Case cases[] = {
        {"no updater_name", "updater\n{\n" + hosts + files + "}\n", "launcher配置文件中没有指定更新器的名字"},
        {"empty updater_name", "updater_name \"\"\nupdater\n{\n" + hosts + files + "}\n",
         "launcher配置文件中没有指定更新器的名字"},
        {"no host_list", "updater_name u\nupdater\n{\n" + files + "}\n",
         "launcher配置文件中没有指定更新器的服务器"},
        {"only empty hosts",
         "updater_name u\nupdater\n{\n    host_list\n    {\n        host \"\"\n    }\n" + files + "}\n",
         "launcher配置文件中没有指定更新器的服务器"},
        {"no file_list", "updater_name u\nupdater\n{\n" + hosts + "}\n",
         "launcher配置文件中没有指更新器的下载文件路径"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log per case, so ReadLog holds only this case's line.
        RestartLog();
        fs::remove_all("Log");
        WriteFile("launcher_info.cfg", c.content);
        UpdateContext context;
        EXPECT_FALSE(ReadLauncherInfo("launcher_info.cfg", context));
        // The log is written in GBK with CR LF, so the UTF-8 line is converted and "\r\n"
        // appended; exactly one line is expected.
        EXPECT_EQ(ReadLog(), Gbk(c.line) + "\r\n");
    }
}

TEST_F(ConfigFiles, LauncherInfoWithAnEmptyFileListHasNothingToFetch)
{
    WriteFile("launcher_info.cfg",
              "updater_name u\nupdater\n{\nhost_list\n{\nhost h\n}\nfile_list\n{\n}\n}\n");
    UpdateContext context;
    // A stale entry is added first, so the check below shows that an empty file_list clears the
    // list rather than leaving it as it was.
    context.fileGroup->files.push_back(std::make_shared<FileInfo>());
    EXPECT_TRUE(ReadLauncherInfo("launcher_info.cfg", context));
    EXPECT_TRUE(context.fileGroup->files.empty());
    // No save_dir key leaves saveDir empty.
    EXPECT_TRUE(context.fileGroup->saveDir.empty());
}

TEST_F(ConfigFiles, LauncherInfoWithoutUpdaterSectionThrows)
{
    WriteFile("launcher_info.cfg", "updater_name u\n");
    UpdateContext context;
    try {
        (void)ReadLauncherInfo("launcher_info.cfg", context);
        ADD_FAILURE() << "no error";
    } catch (const pt::ptree_bad_path& error) {
        // A missing updater section is not reported as false: ptree's get_child error escapes with
        // its own message.
        EXPECT_STREQ(error.what(), "No such node (updater)");
    }
    // updater_name was already stored before the throw, so the context is left partly filled.
    EXPECT_EQ(context.updaterProgram, "u");
}

TEST_F(ConfigFiles, LauncherInfoSyntaxErrorLogsTheReadersMessage)
{
    // host_list's block is closed but updater's is not, so the file ends inside a block.
    const std::string broken = "updater_name u\nupdater\n{\n    host_list\n    {\n}\n";
    const auto [message, line] = ReaderError(broken);
    WriteFile("配置/launcher_info.cfg", broken);
    UpdateContext context;
    EXPECT_FALSE(ReadLauncherInfo("配置/launcher_info.cfg", context));
    // The logged line is the path converted to GBK, then "(line): " and the reader's message,
    // ended by CR LF.
    EXPECT_EQ(ReadLog(), Gbk("配置/launcher_info.cfg(") + std::to_string(line) + "): " + message + "\r\n");
}

TEST_F(ConfigFiles, MissingLauncherInfoIsFalseWithoutALogLine)
{
    fs::create_directories("dir/launcher_info.cfg");
    UpdateContext context;
    // A missing file and a directory both give false with an empty log, unlike a syntax error,
    // which logs a line.
    EXPECT_FALSE(ReadLauncherInfo("launcher_info.cfg", context));
    EXPECT_FALSE(ReadLauncherInfo("dir/launcher_info.cfg", context));
    EXPECT_EQ(ReadLog(), "");
}

// --- the user's locale -------------------------------------------------------------------------

// MinGW's C++ library knows the "C" locale only: the user's locale is a Linux matter.
#ifndef _WIN32

TEST(UserLocale, IsProcessWideForItsLifetimeOnly)
{
    // LC_ALL names a locale that ScopedUserLocale should pick up, and it is restored when the test
    // ends.
    ScopedEnvironment lcAll("LC_ALL", "C.UTF-8");
    // Both the C locale and the C++ global locale are saved, because the scope must restore each
    // of them.
    const std::string cBefore = std::setlocale(LC_ALL, nullptr);
    const std::string before = std::locale().name();
    {
        // While this object lives, the global C++ locale is the one named by the environment.
        ScopedUserLocale userLocale;
        EXPECT_EQ(std::locale().name(), "C.UTF-8");
    }
    EXPECT_EQ(std::locale().name(), before);
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), cBefore);
}

TEST(UserLocale, UnknownUserLocaleChangesNothing)
{
    // A name no system provides: construction must neither throw nor change the global locale.
    ScopedEnvironment lcAll("LC_ALL", "xx_NOWHERE.invalid");
    const std::string before = std::locale().name();
    {
        ScopedUserLocale userLocale;
        EXPECT_EQ(std::locale().name(), before);
    }
    EXPECT_EQ(std::locale().name(), before);
}

#endif

} // namespace
