// Each library of the Windows prefix, linked statically and used once, on the paths the launcher
// relies on.
#include <boost/asio.hpp>
#include <boost/chrono.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread.hpp>
#include <boost/thread/tss.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so size bytes give 2 × size
// characters; for example the byte 0xa9 becomes "a9".
std::string hex(const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Reads the text two characters at a time, so a trailing odd character is dropped; std::stoi
// throws when a pair has no leading hex digit.
std::vector<unsigned char> unhex(const std::string& text)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// EVP_MAX_MD_SIZE fits any digest, and EVP_Digest sets size to the real length: 20 bytes for SHA-1
// and 32 for SHA-256, which is 40 or 64 hex characters. A failed call is recorded as a test
// failure and the test goes on.
std::string digest(const EVP_MD* md, const std::string& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &size, md, nullptr), 1);
    return hex(out, size);
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// No digest is named, and the whole message goes through one EVP_DigestSign call, because Ed25519
// keys sign in a single pass. The 64-byte buffer is the size of an Ed25519 signature, and size is
// updated to the bytes written.
std::string sign(EVP_PKEY* key, const std::string& message)
{
    MdContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t size = sizeof signature;
    EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(context.get(), signature, &size,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    return std::string(reinterpret_cast<const char*>(signature), size);
}

// Returns EVP_DigestVerify's own result, so the caller can tell 1 (signature matches) from 0
// (mismatch).
int verify(EVP_PKEY* key, const std::string& signature, const std::string& message)
{
    MdContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key), 1);
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size());
}

} // namespace

TEST(OpenSsl, DigestsMatchTheirPublishedValues)
{
    struct Case {
        const EVP_MD* md;
        std::string data;
        std::string expected;
    };
    const Case cases[] = {
        {EVP_sha1(), "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {EVP_sha1(), std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {EVP_sha256(), "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {EVP_sha256(), std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // The failure message gives the algorithm name and the input length, not the million-byte
        // input itself.
        EXPECT_EQ(digest(c.md, c.data), c.expected) << EVP_MD_get0_name(c.md) << " of " << c.data.size();
    }
}

// RFC 8032, section 7.1, test 1; then a fresh key through PEM, and a forged message refused.
TEST(OpenSsl, Ed25519SignsVerifiesAndRefusesForgery)
{
    const auto secret = unhex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()),
            EVP_PKEY_free);
    ASSERT_TRUE(key);
    unsigned char publicKey[32];
    size_t publicSize = sizeof publicKey;
    // publicSize goes in as the buffer's capacity and comes back as the length written; the key is
    // derived from the raw secret alone.
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), publicKey, &publicSize), 1);
    EXPECT_EQ(hex(publicKey, publicSize), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Signs the empty message.
    const std::string signature = sign(key.get(), "");
    EXPECT_EQ(hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size()),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
              "1cf9b46bd25bf5f0595bbe24655141438e7a100b");

    Key generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    ASSERT_TRUE(generated);
    // A memory BIO is written and then read back in place, so the PEM round trip needs no file.
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher and no passphrase are given, so the key is written unencrypted and reads back
    // without a callback.
    ASSERT_EQ(PEM_write_bio_PrivateKey(pem.get(), generated.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    Key reread(PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    ASSERT_TRUE(reread);
    EXPECT_EQ(EVP_PKEY_eq(reread.get(), generated.get()), 1);
    const std::string release = sign(reread.get(), "release 42");
    EXPECT_EQ(verify(generated.get(), release, "release 42"), 1);
    // A changed message must give 0, a plain mismatch, not a negative error code.
    EXPECT_EQ(verify(generated.get(), release, "release 43"), 0);
}

// Boost.Filesystem keeps Windows' UTF-16 names whole. Its fstream would narrow them through the
// ANSI code page on MinGW, so a file is written with libstdc++'s wide-path stream.
TEST(BoostFilesystem, WideChineseNames)
{
    namespace fs = boost::filesystem;
    // Each % in the pattern becomes a random hex digit, so runs side by side get separate roots
    // and remove_all below touches only this run's tree.
    const fs::path root = fs::temp_directory_path() / fs::unique_path(L"deps-check-%%%%-%%%%");
    const fs::path dir = root / L"\u6e38\u620f\u66f4\u65b0"; // 游戏更新
    const fs::path file = dir / L"\u8865\u4e01.dat";         // 补丁.dat
    fs::create_directories(dir);
    {
        // The inner scope closes the stream, which flushes the ten bytes before the size is
        // checked.
        std::ofstream out(std::filesystem::path(file.wstring()), std::ios::binary);
        out << "0123456789";
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 10u);
    std::vector<std::wstring> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().wstring());
    }
    EXPECT_THAT(names, ::testing::ElementsAre(L"\u8865\u4e01.dat"));
    fs::rename(file, dir / L"\u65b0.dat");
    EXPECT_TRUE(fs::exists(dir / L"\u65b0.dat"));
    // Three objects are removed: the root, the directory and the renamed file.
    EXPECT_EQ(fs::remove_all(root), 3u);
    EXPECT_FALSE(fs::exists(root));
}

namespace {
// Atomic, because the destructors run on the exiting threads while the test thread reads the
// count.
std::atomic<int> g_cleanups{0};
struct Tracked {
    ~Tracked() { ++g_cleanups; }
};
// At each thread's exit the object it holds is destroyed, which raises g_cleanups.
boost::thread_specific_ptr<Tracked> g_perThread;
} // namespace

TEST(BoostThread, InterruptionEndsWaitsAndSleeps)
{
    std::atomic<bool> waiting{false};
    std::atomic<int> interrupted{0};
    boost::mutex mutex;
    boost::condition_variable never;
    // The waiter sets waiting while it holds the mutex, and the wait then releases it. The endless
    // loop means only an interruption can end this thread, since a spurious wakeup just waits
    // again.
    boost::thread waiter([&] {
        try {
            boost::unique_lock<boost::mutex> lock(mutex);
            waiting = true;
            for (;;) {
                never.wait(lock);
            }
        } catch (const boost::thread_interrupted&) {
            ++interrupted;
        }
    });
    boost::thread sleeper([&] {
        try {
            // The sleep is an interruption point, so the test never waits the hour.
            boost::this_thread::sleep_for(boost::chrono::hours(1));
        } catch (const boost::thread_interrupted&) {
            ++interrupted;
        }
    });
    // Spins until the waiter holds the mutex, so the main thread's lock below can only succeed
    // after the wait has begun.
    while (!waiting) {
        boost::this_thread::yield();
    }
    // The waiter holds the mutex until its wait has begun, so the interruption cannot come early.
    {
        boost::unique_lock<boost::mutex> lock(mutex);
    }
    waiter.interrupt();
    sleeper.interrupt();
    waiter.join();
    sleeper.join();
    // Both threads must have caught the interruption: one count from the waiter and one from the
    // sleeper.
    EXPECT_EQ(interrupted, 2);
}

// A thread Boost did not start has its thread_specific_ptr cleaned up by the library's TLS
// callback, which a static link must keep.
TEST(BoostThread, PerThreadCleanupRunsOnEveryThread)
{
    // The counter is global, so the test measures the change during this test only.
    const int before = g_cleanups;
    boost::thread fromBoost([] { g_perThread.reset(new Tracked); });
    fromBoost.join();
    std::thread plain([] { g_perThread.reset(new Tracked); });
    plain.join();
    // Expects one cleanup for the Boost thread and one for the plain one.
    EXPECT_EQ(g_cleanups - before, 2);
}

TEST(BoostAsio, LoopbackConnectAndRefusal)
{
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which local_endpoint then reports.
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    ip::tcp::socket server(io);
    ip::tcp::socket client(io);
    // would_block marks a handler that never ran, so an untouched code is not mistaken for
    // success.
    boost::system::error_code acceptError = boost::asio::error::would_block;
    boost::system::error_code connectError = boost::asio::error::would_block;
    acceptor.async_accept(server, [&](const boost::system::error_code& ec) { acceptError = ec; });
    client.async_connect(acceptor.local_endpoint(),
                         [&](const boost::system::error_code& ec) { connectError = ec; });
    // run returns once both handlers have run and no work is left.
    io.run();
    ASSERT_FALSE(acceptError);
    ASSERT_FALSE(connectError);
    boost::asio::write(client, boost::asio::buffer("ping", 4));
    char received[4];
    boost::asio::read(server, boost::asio::buffer(received));
    EXPECT_EQ(std::string(received, 4), "ping");

    // The port is read before the close, because a closed acceptor has no endpoint left to report.
    const unsigned short port = acceptor.local_endpoint().port();
    acceptor.close();
    ip::tcp::socket refused(io);
    boost::system::error_code refusal;
    refused.connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port), refusal);
    // The error_code overload reports the refusal instead of throwing.
    EXPECT_EQ(refusal, boost::asio::error::connection_refused) << refusal.message();
}

// A raw deflate stream, as a package entry holds it, inflated by zlib and by ISA-L.
TEST(Inflate, ZlibAndIsalAgree)
{
    std::string data;
    // Builds at least 1 MiB (1 << 20 bytes) of space-separated numbers, enough to span many
    // deflate blocks.
    for (unsigned i = 0; data.size() < (1u << 20); ++i) {
        data += std::to_string(i * 7919u % 100003u) + ' ';
    }
    z_stream deflater{};
    // A windowBits of -15 gives raw deflate with no zlib header or trailer, and the inflaters
    // below must use the same setting.
    ASSERT_EQ(deflateInit2(&deflater, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is the worst-case output size, so one Z_FINISH call can finish the whole
    // stream.
    std::vector<unsigned char> packed(deflateBound(&deflater, data.size()));
    deflater.next_in = reinterpret_cast<Bytef*>(&data[0]);
    deflater.avail_in = static_cast<uInt>(data.size());
    deflater.next_out = packed.data();
    deflater.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&deflater, Z_FINISH), Z_STREAM_END);
    // Trims the buffer to the bytes deflate actually produced.
    packed.resize(deflater.total_out);
    deflateEnd(&deflater);

    std::string viaZlib(data.size(), '\0');
    z_stream inflater{};
    ASSERT_EQ(inflateInit2(&inflater, -15), Z_OK);
    inflater.next_in = packed.data();
    inflater.avail_in = static_cast<uInt>(packed.size());
    inflater.next_out = reinterpret_cast<Bytef*>(&viaZlib[0]);
    inflater.avail_out = static_cast<uInt>(viaZlib.size());
    // The output space is exactly the original size; Z_STREAM_END shows that the stream ended and
    // fit.
    EXPECT_EQ(inflate(&inflater, Z_FINISH), Z_STREAM_END);
    inflateEnd(&inflater);
    // EXPECT_TRUE keeps a failure from printing two megabyte strings.
    EXPECT_TRUE(viaZlib == data);

    std::string viaIsal(data.size(), '\0');
    inflate_state state;
    isal_inflate_init(&state);
    state.next_in = packed.data();
    state.avail_in = static_cast<uint32_t>(packed.size());
    state.next_out = reinterpret_cast<uint8_t*>(&viaIsal[0]);
    state.avail_out = static_cast<uint32_t>(viaIsal.size());
    EXPECT_EQ(isal_inflate(&state), ISAL_DECOMP_OK);
    // ISAL_DECOMP_OK alone does not show that the final block was reached; ISAL_BLOCK_FINISH does.
    EXPECT_EQ(state.block_state, ISAL_BLOCK_FINISH);
    EXPECT_TRUE(viaIsal == data);
}
