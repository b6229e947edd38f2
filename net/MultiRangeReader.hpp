#pragma once
// Several byte ranges of one file in one HTTP request ("Range: bytes=a-b,c-d,...") and the
// reading of the answer: a "multipart/byteranges" body, or one 206 part, or the whole file.
//
// Every number comes from the host and is hostile: each part's Content-Range must name exactly
// the range asked for next, with the file's known total; a part is read by its length, never by
// looking for the boundary in the data; part heads and the text between parts are bounded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vodrin {

// Both ends inclusive, as HTTP writes them.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length() const { return last - first + 1; }
    bool operator==(const ByteRange& other) const { return first == other.first && last == other.last; }
};

// Ranges in one request: more make a Range line longer than some hosts take (nginx reads its
// request head into 1 KiB first, 8 KiB at most).
inline constexpr std::size_t kRangesPerRequest = 32;
// Ranges of one file in all: beyond this a file changed almost everywhere, and fetching it whole
// costs no more than the round trips and part heads of so many ranges.
inline constexpr std::size_t kRangesPerFile = 2048;
// One part's head (the boundary line through its empty line), and the text before the first
// part and between parts besides the boundary line.
inline constexpr std::size_t kPartHeadLimit = 4096;

// "bytes=a-b,c-d", the value of a Range header for ranges (sorted, disjoint, non-empty).
std::string RangeHeaderValue(const std::vector<ByteRange>& ranges);

// What the downloader needs from the head of an answer to a range request. Header names match
// without regard to case here: this is new reading, not the old downloader's.
struct RangeAnswerHead {
    std::uint32_t statusCode = 0;
    bool hasContentRange = false;
    ByteRange contentRange;
    std::uint64_t contentRangeTotal = 0;
    bool hasContentLength = false;
    std::uint64_t contentLength = 0;
    std::string boundary; // of a multipart/byteranges answer; empty otherwise
};

// head: through its empty line. False when it is no HTTP status line or a header this reader
// consults is malformed (two Content-Range lines, a number that does not convert exactly, a
// boundary that is empty, longer than 70 characters or of characters a boundary may not hold).
bool ParseRangeAnswerHead(std::string_view head, RangeAnswerHead& parsed, std::string& why);

// Reads a multipart/byteranges body pushed to it in pieces of any size, for the ranges asked in
// one request (in that order) of a file of total bytes.
class MultiRangeReader {
public:
    // Bytes of the file at offset, as they arrive; false stops the reading (a local failure).
    using Sink = std::function<bool(std::uint64_t offset, const char* data, std::size_t size)>;

    enum class State {
        Reading,
        Done,     // every range arrived and the closing boundary was read
        Mismatch, // a well-formed part named another range than the one asked for (a host that
                  // merges or reorders ranges); the parts before it were delivered
        Failed,   // anything else: malformed, out of bounds, or the sink refused
    };

    MultiRangeReader(std::string boundary, std::vector<ByteRange> ranges, std::uint64_t total, Sink sink);

    // Takes the next bytes of the body; returns the state after them. Bytes after the closing
    // boundary are ignored.
    State feed(const char* data, std::size_t size);
    // The end of the body: a closing boundary without its line end still counts.
    State finish();
    State state() const { return m_state; }
    // Why the state is Mismatch or Failed, for the log (ASCII).
    const std::string& why() const { return m_why; }
    // The ranges fully delivered so far, from the first asked.
    std::size_t rangesDone() const { return m_next; }

private:
    enum class Step { Delimiter, PartHead, Data };

    State fail(State state, std::string why);
    // A whole line was collected in m_line (without its LF): act on it.
    void takeLine();
    void takeDelimiter(std::string_view line);
    void takePartHeader(std::string_view line);
    void startData();

    const std::string m_boundary;
    const std::vector<ByteRange> m_ranges;
    const std::uint64_t m_total;
    Sink m_sink;

    State m_state = State::Reading;
    Step m_step = Step::Delimiter;
    std::string m_why;
    std::string m_line;
    std::size_t m_textBytes = 0; // text read before the current part's data (bounded)
    std::size_t m_next = 0;      // the range expected next
    bool m_partHasRange = false;
    ByteRange m_partRange;
    std::uint64_t m_partTotal = 0;
    std::uint64_t m_dataLeft = 0;
    std::uint64_t m_dataOffset = 0;
    bool m_afterData = false; // the CR LF that ends a part's data is due before the next boundary
};

} // namespace vodrin
