#include "tools/version-server/PublishedFiles.hpp"

#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>

namespace fs = boost::filesystem;

namespace {

bool IsBelow(const fs::path& root, const fs::path& candidate)
{
    auto rootLevel = root.begin();
    auto level = candidate.begin();
    for (; rootLevel != root.end(); ++rootLevel, ++level) {
        if (level == candidate.end() || *level != *rootLevel) {
            return false;
        }
    }
    return level != candidate.end(); // the directory itself is not a file below it
}

} // namespace

PublishedLookup FindPublished(const fs::path& root, const std::string& narrowName)
{
    PublishedLookup result;
    if (narrowName.find('\0') != std::string::npos) {
        result.refusal = "name holds a zero byte";
        return result;
    }
    fs::path requested;
    try {
        requested = PathFromNarrow(narrowName);
    } catch (const boost::system::system_error&) {
        result.refusal = "name is not GBK text";
        return result;
    }
    if (requested.has_root_directory() || requested.has_root_name()) {
        result.refusal = "absolute name";
        return result;
    }
    fs::path relative;
    for (const fs::path& level : requested) {
        if (level == "..") {
            result.refusal = "name leaves the directory";
            return result;
        }
        if (level == "." || level.empty()) {
            continue;
        }
        relative /= level;
    }
    if (relative.empty()) {
        result.refusal = "empty name";
        return result;
    }

    // Links inside the directory are followed, as operators may publish one file under two
    // names; where the final target lies decides.
    boost::system::error_code ec;
    const fs::path resolved = fs::canonical(root / relative, ec);
    if (ec) {
        result.refusal = ec == boost::system::errc::no_such_file_or_directory ? "not found" : ec.message();
        return result;
    }
    if (!IsBelow(root, resolved)) {
        result.refusal = "link leads out of the directory";
        return result;
    }
    result.path = resolved;
    return result;
}

std::string NameForLog(const std::string& narrowName)
{
    std::string text;
    bool converted = true;
    try {
        text = NarrowToUtf8(narrowName);
    } catch (const boost::system::system_error&) {
        text = narrowName;
        converted = false;
    }
    // One exchange, one line: control bytes in a name must not start a forged one.
    std::string escaped;
    for (unsigned char c : text) {
        const bool plain = c >= 0x20 && c != 0x7F && (converted || c < 0x80);
        if (plain) {
            escaped.push_back(static_cast<char>(c));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            escaped += hex;
        }
    }
    return escaped;
}
