#include "support/Confinement.hpp"

#include "support/platform/NameRules.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace fs = boost::filesystem;

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// "CON", "con.txt", "NUL .log", "COM1", "LPT9.dat", "COM¹": Windows opens the device whatever
// the extension and whatever spaces stand before it.
bool IsDeviceName(const std::string& level)
{
    std::string_view base(level);
    base = base.substr(0, base.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    static const std::array<const char*, 6> kDevices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : kDevices) {
        if (EqualsIgnoringCase(base, device)) {
            return true;
        }
    }
    if (base.size() < 4 || !(EqualsIgnoringCase(base.substr(0, 3), "COM") || EqualsIgnoringCase(base.substr(0, 3), "LPT"))) {
        return false;
    }
    const std::string_view number = base.substr(3);
    // "1" to "9", and the superscript digits ¹ ² ³ (UTF-8 C2 B9, C2 B2, C2 B3).
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

// The form of an 8.3 alias ("RELEAS~1.PUB", "PROGRA~2"): it may name a long file under
// another spelling, past any comparison of names.
bool IsShortNameForm(const std::string& level)
{
    const std::size_t dot = level.find('.');
    const std::string_view base = std::string_view(level).substr(0, dot);
    const std::size_t tilde = base.find('~');
    if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 >= base.size() || base.size() > 8) {
        return false;
    }
    for (const char c : base.substr(tilde + 1)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    if (dot == std::string::npos) {
        return true;
    }
    const std::string_view extension = std::string_view(level).substr(dot + 1);
    return extension.size() <= 3 && extension.find('.') == std::string_view::npos;
}

} // namespace

NameFault PlatformLevelFault(const std::string& level)
{
    // ":" opens a stream of the file before it ("name:stream") or, first, a drive; "<>\"|?*"
    // are wild cards and redirections no file name may hold.
    for (const char c : level) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') {
            return NameFault::SpecialName;
        }
    }
    // Windows strips trailing dots and spaces: "a." and "a " are "a".
    if (level.back() == '.' || level.back() == ' ' || IsDeviceName(level) || IsShortNameForm(level)) {
        return NameFault::SpecialName;
    }
    return NameFault::None;
}

bool SameLevel(const fs::path& a, const fs::path& b)
{
    const std::wstring& left = a.native();
    const std::wstring& right = b.native();
    return ::CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

bool ResolvesBeneath(const fs::path& base, const fs::path& relative, bool includeLast)
{
    const fs::path walk = includeLast ? relative : relative.parent_path();
    // Windows has no openat2: each level on the way is looked at itself. A link or a junction
    // anywhere on the way is refused, whether or not it leads out: telling where a reparse
    // point leads is a race with whoever can change it, and a game's tree holds none.
    fs::path reached = base;
    for (const fs::path& level : walk) {
        reached /= level;
        const DWORD attributes = ::GetFileAttributesW(reached.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // The rest is missing and will be made as directories; any other failure makes
            // whatever is done there fail on its own.
            return true;
        }
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return false;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return true; // a file stands in the way: making the directory fails, nothing is followed
        }
    }
    return true;
}

std::string PlaceKey(const fs::path& relative)
{
    // Ordinal upper case, as NTFS compares names (its upcase table), not the player's locale.
    std::wstring key = relative.generic_wstring();
    if (!key.empty()) {
        (void)::CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
    }
    return fs::path(key).string();
}
