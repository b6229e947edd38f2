/*
 * Builds the Range header for several byte ranges and reads what a host answers to it.
 * ParseRangeAnswerHead takes the status code and the Content-Range, Content-Length and
 * Content-Type headers from the answer's head; Content-Type is read only for its multipart
 * boundary. MultiRangeReader then walks a multipart/byteranges body as a small machine: delimiter
 * lines, then a part head, then exactly the part's length of data handed to the sink, then
 * delimiter lines again. Text is gathered line by line in m_line across feed calls, while data is
 * never scanned. fail latches the first final state and its reason, and finish must follow the
 * last feed so that a closing boundary without its line end is still seen.
 */
#include "net/MultiRangeReader.hpp"

#include "support/Limits.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vodrin {

namespace {

// RFC 2046's longest boundary.
constexpr std::size_t kBoundaryLimit = 70;

char Lower(char c)
{
    // A char above 127 is negative where char is signed, and std::tolower is defined only for
    // unsigned char values and EOF, hence the cast.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Compares ASCII letters without case; a text shorter than the prefix never matches, so callers
// may pass any line.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (Lower(text[i]) != Lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Strips spaces and tabs from both ends but CR only from the end, so a header line that still
// holds its CR trims to its bare value, and a line of just "\r" trims to empty, which ends a head.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Decimal digits only, no sign, no overflow.
bool ParseNumber(std::string_view text, std::uint64_t& value)
{
    // Twenty digits is the length of UINT64_MAX, so longer texts fail before the loop; leading
    // zeros count toward that length.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    std::uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // True exactly when result * 10 + digit would pass UINT64_MAX. Example: after
        // 1844674407370955161 the digit 5 passes and gives UINT64_MAX, while 6 fails because
        // (UINT64_MAX - 6) / 10 is 1844674407370955160.
        if (result > (UINT64_MAX - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// "bytes a-b/total", exactly.
bool ParseContentRange(std::string_view value, ByteRange& range, std::uint64_t& total)
{
    // The unit is matched without case, then the first dash and the first slash split the rest.
    // Example: " bytes 0-99/1000\r" gives first 0, last 99, total 1000; spaces inside ("0 - 99")
    // and an unknown total ("*") fail in ParseNumber.
    value = Trim(value);
    if (!StartsWithNoCase(value, "bytes ")) {
        return false;
    }
    value.remove_prefix(6);
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return false;
    }
    // first <= last keeps length() from wrapping, and last < total keeps every range inside the
    // file.
    return ParseNumber(value.substr(0, dash), range.first) &&
           ParseNumber(value.substr(dash + 1, slash - dash - 1), range.last) &&
           ParseNumber(value.substr(slash + 1), total) && range.first <= range.last && range.last < total;
}

// A space passes here; ParseBoundary rejects a boundary whose last character is a space.
bool BoundaryCharacter(char c)
{
    // RFC 2046 bchars; a space only inside, never last.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// The boundary parameter of "multipart/byteranges; boundary=..." (quoted or not).
bool ParseBoundary(std::string_view value, std::string& boundary)
{
    // Any other media type leaves boundary untouched and succeeds, which is how a single-part 206
    // or a 200 is told apart from a multipart answer.
    value = Trim(value);
    if (!StartsWithNoCase(value, "multipart/byteranges")) {
        return true; // another type: no boundary, not an error
    }
    std::size_t at = 0;
    // Each ';' starts a parameter; the first one named boundary (without case) decides, and later
    // ones are never read.
    while ((at = value.find(';', at)) != std::string_view::npos) {
        ++at;
        std::string_view parameter = Trim(value.substr(at));
        if (!StartsWithNoCase(parameter, "boundary=")) {
            continue;
        }
        parameter.remove_prefix(9);
        std::string_view text;
        // A quoted value runs to the next quote with no unescaping, and what follows the closing
        // quote is not looked at.
        if (!parameter.empty() && parameter.front() == '"') {
            const std::size_t close = parameter.find('"', 1);
            if (close == std::string_view::npos) {
                return false;
            }
            text = parameter.substr(1, close - 1);
        } else {
            // An unquoted value ends at the next ';' or at the end of the header value.
            text = parameter.substr(0, parameter.find(';'));
            text = Trim(text);
        }
        // Example: boundary="THIS_STRING_SEPARATES" passes, boundary="a b " fails for its trailing
        // space, and boundary="" fails as empty.
        if (text.empty() || text.size() > kBoundaryLimit || text.back() == ' ' ||
            !std::all_of(text.begin(), text.end(), BoundaryCharacter)) {
            return false;
        }
        boundary = std::string(text);
        return true;
    }
    return false; // a multipart answer without its boundary cannot be read
}

} // namespace

// Example: {0,99} and {200,299} give "bytes=0-99,200-299". Ranges are written as given, with no
// sorting or merging; an empty vector gives "bytes=".
std::string RangeHeaderValue(const std::vector<ByteRange>& ranges)
{
    std::string value = "bytes=";
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) {
            value += ',';
        }
        value += std::to_string(ranges[i].first) + "-" + std::to_string(ranges[i].last);
    }
    return value;
}

// why is set only on a false result; parsed keeps whatever fields were read before the failure.
bool ParseRangeAnswerHead(std::string_view head, RangeAnswerHead& parsed, std::string& why)
{
    if (head.size() > kHttpHeadLimit || head.substr(0, 5) != "HTTP/") {
        why = "no HTTP status line";
        return false;
    }
    std::size_t at = head.find('\n');
    const std::string_view statusLine = head.substr(0, at);
    // The code is the three characters after the first space, e.g. "206" from "HTTP/1.1 206
    // Partial Content"; a value below 100 such as "099", or one with a non-digit, fails.
    const std::size_t space = statusLine.find(' ');
    std::uint64_t status = 0;
    if (space == std::string_view::npos || !ParseNumber(Trim(statusLine.substr(space + 1, 3)), status) ||
        status < 100 || status > 999) {
        why = "no status code";
        return false;
    }
    parsed.statusCode = static_cast<std::uint32_t>(status);
    bool typeSeen = false;
    // Walks the header lines after the status line until the first blank line or the end of head.
    // Lines without a colon are skipped, and only the first colon splits, so values may hold
    // colons.
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const std::size_t begin = at + 1;
        at = head.find('\n', begin);
        const std::string_view line =
            head.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin);
        if (Trim(line).empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        // The name must equal wanted in full, ignoring case: "Content-Range-X" or a name with a
        // space before its colon does not match.
        auto is = [&name](std::string_view wanted) {
            return name.size() == wanted.size() && StartsWithNoCase(name, wanted);
        };
        if (is("Content-Range") && parsed.statusCode != 206) {
            // A refusal names the total as "*/total": nothing of it is used.
            continue;
        }
        if (is("Content-Range")) {
            // A second Content-Range fails the head rather than letting the later one win.
            if (parsed.hasContentRange ||
                !ParseContentRange(value, parsed.contentRange, parsed.contentRangeTotal)) {
                why = "bad Content-Range";
                return false;
            }
            parsed.hasContentRange = true;
        } else if (is("Content-Length")) {
            if (parsed.hasContentLength || !ParseNumber(Trim(value), parsed.contentLength)) {
                why = "bad Content-Length";
                return false;
            }
            parsed.hasContentLength = true;
        } else if (is("Content-Type")) {
            // A second Content-Type fails even when the first was not multipart; a non-multipart
            // type sets typeSeen and leaves boundary empty.
            if (typeSeen || !ParseBoundary(value, parsed.boundary)) {
                why = "bad Content-Type";
                return false;
            }
            typeSeen = true;
        }
    }
    // Headers other than these three are ignored.
    return true;
}

// With no ranges or no boundary the reader starts in Failed, so feed delivers nothing and finish
// keeps this reason.
MultiRangeReader::MultiRangeReader(std::string boundary, std::vector<ByteRange> ranges, std::uint64_t total,
                                   Sink sink)
    : m_boundary(std::move(boundary)), m_ranges(std::move(ranges)), m_total(total), m_sink(std::move(sink))
{
    if (m_ranges.empty() || m_boundary.empty()) {
        (void)fail(State::Failed, "nothing asked");
    }
}

// Only the first final state sticks: later failures and finish leave an earlier Done, Mismatch or
// Failed and its reason in place.
MultiRangeReader::State MultiRangeReader::fail(State state, std::string why)
{
    if (m_state == State::Reading) {
        m_state = state;
        m_why = std::move(why);
    }
    return m_state;
}

MultiRangeReader::State MultiRangeReader::feed(const char* data, std::size_t size)
{
    std::size_t at = 0;
    while (at < size && m_state == State::Reading) {
        // Data goes to the sink by count alone, at most m_dataLeft bytes of this buffer; whatever
        // follows in the buffer is read as text on the next pass of the loop.
        if (m_step == Step::Data) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(m_dataLeft, size - at));
            if (!m_sink(m_dataOffset, data + at, take)) {
                return fail(State::Failed, "the data could not be stored");
            }
            at += take;
            m_dataOffset += take;
            m_dataLeft -= take;
            // The part is complete: the next range becomes expected, the next line must be the
            // empty one that ends the data, and the text bound starts over.
            if (m_dataLeft == 0) {
                ++m_next;
                m_step = Step::Delimiter;
                m_afterData = true;
                m_textBytes = 0;
            }
            continue;
        }
        // Text steps gather bytes up to the next LF. The count includes the LF and runs over every
        // line since the last part's data, so an endless preamble or part head fails once it
        // passes kPartHeadLimit.
        const char* end = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
        const std::size_t take = end == nullptr ? size - at : static_cast<std::size_t>(end - (data + at));
        m_textBytes += take + (end == nullptr ? 0 : 1);
        if (m_textBytes > kPartHeadLimit) {
            return fail(State::Failed, "a part head or the text between parts is too long");
        }
        m_line.append(data + at, take);
        at += take;
        // No LF in the rest of this buffer: the partial line waits in m_line for the next feed.
        if (end == nullptr) {
            break;
        }
        ++at; // the LF
        takeLine();
        m_line.clear();
    }
    return m_state;
}

MultiRangeReader::State MultiRangeReader::finish()
{
    // A body that ends right after "--boundary--" with no line end leaves that line untaken; it is
    // taken here. Since fail changes only a Reading state, a Done reached here or earlier stays
    // Done, and anything else becomes Failed.
    if (m_state == State::Reading && m_step == Step::Delimiter && !m_line.empty()) {
        takeLine();
        m_line.clear();
    }
    return fail(State::Failed, "the answer ends inside a part");
}

// Removes one trailing CR, so lines ended by LF alone are accepted too.
void MultiRangeReader::takeLine()
{
    std::string_view line = m_line;
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (m_step == Step::Delimiter) {
        takeDelimiter(line);
    } else if (m_step == Step::PartHead) {
        takePartHeader(line);
    }
}

void MultiRangeReader::takeDelimiter(std::string_view line)
{
    // After data the CR LF that belongs to the delimiter comes first, and nothing else.
    if (m_afterData) {
        m_afterData = false;
        if (!line.empty()) {
            (void)fail(State::Failed, "a part is longer than its Content-Range");
        }
        return;
    }
    // Example with boundary "xyz": "--xyz" opens the next part, "--xyz--" closes the body,
    // "--xyzq" fails for its text after the boundary, and any other line is preamble before the
    // first part.
    const std::string open = "--" + m_boundary;
    if (line.substr(0, open.size()) != open) {
        // Before the first part a preamble may stand; between parts only the delimiter may.
        if (m_next > 0) {
            (void)fail(State::Failed, "no boundary after a part");
        }
        return;
    }
    const std::string_view rest = line.substr(open.size());
    // Tested before Trim so "--xyz--" is never taken as an opening line; a closing boundary before
    // every range arrived fails, even before the first part.
    if (rest.substr(0, 2) == "--") {
        if (m_next != m_ranges.size()) {
            (void)fail(State::Failed, "the answer ends before every range arrived");
            return;
        }
        m_state = State::Done;
        return;
    }
    if (!Trim(rest).empty()) {
        (void)fail(State::Failed, "a boundary line with text after the boundary");
        return;
    }
    if (m_next == m_ranges.size()) {
        (void)fail(State::Failed, "more parts than ranges asked");
        return;
    }
    // m_partHasRange is reset so each part must name its own range.
    m_step = Step::PartHead;
    m_partHasRange = false;
}

void MultiRangeReader::takePartHeader(std::string_view line)
{
    // Only Content-Range is consulted: a colon at 13 means the name is exactly the thirteen
    // letters of Content-Range with nothing before the colon. Other header lines, and lines
    // without a colon, are ignored.
    if (!line.empty()) {
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon == 13 && StartsWithNoCase(line, "Content-Range")) {
            if (m_partHasRange || !ParseContentRange(line.substr(colon + 1), m_partRange, m_partTotal)) {
                (void)fail(State::Failed, "a part with a bad Content-Range");
                return;
            }
            m_partHasRange = true;
        }
        return;
    }
    // The empty line ends the part head, which must have named a range with the file's total.
    if (!m_partHasRange) {
        (void)fail(State::Failed, "a part without Content-Range");
        return;
    }
    if (m_partTotal != m_total) {
        (void)fail(State::Failed, "a part names another total than the file's");
        return;
    }
    // A well-formed part for another range than m_ranges[m_next] gives Mismatch rather than
    // Failed; RangeFetcher turns it into SingleOnly.
    if (!(m_partRange == m_ranges[m_next])) {
        (void)fail(State::Mismatch, "a part names another range than the one asked for");
        return;
    }
    startData();
}

// Data is written at the part's own offset, which here equals the asked range; ParseContentRange
// made its length at least 1.
void MultiRangeReader::startData()
{
    m_step = Step::Data;
    m_dataOffset = m_partRange.first;
    m_dataLeft = m_partRange.length();
}

} // namespace vodrin
