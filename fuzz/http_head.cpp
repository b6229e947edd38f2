// The HTTP downloader's reading of a response head: ParseResponseHead on the input cut as the
// downloader cuts it, through the first empty line (one is appended when the input has none),
// and only when that fits kHttpHeadLimit.
//
// The head is copied into a buffer of exactly its size, so that a read past its end is a
// sanitizer report. An accepted head must start with a 200 or 206 status line, and a total
// must come from a Content-Range line that holds its digits.

#include "fuzz/FuzzScratch.hpp"

#include "net/HttpResponseHead.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string received = std::string(reinterpret_cast<const char*>(data), size) + "\r\n\r\n";
    const std::size_t headLength = received.find("\r\n\r\n") + 4;
    if (headLength > kHttpHeadLimit) {
        return 0; // the downloader fails such a response before it looks at the head
    }
    const std::unique_ptr<char[]> exact(new char[headLength]);
    received.copy(exact.get(), headLength);
    const std::string_view head(exact.get(), headLength);

    vodrin::HttpResponseHead parsed;
    std::string conversionError;
    const bool accepted = vodrin::ParseResponseHead(head, parsed, conversionError);

    vodrin::HttpResponseHead again;
    std::string againError;
    fuzz::Require(vodrin::ParseResponseHead(head, again, againError) == accepted &&
                      again.httpVersion == parsed.httpVersion && again.statusCode == parsed.statusCode &&
                      again.totalSize == parsed.totalSize && againError == conversionError,
                  "the same head read twice gives two results");

    const bool hasRange = head.find("Content-Range:") != std::string_view::npos;
    if (accepted) {
        fuzz::Require(head.substr(0, 5) == "HTTP/" && parsed.httpVersion.compare(0, 5, "HTTP/") == 0,
                      "accepted without an HTTP status line");
        fuzz::Require(parsed.statusCode == 200 || parsed.statusCode == 206,
                      "accepted another status than 200, 206");
        fuzz::Require(conversionError.empty(), "accepted with a conversion error");
    } else if (!conversionError.empty()) {
        fuzz::Require(hasRange, "a conversion error without a Content-Range line");
    }
    if (parsed.totalSize != 0) {
        fuzz::Require(hasRange && head.find(std::to_string(parsed.totalSize)) != std::string_view::npos,
                      "a total that the head does not hold");
    }
    return 0;
}
