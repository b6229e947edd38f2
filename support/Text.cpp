#include "support/Text.hpp"

#include "support/Defaults.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <stdexcept>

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
    // "/" between levels on every platform: the log and the version server see the same bytes
    // from a Windows launcher as from a Linux one (Windows joins levels with "\").
    return Utf8ToNarrow(path.generic_string());
}
