// The two inflate engines on one package's zlib stream, from memory to memory: zlib (the
// reference) and ISA-L's igzip. Prints each one's best time of ROUNDS and the ratio; fails when
// their outputs differ. scripts/bench.d/support.sh runs it on its mixed package.

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// The 256 KiB output buffer is reused on every pass. Output is only counted and checksummed, never
// kept.
constexpr std::size_t kOutputPiece = 262144;

// Inflates the whole stream through one output piece; returns the byte count and a checksum of
// the output (Adler-32 of zlib's own implementation, the same for both engines' bytes).
bool InflateZlib(const std::vector<unsigned char>& input, std::uint64_t& total, uLong& check)
{
    // Zero-initialising leaves zalloc, zfree and opaque null, which selects zlib's default
    // allocators.
    z_stream stream{};
    // windowBits 15 expects a zlib header and trailer, the same framing that ISAL_ZLIB selects
    // below.
    if (inflateInit2(&stream, 15) != Z_OK) {
        return false;
    }
    std::vector<unsigned char> out(kOutputPiece);
    stream.next_in = const_cast<unsigned char*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    total = 0;
    // Starts with Adler-32's initial value.
    check = adler32(0, nullptr, 0);
    int rc = Z_OK;
    // Each pass drains up to one output piece. A 600 KiB output, for example, needs at least three
    // passes: 256, 256 and 88 KiB. Any code other than Z_OK ends the loop, and only Z_STREAM_END
    // counts as success.
    while (rc == Z_OK) {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        const std::size_t got = out.size() - stream.avail_out;
        check = adler32(check, out.data(), static_cast<uInt>(got));
        total += got;
    }
    // Called whatever the outcome, since inflateInit2 succeeded.
    inflateEnd(&stream);
    return rc == Z_STREAM_END;
}

bool InflateIsal(const std::vector<unsigned char>& input, std::uint64_t& total, uLong& check)
{
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    // ISAL_ZLIB makes igzip parse the zlib header and check the Adler-32 trailer.
    state->crc_flag = ISAL_ZLIB;
    std::vector<unsigned char> out(kOutputPiece);
    state->next_in = const_cast<unsigned char*>(input.data());
    state->avail_in = static_cast<std::uint32_t>(input.size());
    total = 0;
    check = adler32(0, nullptr, 0);
    while (state->block_state != ISAL_BLOCK_FINISH) {
        state->next_out = out.data();
        state->avail_out = static_cast<std::uint32_t>(out.size());
        const int rc = isal_inflate(state.get());
        const std::size_t got = out.size() - state->avail_out;
        check = adler32(check, out.data(), static_cast<uInt>(got));
        total += got;
        // A pass that produces nothing, with no input left, before the final block means the
        // stream is truncated. Without this check the loop would never end.
        if (rc < 0 || (got == 0 && state->avail_in == 0 && state->block_state != ISAL_BLOCK_FINISH)) {
            return false;
        }
    }
    return true;
}

// Keeps the fastest of the rounds, or returns -1 as soon as any round fails.
template <typename Engine>
double BestSeconds(Engine engine, const std::vector<unsigned char>& input, int rounds)
{
    // This value is larger than any timing, so the first round always replaces it.
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        std::uint64_t total = 0;
        uLong check = 0;
        // The timing includes each engine's state setup and the allocation of its output buffer.
        const auto start = std::chrono::steady_clock::now();
        if (!engine(input, total, check)) {
            return -1;
        }
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: bench-inflate PKG.zelt [ROUNDS]" << std::endl;
        return 2;
    }
    // Defaults to 3 rounds. A value of 0, or text that is not a number, becomes 1.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // A file that cannot be opened gives empty input, on which InflateZlib returns false, so the
    // run ends with the disagreement message.
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<unsigned char> input((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
    std::uint64_t zlibTotal = 0;
    std::uint64_t isalTotal = 0;
    uLong zlibCheck = 0;
    uLong isalCheck = 0;
    // A single untimed run of each engine checks that both produce the same length and checksum
    // before any timing starts.
    if (!InflateZlib(input, zlibTotal, zlibCheck) || !InflateIsal(input, isalTotal, isalCheck) ||
        zlibTotal != isalTotal || zlibCheck != isalCheck) {
        std::cerr << "bench-inflate: the engines disagree or fail on " << argv[1] << std::endl;
        return 1;
    }
    const double zlibSeconds = BestSeconds(InflateZlib, input, rounds);
    const double isalSeconds = BestSeconds(InflateIsal, input, rounds);
    // Size of the inflated content; for example, 52428800 bytes is 50 MiB.
    const double mib = static_cast<double>(zlibTotal) / 1048576.0;
    std::printf("zlib inflate   %.3fs  %.0f MiB/s of content\n", zlibSeconds, mib / zlibSeconds);
    std::printf("ISA-L inflate  %.3fs  %.0f MiB/s of content\n", isalSeconds, mib / isalSeconds);
    // Both engines inflate the same content, so the time ratio equals the throughput ratio: 0.6 s
    // against 0.2 s prints 3.00x.
    std::printf("inflate ratio (ISA-L throughput / zlib, memory to memory): %.2fx\n",
                zlibSeconds / isalSeconds);
    return 0;
}
