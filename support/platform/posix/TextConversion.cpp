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

