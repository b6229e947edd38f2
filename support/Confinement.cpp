#include "support/Confinement.hpp"

#include "support/Defaults.hpp"
#include "support/Descriptor.hpp"
#include "support/Limits.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace {

bool StartsWith(const fs::path& path, const fs::path& prefix)
{
    auto level = path.begin();
    for (const fs::path& part : prefix) {
        if (level == path.end() || *level != part) {
            return false;
        }
        ++level;
    }
    return true;
}

// For kernels without openat2 (before 5.6) or where a sandbox refuses it: resolve what exists
// and compare. Racy against someone swapping links meanwhile, which only a local user could do.
bool CanonicalBeneath(const fs::path& base, const fs::path& walk)
{
    boost::system::error_code ec;
    const fs::path root = fs::canonical(base.empty() ? fs::path(".") : base, ec);
    if (ec) {
        return false;
    }
    const fs::path resolved = fs::weakly_canonical(root / walk, ec);
    return !ec && StartsWith(resolved, root);
}

} // namespace

bool ConfineName(std::string_view narrow, NameUse use, fs::path& relative, NameFault& fault)
{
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
    try {
        utf8 = PathFromNarrow(narrow).string(); // "\" is "/" from here on
    } catch (const boost::system::system_error&) {
        fault = NameFault::NotGbk;
        return false;
    }
    if (!utf8.empty() && utf8.front() == '/') {
        fault = NameFault::Absolute;
        return false;
    }
    std::vector<std::string> levels;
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
        kept.push_back(level);
    }
    if (use == NameUse::File && !utf8.empty()) {
        const std::string& last = levels.back();
        if (last.empty() || last == "." || last == "..") {
            fault = kept.empty() ? NameFault::Empty : NameFault::NotAFile;
            return false;
        }
    }
    if (kept.empty() && use != NameUse::Directory) {
        fault = NameFault::Empty;
        return false;
    }
    for (const std::string& level : kept) {
        relative /= level;
    }
    return true;
}

bool ResolvesBeneath(const fs::path& base, const fs::path& relative, bool includeLast)
{
    const fs::path walk = includeLast ? relative : relative.parent_path();
    if (walk.empty()) {
        return true;
    }
    Descriptor root(::open(base.empty() ? "." : base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        // No base, nothing below it to reach: whatever is done there fails on its own.
        return true;
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const Descriptor found(
        static_cast<int>(::syscall(SYS_openat2, root.get(), walk.c_str(), &how, sizeof(how))));
    if (found.get() >= 0) {
        return true;
    }
    switch (errno) {
    case ENOENT:  // the rest is missing and will be made as directories
    case ENOTDIR: // a file stands in the way: making the directory fails, nothing is followed
        return true;
    case ENOSYS:
    case EPERM:
        return CanonicalBeneath(base, walk);
    default: // EXDEV (a link or ".." leads out, an absolute link), ELOOP, EAGAIN...
        return false;
    }
}

bool IsReservedPlace(const fs::path& relative, bool orHolding)
{
    const fs::path place = relative.lexically_normal();
    for (const fs::path& reserved : {kReleaseKeyFileName, kReleaseStatePath, kReleaseDigestsPath}) {
        if (place == reserved || (orHolding && StartsWith(reserved, place))) {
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
    relative = under / confined;
    // A deletion target also must not hold one.
    if (IsReservedPlace(relative, use == NameUse::Target)) {
        fault = NameFault::Reserved;
        return false;
    }
    if (!ResolvesBeneath(fs::path(), relative, use == NameUse::Directory)) {
        fault = NameFault::LinkLeadsOut;
        return false;
    }
    return true;
}

bool IsRequestText(std::string_view text)
{
    if (text.size() > kNameLimit) {
        return false;
    }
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
    }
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
    }
    return "";
}

void LogRefusedName(const std::string& narrow, NameFault fault)
{
    static const GbkText kRefused{"拒绝不安全的名称:"};
    LogLine(kRefused, PrintableNarrow(narrow), NameFaultGbk(fault));
}
