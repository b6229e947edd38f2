#include "support/FileDigest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr size_t kDigestBlock = 20971520; // 20 MiB: a file up to this size costs one read

// Fills buffer as far as the file allows. Returns the bytes delivered; sets failed when the
// read stopped on an error rather than at the end of the file.
size_t ReadBlock(int fd, unsigned char* buffer, size_t size, bool& failed)
{
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = ::read(fd, buffer + filled, size - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<size_t>(got);
    }
    return filled;
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::string ComputeFileSha1(const boost::filesystem::path& path)
{
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) {
        throw std::bad_alloc();
    }

    {
        // Plain allocation without zero-filling: the pages are touched by the first read.
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[kDigestBlock]);
        FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() >= 0) {
            (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            bool failed = false;
            for (;;) {
                const size_t got = ReadBlock(file.get(), buffer.get(), kDigestBlock, failed);
                if (got > 0) {
                    EVP_DigestUpdate(context.get(), buffer.get(), got);
                }
                // A short block is the end of the file or a read error: either way the bytes
                // that arrived are in the digest and nothing more can follow.
                if (got < kDigestBlock || failed) {
                    break;
                }
            }
        }
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);

    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
    }
    return text;
}
