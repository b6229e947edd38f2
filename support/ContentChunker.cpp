/*
 * Splits a byte stream into content-defined chunks with a gear rolling hash, and hashes chunk
 * bytes with XXH3. feed takes each chunk through phases. First it skips bytes that no cut can
 * depend on, then it rolls the hash without cutting up to the minimum. Then it tests each byte
 * against a harder mask below the average and an easier one after it, and forces a cut at the
 * maximum. A cut also falls right after the bytes 00 00 FF FF that end a deflate full flush. State
 * carries from one feed to the next, and finish hands back the length of the unfinished tail.
 */
#include "support/ContentChunker.hpp"

// Header-only, so that the Windows build needs no xxHash library of its own.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>

// Gives each byte value a 64-bit term that is added to the shifted hash. Cuts depend on these
// exact values, so changing any of them moves cuts away from those in maps made with the table.
const std::uint64_t kGearTable[256] = {
    0x731f1eec05766640ull, 0xd5ab7808e477bc18ull, 0x8d9f34ec56a9a635ull, 0xb07904cc9bdf580bull,
    0xc8f460f69b3da7ddull, 0x21fc144dde2bd017ull, 0x5356d29af9050091ull, 0x5fd675024b5ac2ccull,
    0x3ab77ad977a8e8d0ull, 0x096a7c12981d6fbcull, 0x40adeabba82cf9daull, 0xcf5709b1c07ee8f2ull,
    0xd32e6b15dc4a7bbeull, 0xbdd73805b386e6aaull, 0xf0aa92ec26844730ull, 0xefdfee83918d36efull,
    0x3feb616acc553e3eull, 0x711d24ae5d353259ull, 0x8668ffed666a3d2bull, 0x5922a0f42d492b19ull,
    0x0e3d8cadcfb75f85ull, 0x76f38e42439ed07aull, 0x8b3df22c476a3993ull, 0xac5ae6cabb6edc70ull,
    0x5f0f09c600452769ull, 0x8b356554cd6ae594ull, 0x53da1ce566b7ab37ull, 0xa3bd30dc1afcfb61ull,
    0xae330cbd54ed6381ull, 0x8ffa29df653fc6a0ull, 0x1a068ace2eecd546ull, 0xa5d2aab0663fb216ull,
    0x679d0f7f8a9b37c3ull, 0xfa16d12986bffd53ull, 0x64bc51ccf3f2c247ull, 0x980c0e52291e1d14ull,
    0x309ebc4b2ece6fd8ull, 0x2b08068a37337005ull, 0xfe288dff4bec3dbaull, 0x89f7ba398785cdc5ull,
    0x5689274807bca542ull, 0x0abc5092028c823cull, 0xa295cdeeed57d178ull, 0x995c4237bd3b2aaeull,
    0xb3569237f46e5dbeull, 0x5442c1e65dcf3899ull, 0x92a064cca01b9382ull, 0x19545d29c7755d06ull,
    0x1672275775281e04ull, 0xdf35a6e6fbd21b90ull, 0xc18c83e5ec7f6284ull, 0x630356c0355214d1ull,
    0x1e458ccf89433df2ull, 0x79064924511c017aull, 0x5ec9b9396fa6bd4dull, 0xc0e46ed18c4e18eaull,
    0x1dd8365e8b291f4full, 0x2237bedc40f31652ull, 0x50fb6974d8956910ull, 0x47d253fd3d29eeb1ull,
    0x047267e06863f356ull, 0xd4d42ee9c968d4c2ull, 0x4a1bf12bf8ed5d1bull, 0xbe7d44b138b12b56ull,
    0x831a2a89f737b780ull, 0x4d44b6e356b8b4e8ull, 0xfbf419463fb5e015ull, 0x4e5560fc9a9cfd0dull,
    0x854c21b7efbef495ull, 0x82d9b021eafb63abull, 0x3d09ce1b83221749ull, 0x6165830711c69413ull,
    0x279f056ba2581090ull, 0x7dad1ecd4ddb5184ull, 0x0edd8d94877152e7ull, 0x656bfa28f334ccbaull,
    0x46eaf5b04e06d8bdull, 0xfee7795fd026b46full, 0x64812bbbad68b744ull, 0xca9155cc2e60e932ull,
    0x5de1db426c356d29ull, 0x6f5a6a54e7f91e0bull, 0x6e13a15643b269edull, 0xad35c048659197cfull,
    0x93abffc962ee0291ull, 0xdca025e11a714dbaull, 0x008b7a1656c13d5eull, 0xd0b2f5388e6c2eecull,
    0x6e63a2e5582a3e56ull, 0x5ba024ec7ec86ad9ull, 0x00fea08304199eabull, 0xe3e7b6ea98fdc0e4ull,
    0x4d94fe61310938bfull, 0xa6caef562cc49076ull, 0xf23f0c42ee93c835ull, 0x522ff05b78f0318full,
    0xa62938910b9c06feull, 0x2fae495ba4647884ull, 0x39cac9e5b5a372d5ull, 0x5c243d560a032e7bull,
    0x7d6076e6d11c915dull, 0x632944095664fa1eull, 0x9be31dc1948f2cefull, 0x1119b7f02c544e63ull,
    0x300b0b06283f0ad3ull, 0xb57e4e3f4627859bull, 0x67573a7cc219571aull, 0xd0cfc6c15e2625d4ull,
    0x808965e70fd12488ull, 0x5f311a54f2114c0eull, 0x0de1fe9328e8a77aull, 0xad18fccf478275d3ull,
    0x97c4c239da31b216ull, 0xf9f2671d99863b43ull, 0x9aed6e12ab09cb61ull, 0x6960cb123b42cf1full,
    0x33e15cca367433d6ull, 0x0175260dde82d68full, 0x2c1241ea84f69ae4ull, 0x2ccc7402db546173ull,
    0x6d04fb2d52596c2aull, 0x6cc3dbcc9bbc06abull, 0x33cc687bdbb6b7f2ull, 0x6cce5ab121b05934ull,
    0x52e21edfda16c3cbull, 0xb10067b12651c940ull, 0xe46ab45f59cad4e3ull, 0xb49ecc4064440d85ull,
    0x34085301716ec3d1ull, 0x6332bdab998ba40full, 0x517eaf015fd92c8cull, 0x738ea1a43f57a911ull,
    0x1a267d21fd88c5e5ull, 0x8b589fbfa91520b5ull, 0xc7f0e65c9f22b8bfull, 0x6119d44c45995fadull,
    0x30895c5b0539648full, 0x2dd1a3572bc472eaull, 0x8978af4b08c0c1c9ull, 0x912fe6ab89e3f86bull,
    0x68d7bb2f97a1dbe4ull, 0x2e29ef7f0cc482f9ull, 0xb436ab4db1bf2b56ull, 0x3ddf80340fd14a27ull,
    0x4f6e95d414fe3fbbull, 0xe4a99493537b8907ull, 0xea4bfeb980737d01ull, 0x972cf139df098600ull,
    0xe2b5898378232f1dull, 0xd5f714f890836279ull, 0xe77187098de8fc9cull, 0x69df3d52ba46457bull,
    0x24fe9685367e4717ull, 0xaa130a825c705bafull, 0x6954487e51c11b3aull, 0xf7e5e86867b86a35ull,
    0xfb9b37c4b14a7d03ull, 0x55bdfdce400b9209ull, 0x8ebe3b0be36e1d01ull, 0x45fba2688fc89c46ull,
    0xb6453f5f4aca3036ull, 0x109307641558baedull, 0xa7d814d7c1404ec8ull, 0x0d2cb944fa7534afull,
    0x8e522b049af0dd5eull, 0xbfc6b8e5bc48baf4ull, 0xd52ebdd4d0269135ull, 0xf47cf429be14a0caull,
    0xc79cab6500445b37ull, 0x3488eec5ef96ebb9ull, 0x11ba5efb439b55f9ull, 0x6314dd2072f03938ull,
    0x1ab2d5d006bd980dull, 0xff4d99f558290dc8ull, 0xd739518f3277fa96ull, 0xd37e00c6f72e043cull,
    0xcd6903ffe472bcf9ull, 0x54c75b5df0682016ull, 0x147472dd57f7c58aull, 0x823d6450dd97893bull,
    0xe4706dd33909aa85ull, 0x78e9619c38acddaeull, 0xd3958bad17fc4bb8ull, 0xc47a6f9a0bcf68abull,
    0xcaf9aa8f49b9c49full, 0x59ab5c5dee3fe374ull, 0xafb9503f850f2a28ull, 0xab72befa84b818bcull,
    0xae777d2905850757ull, 0xb7cbe75dcc5b91f5ull, 0x9c90472e4a34796eull, 0xa3b3097a293f8e9cull,
    0x1990bf93300495a5ull, 0x6f937d42c6be7b08ull, 0x8c3bfb3d023e28a4ull, 0xe6251d157cdaa759ull,
    0xfbacc6c5d966b728ull, 0x158baea235ae92b9ull, 0x3352b0b3274f7840ull, 0x03c0c9bd7f146340ull,
    0x08528f36d84f093bull, 0x34a72297e5a17460ull, 0xf79168c2ac976eb9ull, 0xbe2ac50bc1c0e4dbull,
    0xbaf4384dfabd93a8ull, 0x7828fd71a7a1c214ull, 0x7f27a57c3ec6a2c0ull, 0x7576ad963bdfa638ull,
    0x471190014f0fc179ull, 0xcd0edb83057bc7adull, 0xd24886171add312full, 0xf3d8811ae7c2f8d5ull,
    0xd6c8950561481fb8ull, 0x11a5eaaef6baeb92ull, 0x6a9ebaafeab6e49full, 0x3b88d2b95f9d95e9ull,
    0x3766b47b5d0a90d5ull, 0xb5097b2300a535beull, 0x2d8c45c2b19fe588ull, 0x16867f47f88c5999ull,
    0x02cb399b4d766731ull, 0xceb4f77ebc84c184ull, 0x346d00e75e9ad155ull, 0xf5d66ab7f913148full,
    0x5a78894f9731ba87ull, 0x6da8e69cb10d60bcull, 0x5a74de1706425159ull, 0x236b20fa2a3848d8ull,
    0x88d872a037701bdcull, 0xb88f54b09c120dd3ull, 0x336c5583dd029d45ull, 0x224bf133a4e65f0cull,
    0xf49c44a5adb28ad0ull, 0xf2867efeb4fe4d0aull, 0x614770d33caff881ull, 0x49abce43db402eb8ull,
    0xa78f69453404ef21ull, 0x5cebd9378df6a8f7ull, 0xaf0f322f22a819f0ull, 0xf4d3b81eb45f58daull,
    0x4ebf902f47477518ull, 0x717e2b2a59362293ull, 0x34921aa2d4c1361aull, 0xe27a838d3932f437ull,
    0xd7c924029d2c3d3full, 0xf4fef96fd7081574ull, 0x39c32c0e9b273930ull, 0x04897ffad68e4db9ull,
    0x2b0a7aad630d6364ull, 0x0cdf466392c78361ull, 0xc2b9adb51378522eull, 0x47072053456e8991ull,
    0x29647c6ae1e0afe3ull, 0xee886757896ca4a1ull, 0x63459b04a9821044ull, 0xfd7d29d9cf83ad34ull,
};

namespace {

// The deflate full flush's empty stored block ends with LEN 0000 and NLEN FFFF.
constexpr std::uint32_t kFlushMarker = 0x0000FFFFu;
// Bits of the hash that feed a cut: the gear hash shifts left, so bit 63 depends on the last 64
// bytes and bit k on the last k+1; only the top bits see the whole window.
constexpr unsigned kGearWindow = 64;

// Floor of the base-2 logarithm: 1 gives 0 and 1000 gives 9; 0 also gives 0.
unsigned Log2(std::uint32_t value)
{
    unsigned bits = 0;
    while (value > 1) {
        value >>= 1;
        ++bits;
    }
    return bits;
}

// A mask of the top count bits: 3 gives 0xE000000000000000. Zero is handled apart because shifting
// a 64-bit value by 64 is undefined, and counts above 64 are clamped.
std::uint64_t TopBits(unsigned count)
{
    return count == 0 ? 0 : ~std::uint64_t{0} << (64 - std::min(count, 64u));
}

} // namespace

// Sizes are clamped so that 1 <= min <= avg <= max. The initializers read m_min and m_avg, so
// those members must be declared before m_avg, m_max and m_hashStart. Hashing starts 64 bytes
// before the minimum: with a minimum of 2048, at byte 1984.
ContentChunker::ContentChunker(const ChunkingParameters& parameters)
    : m_min(std::max<std::uint32_t>(parameters.minBytes, 1)), m_avg(std::max(parameters.avgBytes, m_min)),
      m_max(std::max(parameters.maxBytes, m_avg)), m_hashStart(m_min > kGearWindow ? m_min - kGearWindow : 0)
{
    // A cut needs every masked top bit to be zero. With an average of 8192, bits is 13, so 15 bits
    // must be zero before the average and 11 after it. This makes cuts rarer below the average and
    // likelier above it. The large mask keeps at least one bit, so no mask is ever zero.
    const unsigned bits = Log2(m_avg);
    m_maskSmall = TopBits(bits + 2);
    m_maskLarge = TopBits(bits > 2 ? bits - 2 : 1);
    restart();
}

void ContentChunker::restart()
{
    m_length = 0;
    m_hash = 0;
    // Any start value that four fed bytes shift out entirely and that cannot be the marker.
    m_last4 = 0xFFFFFFFFu;
}

void ContentChunker::feed(const void* data, std::size_t size, std::vector<std::uint32_t>& lengths)
{
    const unsigned char* next = static_cast<const unsigned char*>(data);
    const unsigned char* const end = next + size;
    // The state is carried in locals and stored back after the loop. Because it persists, a stream
    // split across calls is cut at the same places as one fed in a single call.
    std::uint64_t hash = m_hash;
    std::uint32_t last4 = m_last4;
    std::uint32_t length = m_length;
    while (next != end) {
        const std::size_t left = static_cast<std::size_t>(end - next);
        // The phase is chosen by length, the number of bytes in the current chunk so far. Each
        // branch advances through at most one phase and loops back to pick the next.
        if (length < m_hashStart) {
            // Bytes that no cut can depend on.
            const std::size_t skip = std::min<std::size_t>(left, m_hashStart - length);
            // Skipped bytes update neither hash nor last4. When a skip happens, the 64 bytes
            // rolled after it refill both before the first test.
            next += skip;
            length += static_cast<std::uint32_t>(skip);
            continue;
        }
        if (length + 1 < m_min) {
            // The window before the minimum: rolled, never cut.
            const std::size_t run = std::min<std::size_t>(left, m_min - 1 - length);
            for (const unsigned char* stop = next + run; next != stop; ++next) {
                hash = (hash << 1) + kGearTable[*next];
                last4 = (last4 << 8) | *next;
            }
            length += static_cast<std::uint32_t>(run);
            continue;
        }
        bool cut = false;
        // Tests cover the bytes that bring length from m_min up to m_max - 1. The first tested
        // byte would complete a chunk of exactly the minimum.
        if (length + 1 < m_max) {
            // Up to the average the harder mask, then the easier one, never reaching the maximum.
            const bool small = length + 1 < m_avg;
            const std::uint64_t mask = small ? m_maskSmall : m_maskLarge;
            // The limit stops the small run at avg - 1, so the loop switches to the easier mask
            // from the byte that reaches the average onward.
            const std::uint32_t limit = small ? m_avg - 1 : m_max - 1;
            const std::size_t run = std::min<std::size_t>(left, limit - length);
            const unsigned char* const stop = next + run;
            while (next != stop) {
                const unsigned char byte = *next++;
                hash = (hash << 1) + kGearTable[byte];
                last4 = (last4 << 8) | byte;
                if ((hash & mask) == 0 || last4 == kFlushMarker) {
                    cut = true;
                    break;
                }
            }
            // Counts the bytes actually consumed: a run of 100 that cuts at its 30th byte leaves
            // 70 between next and stop, and adds 30.
            length += static_cast<std::uint32_t>(run - static_cast<std::size_t>(stop - next));
        } else {
            // The maximum.
            ++next;
            // At length m_max - 1 one more byte is taken without a test, so no chunk is longer
            // than m_max.
            ++length;
            cut = true;
        }
        if (cut) {
            // Only completed chunks are reported. A chunk still open when the data ends stays in
            // m_length for the next feed or for finish.
            lengths.push_back(length);
            restart();
            // The locals are reloaded from the reset members, so every chunk starts from the same
            // state.
            hash = m_hash;
            last4 = m_last4;
            length = 0;
        }
    }
    m_hash = hash;
    m_last4 = last4;
    m_length = length;
}

std::uint32_t ContentChunker::finish()
{
    // The length of the unfinished chunk is 0 when the data ended on a cut or none came. The reset
    // lets the chunker start a new stream.
    const std::uint32_t last = m_length;
    restart();
    return last;
}

// Chunk hashes in a map are compared with this function's result, so both the maker and the reader
// of a map must use the same XXH3 64-bit hash with its default seed.
std::uint64_t ChunkHash(const void* data, std::size_t size)
{
    return XXH3_64bits(data, size);
}
