#include "support/Text.hpp"

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include <windows.h>

#include <locale>
#include <string>

namespace {

constexpr UINT kGbkCodePage = 936;

// The path type's narrow form is UTF-8, as on Linux, and not the system's ANSI code page: a
// GBK name must land on the same file on a Chinese and on an English Windows, and every narrow
// path the program makes (from GbkText, from names) is UTF-8 already. Set before main, and so
// before any thread exists.
const bool kUtf8Paths = [] {
    boost::filesystem::path::imbue(std::locale(std::locale(), new boost::filesystem::detail::utf8_codecvt_facet));
    return true;
}();

[[noreturn]] void ThrowNotGbk()
{
    throw boost::system::system_error(
        boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence),
        "boost::filesystem::path codecvt to wstring");
}

// Every conversion either converts the whole text or fails; an empty text is converted at once.
std::wstring ToWide(UINT codePage, DWORD flags, std::string_view text, bool& ok)
{
    ok = true;
    if (text.empty()) {
        return std::wstring();
    }
    const int length = ::MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) {
        ok = false;
        return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

std::string FromWide(UINT codePage, std::wstring_view wide, bool& usedDefault)
{
    usedDefault = false;
    if (wide.empty()) {
        return std::string();
    }
    // Code page 936 takes WC_NO_BEST_FIT_CHARS and reports a character it has no code for;
    // UTF-8 takes neither (every character has a code there).
    const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL defaulted = FALSE;
    BOOL* const report = codePage == CP_UTF8 ? nullptr : &defaulted;
    const int length = ::WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                             codePage == CP_UTF8 ? nullptr : "?", report);
    if (length <= 0) {
        usedDefault = true;
        return std::string();
    }
    std::string narrow(static_cast<size_t>(length), '\0');
    ::WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), &narrow[0], length,
                          codePage == CP_UTF8 ? nullptr : "?", report);
    usedDefault = defaulted != FALSE;
    return narrow;
}

} // namespace

std::string NarrowToUtf8(std::string_view narrow)
{
    (void)kUtf8Paths;
    bool ok = false;
    // MB_ERR_INVALID_CHARS: a byte that is not GBK fails the conversion instead of becoming a
    // replacement character, as it does on Linux.
    const std::wstring wide = ToWide(kGbkCodePage, MB_ERR_INVALID_CHARS, narrow, ok);
    if (!ok) {
        ThrowNotGbk();
    }
    bool ignored = false;
    return FromWide(CP_UTF8, wide, ignored);
}

std::string Utf8ToNarrow(std::string_view utf8)
{
    bool ok = false;
    bool defaulted = false;
    std::string whole = FromWide(kGbkCodePage, ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, ok), defaulted);
    if (ok && !defaulted) {
        return whole;
    }
    // Character by character: one "?" for each that GBK cannot hold and for each byte that is
    // not UTF-8, as the Linux converter gives.
    std::string out;
    out.reserve(utf8.size());
    const unsigned char* text = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t left = utf8.size();
    while (left > 0) {
        const size_t length = Utf8SequenceLength(text, left);
        if (length == 0) {
            out.push_back('?');
            ++text;
            --left;
            continue;
        }
        const std::string_view character(reinterpret_cast<const char*>(text), length);
        const std::wstring wide = ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, character, ok);
        const std::string converted = ok ? FromWide(kGbkCodePage, wide, defaulted) : std::string();
        out += ok && !defaulted && !converted.empty() ? converted : std::string("?");
        text += length;
        left -= length;
    }
    return out;
}
