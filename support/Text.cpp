#include "support/Text.hpp"

#include "support/Defaults.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <stdexcept>

namespace {

// One iconv descriptor per call: conversions are rare (names, log lines) and this keeps them
// safe on any thread without a lock.
class Converter {
public:
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from))
    {
        if (m_cd == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
        }
    }
    ~Converter() { iconv_close(m_cd); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts as much as possible; returns false with errno set where it had to stop.
    bool convert(const char*& in, size_t& inLeft, std::string& out)
    {
        char buffer[1024];
        while (inLeft > 0) {
            char* outPtr = buffer;
            size_t outLeft = sizeof(buffer);
            size_t rc = iconv(m_cd, const_cast<char**>(&in), &inLeft, &outPtr, &outLeft);
            out.append(buffer, outPtr);
            if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
                return false;
            }
        }
        return true;
    }

private:
    iconv_t m_cd;
};

// Length of the UTF-8 sequence at the start of text, or 0 when it is not a valid one.
size_t Utf8SequenceLength(const unsigned char* text, size_t left)
{
    const unsigned char lead = text[0];
    size_t length = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) {
        length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
    } else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) {
        length = 4;
    } else {
        return 0;
    }
    if (length > left) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

} // namespace

std::string NarrowToUtf8(std::string_view narrow)
{
    Converter converter("UTF-8", kNarrowCharset);
    std::string out;
    out.reserve(narrow.size() * 3 / 2);
    const char* in = narrow.data();
    size_t inLeft = narrow.size();
    if (!converter.convert(in, inLeft, out)) {
        throw boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence),
            "boost::filesystem::path codecvt to wstring");
    }
    return out;
}

std::string Utf8ToNarrow(std::string_view utf8)
{
    Converter converter(kNarrowCharset, "UTF-8");
    std::string out;
    out.reserve(utf8.size());
    const char* in = utf8.data();
    size_t inLeft = utf8.size();
    while (!converter.convert(in, inLeft, out)) {
        // Either a character GBK has no code for, or a byte that is not UTF-8: one "?" each.
        size_t skip = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(in), inLeft);
        skip = std::max<size_t>(skip, 1);
        out.push_back('?');
        in += skip;
        inLeft -= skip;
    }
    return out;
}

boost::filesystem::path PathFromNarrow(std::string_view narrow)
{
    // The backslash is replaced only after the conversion: as a GBK trail byte 0x5C is part of a
    // character (as in 昞), while in UTF-8 it is always a separator.
    std::string utf8 = NarrowToUtf8(narrow);
    std::replace(utf8.begin(), utf8.end(), '\\', '/');
    return boost::filesystem::path(utf8);
}

std::string PrintableNarrow(std::string_view narrow)
{
    bool isGbk = true;
    try {
        (void)NarrowToUtf8(narrow);
    } catch (const boost::system::system_error&) {
        isGbk = false;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string printable;
    for (const char c : narrow) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F && (isGbk || byte < 0x80)) {
            printable.push_back(c);
        } else {
            printable += "\\x";
            printable.push_back(kHex[byte >> 4]);
            printable.push_back(kHex[byte & 0x0F]);
        }
    }
    return printable;
}

std::string NarrowFromPath(const boost::filesystem::path& path)
{
    return Utf8ToNarrow(path.string());
}
