#include "update/ConfigFiles.hpp"

#include "support/Confinement.hpp"
#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/Limits.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

const GbkText kNoUpdaterName{"launcher配置文件中没有指定更新器的名字"};
const GbkText kNoUpdaterHost{"launcher配置文件中没有指定更新器的服务器"};
const GbkText kNoFileList{"launcher配置文件中没有指更新器的下载文件路径"};
const GbkText kIncludeRefused{"配置文件中不允许#include指令,整个文件无效:"};
const GbkText kInfoFileTooLarge{"配置文件过大,整个文件无效:"};
const GbkText kBadRequestText{"launcher配置文件中的服务器或下载路径含有控制字符或过长:"};

// Whether a line of INFO text is an "#include" directive. The reader takes any line whose first
// non-blank character is "#" as a directive and the next word as its name.
bool IsIncludeLine(std::string_view line)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t at = 0;
    while (at < line.size() && isBlank(line[at])) {
        ++at;
    }
    if (at == line.size() || line[at] != '#') {
        return false;
    }
    ++at;
    while (at < line.size() && isBlank(line[at])) {
        ++at;
    }
    const std::string_view word = line.substr(at, 7);
    const std::size_t after = at + word.size();
    return word == "include" &&
           (after == line.size() || isBlank(line[after]) || line[after] == '"' || line[after] == ';');
}

bool HoldsInclude(const std::string& text)
{
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        // The reader's lines end at a zero byte as well.
        std::string_view line(text.data() + begin, end - begin);
        line = line.substr(0, line.find('\0'));
        if (IsIncludeLine(line)) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

// Reads an INFO file into tree. The reader counts a CR as a blank, so files written on Windows
// with CR LF line ends read exactly like LF files. Errors are the reader's own
// info_parser_error, naming the file in narrow form as the rest of the log does.
//
// These files come from the network: one larger than kInfoFileLimit, or one that holds an
// "#include" (which would make the reader open any local file, "/dev/zero" for ever), is refused
// whole, with a log line, before the reader sees it.
void ReadInfoFile(const fs::path& path, pt::ptree& tree)
{
    const std::string name = NarrowFromPath(path);
    // A directory opens like a file here and would read as empty; a FIFO or a device would
    // block or never end.
    if (!FileManager::GetInstance().IsRegularFile(path)) {
        throw pt::info_parser_error("cannot open file for reading", name, 0);
    }
    // The native form: a narrow name would be read in the system's code page on Windows.
    std::ifstream in(std::filesystem::path(path.native()), std::ios::binary);
    if (!in) {
        throw pt::info_parser_error("cannot open file for reading", name, 0);
    }
    // Read in pieces up to one byte past the limit: the bound is on what arrives, not on what the
    // file claims to hold.
    std::string text;
    char piece[65536];
    while (text.size() <= kInfoFileLimit && in.read(piece, sizeof(piece)).gcount() > 0) {
        text.append(piece, static_cast<std::size_t>(in.gcount()));
    }
    if (text.size() > kInfoFileLimit) {
        LogLine(kInfoFileTooLarge, name);
        throw pt::info_parser_error("file too large", name, 0);
    }
    if (HoldsInclude(text)) {
        LogLine(kIncludeRefused, name);
        throw pt::info_parser_error("#include is not allowed", name, 0);
    }
    std::istringstream content(text);
    try {
        pt::read_info(content, tree);
    } catch (const pt::info_parser_error& error) {
        throw pt::info_parser_error(error.message(), name, error.line());
    }
}

// A decimal 64-bit integer with its sign; anything else than blanks after the number, a value
// out of range or no number at all gives 0.
std::int64_t ParseSize(const std::string& text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    std::int64_t size = 0;
    in >> size;
    if (in.fail()) {
        return 0;
    }
    in >> std::ws;
    return in.eof() ? size : 0;
}

std::string ChildValue(const pt::ptree& tree, const std::string& key)
{
    const boost::optional<const pt::ptree&> child = tree.get_child_optional(pt::ptree::path_type(key, '\0'));
    return child ? child->data() : std::string();
}

} // namespace

bool ReadTestConfig(UpdateContext& context)
{
    const fs::path path(kTestConfigFileName);
    if (!FileManager::GetInstance().IsFile(path)) {
        return false;
    }
    pt::ptree tree;
    try {
        ReadInfoFile(path, tree);
    } catch (const pt::info_parser_error&) {
        return false;
    }
    context.testHost = ChildValue(tree, kKeyStarterCfgHost);
    return !context.testHost.empty();
}

FlatConfig ReadFlatConfig(const fs::path& path)
{
    pt::ptree tree;
    ReadInfoFile(path, tree);
    FlatConfig config;
    for (const pt::ptree::value_type& entry : tree) {
        config[entry.first] = entry.second.data();
    }
    return config;
}

bool ReadLauncherInfo(const fs::path& path, UpdateContext& context)
{
    FileGroup& group = *context.fileGroup;
    group.files.clear();
    if (!FileManager::GetInstance().IsFile(path)) {
        return false;
    }
    pt::ptree tree;
    try {
        ReadInfoFile(path, tree);
    } catch (const pt::info_parser_error& error) {
        LogLine(error.what());
        return false;
    }

    context.updaterProgram = ChildValue(tree, kKeyUpdaterName);
    if (context.updaterProgram.empty()) {
        LogLine(kNoUpdaterName);
        return false;
    }
    context.gameClientPath = ChildValue(tree, kKeyGameClientPath);
    fs::path confined;
    NameFault fault = NameFault::None;
    // The updater program is made executable and started: it must be a file of the game, named
    // in its plain form so that no ".." level passes through a link.
    if (!ConfineName(context.updaterProgram, NameUse::File, confined, fault)) {
        LogRefusedName(context.updaterProgram, fault);
        return false;
    }
    context.updaterProgram = NarrowFromPath(confined);

    // Throws ptree_bad_path when the section is missing; the worker reports that.
    const pt::ptree& updater = tree.get_child(kKeyUpdater);
    // A second read replaces the hosts instead of appending to them.
    group.hosts.clear();
    if (const auto hostList = updater.get_child_optional(kKeyHostList)) {
        for (const pt::ptree::value_type& host : *hostList) {
            if (host.second.data().empty()) {
                continue;
            }
            // A host goes into the request's Host line: it must not be able to add lines.
            if (!IsRequestText(host.second.data())) {
                LogLine(kBadRequestText, PrintableNarrow(host.second.data()));
                return false;
            }
            group.hosts.push_back(host.second.data());
        }
    }
    const std::string saveDir = ChildValue(updater, kKeySaveDir);
    if (!ConfinePath(saveDir, NameUse::Directory, confined, fault)) {
        LogRefusedName(saveDir, fault);
        return false;
    }
    group.saveDir = confined;
    if (group.hosts.empty()) {
        LogLine(kNoUpdaterHost);
        return false;
    }
    const auto fileList = updater.get_child_optional(kKeyFileList);
    if (!fileList) {
        LogLine(kNoFileList);
        return false;
    }
    std::vector<std::shared_ptr<FileInfo>> files;
    std::map<std::string, fs::path> places;
    for (const pt::ptree::value_type& child : *fileList) {
        auto file = std::make_shared<FileInfo>();
        file->name = ChildValue(child.second, kKeyName);
        file->path = ChildValue(child.second, kKeyPath);
        file->sha1 = ChildValue(child.second, kKeySha1);
        file->size = ParseSize(ChildValue(child.second, kKeySize));
        if ((file->name.empty() || file->path.empty()) && file->size == 0) {
            continue;
        }
        if (!IsRequestText(file->path)) {
            LogLine(kBadRequestText, PrintableNarrow(file->path));
            return false;
        }
        // One name that would land outside the save directory makes the whole manifest
        // untrustworthy: none of it is applied.
        if (!ConfinePath(file->name, NameUse::File, confined, fault, group.saveDir) ||
            !NamesAnotherPlace(confined, places, fault)) {
            LogRefusedName(file->name, fault);
            return false;
        }
        files.push_back(std::move(file));
    }
    group.files = std::move(files);
    return true;
}

void WriteDeleteRecord(const FlatConfig& record)
{
    pt::ptree tree;
    for (const auto& [key, stamp] : record) {
        // push_back keeps a key with dots as one top-level entry; put would split it.
        tree.push_back(pt::ptree::value_type(key, pt::ptree(stamp)));
    }
    const fs::path path = kUpdaterDir / kDeleteRecordFileName;
    const std::string name = NarrowFromPath(path);
    std::ofstream out(std::filesystem::path(path.native()), std::ios::binary | std::ios::trunc);
    if (!out) {
        throw pt::info_parser_error("cannot open file for writing", name, 0);
    }
    pt::write_info(out, tree, pt::info_writer_settings<char>(' ', 4));
    // Bytes still buffered can fail only when the file is closed.
    out.close();
    if (out.fail()) {
        throw pt::info_parser_error("write error", name, 0);
    }
}

ScopedUserLocale::ScopedUserLocale()
{
    const char* current = std::setlocale(LC_ALL, nullptr);
    m_previousCLocale = current != nullptr ? current : "C";
    try {
        m_previous = std::locale::global(std::locale(""));
        m_changed = true;
    } catch (const std::runtime_error&) {
        // LANG or LC_* names a locale this system does not have: stay with the current one.
    }
}

ScopedUserLocale::~ScopedUserLocale()
{
    if (m_changed) {
        std::locale::global(m_previous);
        std::setlocale(LC_ALL, m_previousCLocale.c_str());
    }
}
