#pragma once
// Narrow text (GBK, code page 936) and file-system paths.
//
// A path's narrow form is UTF-8 on every platform: on Linux it is the native form, and on Windows
// the path type converts its UTF-16 with UTF-8 too (set once at start-up by the Windows half),
// never with the system's code page, which differs from one player's Windows to the next. GBK is
// always code page 936 (iconv's CP936 on Linux, MultiByteToWideChar(936) on Windows), whatever
// the system's code page, because the version server and the manifests speak it.
//
// Configuration values, network data and log text stay GBK bytes everywhere; only at the
// file-system boundary are they turned into paths. These are the only conversions between the two.

#include <boost/filesystem/path.hpp>

#include <string>
#include <string_view>

// GBK bytes -> UTF-8. Bytes that are not valid GBK throw boost::system::system_error
// ("boost::filesystem::path codecvt to wstring"), as the path type's own conversion would.
std::string NarrowToUtf8(std::string_view narrow);

// UTF-8 -> GBK. A character GBK cannot hold becomes one "?" (no best-fit mapping); so does each
// byte that is not valid UTF-8.
std::string Utf8ToNarrow(std::string_view utf8);

// A name from outside (file list, manifest, delete order, package entry) as a path: converted to
// UTF-8, with every "\" turned into "/" so that both separate levels.
boost::filesystem::path PathFromNarrow(std::string_view narrow);

// A name from outside made fit for one log line: kept as it is when it is GBK text, except that
// control bytes become "\xNN"; when it is not GBK text, every byte outside printable ASCII
// becomes "\xNN" as well. The result is always GBK text without line breaks.
std::string PrintableNarrow(std::string_view narrow);

// Length of the UTF-8 sequence at the start of text (left bytes long), or 0 when it is not a
// valid one.
size_t Utf8SequenceLength(const unsigned char* text, size_t left);

// A path as narrow text, for the log and the wire, its levels separated by "/".
std::string NarrowFromPath(const boost::filesystem::path& path);

// A fixed message written in the source as UTF-8 and kept as GBK bytes, converted once.
//   const GbkText kMessage{"下载完成"};   LogLine(kMessage, name);
class GbkText {
public:
    explicit GbkText(const char* utf8) : m_text(Utf8ToNarrow(utf8)) {}
    operator const std::string&() const { return m_text; }
    const std::string& str() const { return m_text; }

private:
    std::string m_text;
};
