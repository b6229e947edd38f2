// Deletion orders from "delete_config.txt" and the record of carried-out stamped orders.

#include "support/Defaults.hpp"
#include "tests/common/TestDir.hpp"
#include "update/ConfigFiles.hpp"
#include "update/Steps.hpp"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// Both paths are relative to the working directory, which TestDir sets up for each test.
const fs::path kOrdersPath = kUpdaterDir / kDeleteConfigFileName;
const fs::path kRecordPath = kUpdaterDir / kDeleteRecordFileName;
// Stands for "a stamp made during the call" in expected records.
const std::string kNow = "<now>";

// A symbolic link to make before the call; target is resolved relative to the link's own
// directory.
struct Link {
    fs::path name;
    fs::path target;
};

// One table row. Paths are relative to the working directory, and orders holds raw file bytes, so
// GBK keys are passed through Gbk().
struct OrderCase {
    const char* description;
    std::vector<fs::path> files;           // made before the call (UTF-8 names)
    std::vector<Link> links;               // symbolic links made before the call
    std::vector<fs::path> readOnly;        // of the files, those without write bits
    std::optional<std::string> record;     // "file_delete_record.txt" before the call
    std::string orders;                    // "delete_config.txt" (GBK bytes)
    std::vector<fs::path> gone;            // no longer there afterwards (links themselves)
    std::vector<fs::path> kept;            // still there afterwards
    std::optional<FlatConfig> recordAfter; // nullopt: no record file afterwards
    std::string log;                       // the run log afterwards, as UTF-8
};

// Makes gtest print only the row's description, not every field, when a case fails.
void PrintTo(const OrderCase& row, std::ostream* out)
{
    *out << row.description;
}

class DeleteOrdersTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        // Both the orders file and the record live in this directory, and WriteFile is given paths
        // inside it.
        fs::create_directories(kUpdaterDir);
    }

    // Runs the orders and checks each recorded stamp that was made during the call.
    void Process()
    {
        // Stamps are fixed-width digits, so byte order is time order. Any record stamp between
        // m_before and m_after was made during ProcessDeleteConfig.
        m_before = MakeDeleteStamp();
        ProcessDeleteConfig();
        m_after = MakeDeleteStamp();
    }

    // The record with stamps made during the call replaced by kNow.
    std::optional<FlatConfig> RecordAfter() const
    {
        // nullopt distinguishes "no record written" from a record that exists but is empty.
        if (!fs::exists(kRecordPath)) {
            return std::nullopt;
        }
        FlatConfig record = ReadFlatConfig(kRecordPath);
        for (auto& [key, stamp] : record) {
            EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9]{8}_[0-9]{6}"))) << key << " " << stamp;
            // With m_before "20240101_120000" and m_after "20240101_120001", a stamp of
            // "20240101_120000" becomes kNow, while an older "20200101_000000" stays as written.
            if (stamp >= m_before && stamp <= m_after) {
                stamp = kNow;
            }
        }
        return record;
    }

    std::string m_before;
    std::string m_after;
};

class DeleteOrderTableTest : public DeleteOrdersTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(DeleteOrderTableTest, OrdersAreCarriedOutAndRecorded)
{
    const OrderCase& row = GetParam();
#ifdef _WIN32
    // Links on Windows are junctions and reparse points: tests/windows deletes through them.
    if (!row.links.empty()) {
        // Skipped before anything is written, so the row leaves no files behind.
        GTEST_SKIP() << "symbolic links of the POSIX kind";
    }
#endif
    for (const fs::path& file : row.files) {
        WriteFile(file, "content");
    }
    for (const Link& link : row.links) {
        // For "tree/sub/link", the target "../../outside" resolves to the top-level "outside"
        // directory.
        fs::create_symlink(link.target, link.name);
    }
    for (const fs::path& file : row.readOnly) {
        // Leaves only read bits for owner, group and others, so the row can expect that file to
        // survive the order.
        fs::permissions(file, fs::owner_read | fs::group_read | fs::others_read);
    }
    if (row.record) {
        WriteFile(kRecordPath, *row.record);
    }
    // Always written, even when empty, so the "empty orders file" row reads a file and not a
    // missing one.
    WriteFile(kOrdersPath, row.orders);

    Process();

    for (const fs::path& path : row.gone) {
        // symlink_status checks the link itself, so a removed link counts as gone even while its
        // target exists.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    for (const fs::path& path : row.kept) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    }
    EXPECT_EQ(RecordAfter(), row.recordAfter);
    // One line per order acted on, in the orders' key order.
    EXPECT_EQ(ReadLogUtf8(), row.log);
}

// One row per line group: given files, links, read-only files, record; orders; then what is
// gone, what is kept, and the record afterwards.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Orders, DeleteOrderTableTest,
    ::testing::Values(
        OrderCase{"empty value deletes and writes no record",
                  {"a.txt"}, {}, {}, std::nullopt,
                  "a.txt \"\"\n",
                  {"a.txt"}, {}, std::nullopt,
                  "删除指令已执行: a.txt\n"},
        OrderCase{"stamp without record entry deletes and records the time",
                  {"b.txt"}, {}, {}, std::nullopt,
                  "b.txt 20200101_000000\n",
                  {"b.txt"}, {}, FlatConfig{{"b.txt", kNow}},
                  "删除指令已执行: b.txt\n"},
        OrderCase{"later stamp runs that order again, an earlier one does not",
                  {"c.txt", "d.txt", "e.txt"}, {}, {},
                  "c.txt 20240101_000000\nd.txt 20240101_000000\n",
                  "c.txt 20250101_000000\nd.txt 20230101_000000\ne.txt \"\"\n",
                  {"c.txt", "e.txt"}, {"d.txt"},
                  FlatConfig{{"c.txt", kNow}, {"d.txt", "20240101_000000"}},
                  "删除指令已执行: c.txt\n删除指令已执行: e.txt\n"},
        OrderCase{"equal stamp runs again and renews the entry",
                  {"f.txt"}, {}, {}, "f.txt 20240101_000000\n",
                  "f.txt 20240101_000000\n",
                  {"f.txt"}, {}, FlatConfig{{"f.txt", kNow}},
                  "删除指令已执行: f.txt\n"},
        OrderCase{"stamps compare as bytes, a prefix being the smaller",
                  {"g.txt", "h.txt"}, {}, {}, "g.txt 20240101_000000\nh.txt 20240101\n",
                  "g.txt 20240101\nh.txt 20240101_000000\n",
                  {"h.txt"}, {"g.txt"}, FlatConfig{{"g.txt", "20240101_000000"}, {"h.txt", kNow}},
                  "删除指令已执行: h.txt\n"},
        OrderCase{"directory goes with everything below it; a link in it is not followed",
                  {"tree/sub/deep.txt", "tree/top.txt", "outside/keep.txt"},
                  {{"tree/sub/link", "../../outside"}}, {}, std::nullopt,
                  "tree 20200101_000000\n",
                  {"tree"}, {"outside/keep.txt"}, FlatConfig{{"tree", kNow}},
                  "删除指令已执行: tree\n"},
        OrderCase{"link is removed itself, its target stays",
                  {"target.txt", "target-dir/file.txt"},
                  {{"link.txt", "target.txt"}, {"dir-link", "target-dir"}}, {}, std::nullopt,
                  "link.txt \"\"\ndir-link \"\"\n",
                  {"link.txt", "dir-link"}, {"target.txt", "target-dir/file.txt"}, std::nullopt,
                  "删除指令已执行: dir-link\n删除指令已执行: link.txt\n"},
        OrderCase{"syntax error deletes nothing and writes no record",
                  {"a.txt", "b.txt"}, {}, {}, std::nullopt,
                  "a.txt \"\"\nb.txt 20200101_000000\n}\n",
                  {}, {"a.txt", "b.txt"}, std::nullopt,
                  ""},
        OrderCase{"missing path is still recorded",
                  {}, {}, {}, std::nullopt,
                  "nothing/here.txt 20200101_000000\n",
                  {}, {}, FlatConfig{{"nothing/here.txt", kNow}},
                  "删除指令的目标不存在: nothing/here.txt\n"},
        OrderCase{"key with dots is recorded whole",
                  {"dir.v2/file.name.txt"}, {}, {}, std::nullopt,
                  "dir.v2/file.name.txt 20200101_000000\n",
                  {"dir.v2/file.name.txt"}, {"dir.v2"}, FlatConfig{{"dir.v2/file.name.txt", kNow}},
                  "删除指令已执行: dir.v2/file.name.txt\n"},
        // Quoted, with the backslash doubled: the INFO reader takes a lone one as an escape.
        OrderCase{"GBK key names its UTF-8 file; backslash separates levels",
                  {"旧文件.txt", "目录/文件.txt"}, {}, {}, std::nullopt,
                  Gbk("旧文件.txt \"\"\n\"目录\\\\文件.txt\" \"\"\n"),
                  {"旧文件.txt", "目录/文件.txt"}, {"目录"}, std::nullopt,
                  "删除指令已执行: 旧文件.txt\n删除指令已执行: 目录\\文件.txt\n"},
        OrderCase{"read-only file stays, the order counts as carried out",
                  {"locked.txt"}, {}, {"locked.txt"}, std::nullopt,
                  "locked.txt 20200101_000000\n",
                  {}, {"locked.txt"}, FlatConfig{{"locked.txt", kNow}},
                  "删除指令执行失败: locked.txt\n"},
        OrderCase{"unreadable record counts as empty and is rewritten",
                  {"i.txt"}, {}, {}, "i.txt {\n",
                  "i.txt 20200101_000000\n",
                  {"i.txt"}, {}, FlatConfig{{"i.txt", kNow}},
                  "删除指令已执行: i.txt\n"},
        OrderCase{"entries of dropped orders stay in the record",
                  {"j.txt"}, {}, {}, "old.txt 20200101_000000\n",
                  "j.txt 20200101_000000\n",
                  {"j.txt"}, {}, FlatConfig{{"j.txt", kNow}, {"old.txt", "20200101_000000"}},
                  "删除指令已执行: j.txt\n"},
        OrderCase{"order that climbs out is refused, logged twice and not recorded",
                  {"k.txt"}, {}, {}, std::nullopt,
                  "../k.txt 20200101_000000\nk.txt 20200101_000000\n",
                  {"k.txt"}, {}, FlatConfig{{"k.txt", kNow}},
                  "拒绝不安全的名称: ../k.txt 路径越出游戏目录\n删除指令被拒绝: ../k.txt\n删除指令已执行: k.txt\n"},
        OrderCase{"empty orders file: nothing happens, the record is not rewritten",
                  {"k.txt"}, {}, {}, "k.txt 20200101_000000\n",
                  "", {}, {"k.txt"}, FlatConfig{{"k.txt", "20200101_000000"}},
                  ""}),
    [](const ::testing::TestParamInfo<OrderCase>& info) {
        // Test names may hold only letters, digits and underscores. Every other byte, each byte of
        // a UTF-8 character included, becomes '_'.
        std::string name = info.param.description;
        for (char& c : name) {
            // The cast to unsigned char keeps bytes above 0x7F from reaching isalnum as negative
            // values.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });
// clang-format on

TEST_F(DeleteOrdersTest, EmptyValueRunsAtEveryProcessingAndStampedOrdersOnlyOnce)
{
    // The empty-valued order runs on every pass; the stamped one is recorded the first time and
    // then skipped.
    WriteFile(kOrdersPath, "always.txt \"\"\nonce.v1.txt 20200101_000000\n");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Both files are made again before each pass, so a skipped order shows as a file that is
        // still there.
        WriteFile("always.txt", "a");
        WriteFile("once.v1.txt", "o");
        Process();
        EXPECT_FALSE(fs::exists("always.txt"));
        // The dotted key is found again in the record at the second run, so the order is done.
        EXPECT_EQ(fs::exists("once.v1.txt"), run == 1);
    }
    const std::string record = ReadFile(kRecordPath);
    // After two passes, the record holds only the stamped key; empty-valued orders are never
    // recorded.
    EXPECT_TRUE(std::regex_match(record, std::regex("once\\.v1\\.txt [0-9]{8}_[0-9]{6}\n"))) << record;
}

TEST_F(DeleteOrdersTest, RecordThatCannotBeWrittenIsDroppedSilently)
{
    // A directory in the record's place makes reading and writing the record both fail.
    fs::create_directories(kRecordPath); // neither readable nor writable as a file
    WriteFile("a.txt", "a");
    WriteFile(kOrdersPath, "a.txt 20200101_000000\n");

    // Failing to read or write the record does not throw, and the deletion still takes place.
    EXPECT_NO_THROW(ProcessDeleteConfig());
    EXPECT_FALSE(fs::exists("a.txt"));
    EXPECT_TRUE(fs::is_directory(kRecordPath));
    // The failed record write adds no log line; only the deletion is logged.
    EXPECT_EQ(ReadLogUtf8(), "删除指令已执行: a.txt\n");
}

TEST_F(DeleteOrdersTest, StampIsTheLocalTimeToTheSecond)
{
    // The two clock readings bracket the call, so the stamp must belong to one of the seconds
    // between them.
    const std::time_t before = std::time(nullptr);
    const std::string stamp = MakeDeleteStamp();
    const std::time_t after = std::time(nullptr);

    std::vector<std::string> allowed;
    // Each second in the bracket is formatted in local time with the same layout as the stamp;
    // usually that gives one or two candidates.
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
        ASSERT_NE(::localtime_r(&t, &local), nullptr);
        char text[32];
        std::strftime(text, sizeof(text), "%Y%m%d_%H%M%S", &local);
        allowed.push_back(text);
    }
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), stamp), allowed.end()) << stamp;
}

} // namespace
