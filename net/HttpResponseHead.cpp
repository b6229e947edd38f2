#include "net/HttpResponseHead.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>

#include <locale>
#include <sstream>
#include <vector>

namespace vodrin {

namespace {

constexpr std::uint32_t kStatusOk = 200;
constexpr std::uint32_t kStatusPartialContent = 206;
const std::string_view kHttpPrefix = "HTTP/";

// The line that starts at begin, without its "\n" (its "\r" stays); begin moves past it.
std::string_view NextLine(std::string_view text, std::size_t& begin)
{
    const std::size_t end = text.find('\n', begin);
    const std::string_view line =
        text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    begin = end == std::string_view::npos ? text.size() : end + 1;
    return line;
}

} // namespace

bool ParseResponseHead(std::string_view head, HttpResponseHead& parsed, std::string& conversionError)
{
    // The status line is the first line, not the first one with text: blank lines before it are
    // no HTTP response.
    if (head.substr(0, kHttpPrefix.size()) != kHttpPrefix) {
        return false;
    }
    std::size_t at = 0;
    std::istringstream statusLine{std::string(NextLine(head, at))};
    statusLine.imbue(std::locale::classic());
    statusLine >> parsed.httpVersion >> parsed.statusCode;
    if (!statusLine) {
        return false;
    }
    if (parsed.statusCode != kStatusOk && parsed.statusCode != kStatusPartialContent) {
        return false;
    }

    while (at < head.size()) {
        const std::string_view line = NextLine(head, at);
        if (line == "\r") {
            break;
        }
        if (line.find("Content-Length:") != std::string_view::npos ||
            line.find("Content-Range:") == std::string_view::npos) {
            continue;
        }
        // npos + 1 is 0: a line without a space is taken whole.
        std::string value(line.substr(line.rfind(' ') + 1));
        boost::algorithm::trim(value, std::locale::classic());
        std::vector<std::string> pieces;
        boost::algorithm::split(pieces, value, boost::algorithm::is_any_of("-/"));
        if (pieces.size() != 3) {
            continue;
        }
        try {
            (void)boost::lexical_cast<std::uint64_t>(pieces[0]);
            (void)boost::lexical_cast<std::uint64_t>(pieces[1]);
            parsed.totalSize = boost::lexical_cast<std::uint64_t>(pieces[2]);
        } catch (const boost::bad_lexical_cast& error) {
            // A total of "*" (size unknown to the server) lands here. Failing the head keeps the
            // worker thread alive; the next pass asks again.
            conversionError = error.what();
            return false;
        }
    }
    return true;
}

} // namespace vodrin
