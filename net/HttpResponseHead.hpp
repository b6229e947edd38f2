#pragma once
// The head of an HTTP response to a ranged download: the status line and the one header the
// downloader consults.

#include "support/Limits.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vodrin {

// What the downloader takes from a response head. The reason phrase is not kept and
// Content-Length is never consulted: the body's extent comes from Content-Range alone.
struct HttpResponseHead {
    std::string httpVersion;
    std::uint32_t statusCode = 0;
    std::uint64_t totalSize = 0; // third number of Content-Range; 0 when none was seen
};

// head: the bytes of a response head, through its empty line (at most kHttpHeadLimit of them).
// True when the first line is a status line ("HTTP/..." from the very first byte), the status is
// 200 or 206 and every Content-Range number converts; parsed holds what was read either way,
// and on a conversion failure conversionError holds the conversion's text. Header names match
// case-sensitively, anywhere in the line; a line holding "Content-Length:" is skipped even if
// it also holds "Content-Range:". The total is the third of the numbers after the last space,
// split at "-" and "/".
bool ParseResponseHead(std::string_view head, HttpResponseHead& parsed, std::string& conversionError);

} // namespace vodrin
