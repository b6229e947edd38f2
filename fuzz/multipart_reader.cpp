// The reading of a multipart/byteranges answer, fed in pieces whose sizes come from the input.
//
// Input: one byte that chooses the ranges asked (from a fixed table), one byte for the piece
// size, then the body. Every byte handed on must lie inside a range asked, in order within its
// part; Done means every range was handed on whole, exactly once; nothing is ever handed on
// after the reading stopped.

#include "fuzz/FuzzScratch.hpp"

#include "net/MultiRangeReader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const std::vector<std::vector<vodrin::ByteRange>> kAsked = {
    {{0, 4}, {10, 19}, {60, 61}},
    {{0, 0}},
    {{5, 9}, {11, 11}},
    {{0, 61}},
};
constexpr std::uint64_t kTotal = 62;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::vector<vodrin::ByteRange>& asked = kAsked[data[0] % kAsked.size()];
    const std::size_t piece = 1 + data[1];
    const char* body = reinterpret_cast<const char*>(data + 2);
    const std::size_t bodySize = size - 2;

    std::vector<std::uint64_t> delivered(asked.size(), 0);
    bool stopped = false;
    vodrin::MultiRangeReader reader(
        "B0UND", asked, kTotal, [&](std::uint64_t offset, const char*, std::size_t n) {
            fuzz::Require(!stopped, "bytes handed on after the reading stopped");
            bool placed = false;
            for (std::size_t i = 0; i < asked.size(); ++i) {
                if (offset == asked[i].first + delivered[i] && offset + n <= asked[i].last + 1) {
                    delivered[i] += n;
                    placed = true;
                    break;
                }
            }
            fuzz::Require(placed, "bytes outside the ranges asked, or out of order");
            return true;
        });
    for (std::size_t at = 0; at < bodySize; at += piece) {
        if (reader.feed(body + at, std::min(piece, bodySize - at)) !=
            vodrin::MultiRangeReader::State::Reading) {
            stopped = true;
        }
    }
    (void)reader.finish();
    stopped = true;
    std::size_t whole = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        whole += delivered[i] == asked[i].length() ? 1 : 0;
    }
    fuzz::Require(reader.rangesDone() == whole || reader.state() != vodrin::MultiRangeReader::State::Done,
                  "ranges counted done that were not handed on whole");
    if (reader.state() == vodrin::MultiRangeReader::State::Done) {
        fuzz::Require(whole == asked.size(), "done without every range");
    }
    return 0;
}
