/*
 * Checks names from outside and turns them into plain relative paths, then tests those paths
 * against places reserved for the launcher and against symbolic links that lead out. ConfineName
 * works on the text alone. ConfinePath adds the join with under, IsReservedPlace and
 * ResolvesBeneath, so it is the step before disk is touched. NamesAnotherPlace compares the
 * confined paths of one list by PlaceKey, and the fault texts and LogRefusedName report a refusal
 * in GBK or English.
 */
#include "support/Confinement.hpp"

#include "support/Defaults.hpp"
#include "support/Limits.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"
#include "support/platform/NameRules.hpp"

#include <boost/system/system_error.hpp>

#include <map>
#include <vector>

namespace fs = boost::filesystem;

// Walks the levels of prefix and path side by side with SameLevel. An empty prefix always matches,
// and a prefix with more levels than path never does.
bool PathStartsWith(const fs::path& path, const fs::path& prefix)
{
    auto level = path.begin();
    for (const fs::path& part : prefix) {
        if (level == path.end() || !SameLevel(*level, part)) {
            return false;
        }
        ++level;
    }
    return true;
}

namespace {

} // namespace

bool ConfineName(std::string_view narrow, NameUse use, fs::path& relative, NameFault& fault)
{
    // Both outputs are reset first, so on any refusal relative is empty.
    relative.clear();
    fault = NameFault::None;
    if (narrow.size() > kNameLimit) {
        fault = NameFault::TooLong;
        return false;
    }
    if (narrow.find('\0') != std::string_view::npos) {
        fault = NameFault::ZeroByte;
        return false;
    }
    std::string utf8;
    // A failed conversion is reported by an exception and means the bytes are not GBK text.
    try {
        utf8 = PathFromNarrow(narrow).string(); // "\" is "/" from here on
    } catch (const boost::system::system_error&) {
        fault = NameFault::NotGbk;
        return false;
    }
    // This is tested on the converted text, where both separators have become "/".
    if (!utf8.empty() && utf8.front() == '/') {
        fault = NameFault::Absolute;
        return false;
    }
    std::vector<std::string> levels;
    // Splits on "/" and keeps empty levels: "a//b/" gives "a", "", "b", "". An empty name gives
    // one empty level, so front and back always exist.
    for (std::size_t begin = 0;;) {
        const std::size_t end = utf8.find('/', begin);
        levels.push_back(utf8.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    // A drive would make the name absolute on the system these lists are written for.
    if (levels.front().size() >= 2 && levels.front()[1] == ':') {
        fault = NameFault::Absolute;
        return false;
    }

    std::vector<std::string> kept;
    // Levels are folded in order: "a/../b" keeps "b", while "a/../../b" runs out of kept levels at
    // the second ".." and is refused.
    for (const std::string& level : levels) {
        if (level.empty() || level == ".") {
            continue;
        }
        if (level == "..") {
            if (kept.empty()) {
                fault = NameFault::ClimbsOut;
                return false;
            }
            kept.pop_back();
            continue;
        }
        const NameFault special = PlatformLevelFault(level);
        if (special != NameFault::None) {
            fault = special;
            return false;
        }
        kept.push_back(level);
    }
    // The raw last level decides here, not the folded ones. "a/b/" ends in an empty level and is
    // refused as NotAFile, while "./" keeps nothing and is refused as Empty. An empty name skips
    // this test and reaches the next one.
    if (use == NameUse::File && !utf8.empty()) {
        const std::string& last = levels.back();
        if (last.empty() || last == "." || last == "..") {
            fault = kept.empty() ? NameFault::Empty : NameFault::NotAFile;
            return false;
        }
    }
    // A name that is empty or made only of "." levels is accepted only for Directory, where it
    // yields an empty path that names the base.
    if (kept.empty() && use != NameUse::Directory) {
        fault = NameFault::Empty;
        return false;
    }
    for (const std::string& level : kept) {
        relative /= level;
    }
    return true;
}

bool IsReservedPlace(const fs::path& relative, bool orHolding)
{
    const fs::path place = relative.lexically_normal();
    for (const fs::path& reserved : {kReleaseKeyFileName, kReleaseStatePath, kReleaseDigestsPath,
                                     kInstallationIdPath, kVersionServersPath}) {
        // Two paths that are prefixes of each other have the same levels. With orHolding, a place
        // that is a prefix of a reserved path holds it: "x" holds "x/y".
        const bool same = PathStartsWith(place, reserved) && PathStartsWith(reserved, place);
        if (same || (orHolding && PathStartsWith(reserved, place))) {
            return true;
        }
    }
    return false;
}

bool ConfinePath(std::string_view narrow, NameUse use, fs::path& relative, NameFault& fault,
                 const fs::path& under)
{
    fs::path confined;
    if (!ConfineName(narrow, use, confined, fault)) {
        return false;
    }
    // The reserved test runs on the joined path, so a name confined under a directory still cannot
    // reach a reserved place.
    relative = under / confined;
    // A deletion target also must not hold one.
    if (IsReservedPlace(relative, use == NameUse::Target)) {
        fault = NameFault::Reserved;
        return false;
    }
    // The walk is checked below the current directory. Only a directory to write into has its own
    // last level followed.
    if (!ResolvesBeneath(fs::path(), relative, use == NameUse::Directory)) {
        fault = NameFault::LinkLeadsOut;
        return false;
    }
    return true;
}

bool NamesAnotherPlace(const fs::path& relative, std::map<std::string, fs::path>& seen, NameFault& fault)
{
    // The first spelling stored under a key stays. A later path with the same key passes only when
    // it is spelled identically.
    const auto [entry, inserted] = seen.emplace(PlaceKey(relative), relative);
    if (inserted || entry->second == relative) {
        return true;
    }
    fault = NameFault::CaseTwin;
    return false;
}

bool IsRequestText(std::string_view text)
{
    if (text.size() > kNameLimit) {
        return false;
    }
    // Bytes from 0x80 up pass, so GBK and UTF-8 text is allowed. Only control bytes and DEL are
    // refused.
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

const std::string& NameFaultGbk(NameFault fault)
{
    static const GbkText kNone{""};
    static const GbkText kEmpty{"名称为空或指向游戏目录本身"};
    static const GbkText kTooLong{"名称过长"};
    static const GbkText kZeroByte{"名称含有零字节"};
    static const GbkText kNotGbk{"名称不是有效的GBK文本"};
    static const GbkText kAbsolute{"不允许绝对路径"};
    static const GbkText kClimbsOut{"路径越出游戏目录"};
    static const GbkText kNotAFile{"名称指向目录而不是文件"};
    static const GbkText kLinkLeadsOut{"路径经过指向游戏目录之外的符号链接"};
    static const GbkText kReserved{"名称指向发布公钥或发布状态文件"};
    static const GbkText kCaseTwin{"名称与清单中另一名称只差大小写,指向同一文件"};
    static const GbkText kSpecialName{"名称在Windows上另有含义(设备名、数据流、结尾的点或空格、短文件名)"};
    switch (fault) {
    case NameFault::None:
        return kNone;
    case NameFault::Empty:
        return kEmpty;
    case NameFault::TooLong:
        return kTooLong;
    case NameFault::ZeroByte:
        return kZeroByte;
    case NameFault::NotGbk:
        return kNotGbk;
    case NameFault::Absolute:
        return kAbsolute;
    case NameFault::ClimbsOut:
        return kClimbsOut;
    case NameFault::NotAFile:
        return kNotAFile;
    case NameFault::LinkLeadsOut:
        return kLinkLeadsOut;
    case NameFault::Reserved:
        return kReserved;
    case NameFault::CaseTwin:
        return kCaseTwin;
    case NameFault::SpecialName:
        return kSpecialName;
    }
    // This is reached only by a value outside the enumeration; NameFaultText ends the same way.
    return kNone;
}

const char* NameFaultText(NameFault fault)
{
    switch (fault) {
    case NameFault::None:
        return "";
    case NameFault::Empty:
        return "is empty or names the directory itself";
    case NameFault::TooLong:
        return "is too long";
    case NameFault::ZeroByte:
        return "holds a zero byte";
    case NameFault::NotGbk:
        return "is not valid GBK";
    case NameFault::Absolute:
        return "is absolute";
    case NameFault::ClimbsOut:
        return "climbs out of the directory";
    case NameFault::NotAFile:
        return "names a directory, not a file";
    case NameFault::LinkLeadsOut:
        return "leads through a symbolic link out of the directory";
    case NameFault::Reserved:
        return "names the release key or the release state, which releases never replace";
    case NameFault::CaseTwin:
        return "differs from another name of the list in case only, and names the same file";
    case NameFault::SpecialName:
        return "means something else to Windows (a device, a stream, a trailing dot or space, a short name)";
    }
    return "";
}

void LogRefusedName(const std::string& narrow, NameFault fault)
{
    static const GbkText kRefused{"拒绝不安全的名称:"};
    // The name goes through PrintableNarrow before it reaches the log.
    LogLine(kRefused, PrintableNarrow(narrow), NameFaultGbk(fault));
}
