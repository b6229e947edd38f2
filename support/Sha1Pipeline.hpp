#pragma once
// Sha1Pipeline: the SHA-1 (or SHA-256, when asked) of a byte stream, computed on a thread of its own while the producer
// goes on, so that a download is hashed as it arrives and never read back to be verified.
//
// Pieces are copied in and hashed in the order given; at most a few pieces wait at any time, so
// a producer faster than the hash waits in add() instead of filling memory. The thread starts
// with the first piece and ends in finish() or the destructor. One producer thread.

#include <boost/filesystem/path.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/FileDigest.hpp"

class Sha1Pipeline {
public:
    // Pieces waiting at most; with 256 KiB reads that is 2 MiB per stream.
    static constexpr std::size_t kMaxWaiting = 8;

    explicit Sha1Pipeline(DigestKind kind = DigestKind::Sha1);
    ~Sha1Pipeline();
    Sha1Pipeline(const Sha1Pipeline&) = delete;
    Sha1Pipeline& operator=(const Sha1Pipeline&) = delete;

    // Hashes the first bytes of a file (a download continued from what an earlier attempt left)
    // before anything added later. Waits until they are read: the caller may append to the file
    // afterwards. Returns the number of bytes read.
    std::uint64_t addFilePrefix(const boost::filesystem::path& path, std::uint64_t bytes);
    void add(const void* data, std::size_t size);
    // Waits for every piece and returns the digest as lowercase hexadecimal digits. Once.
    std::string finish();

private:
    void hashPieces();
    void startIfNeeded();

    std::unique_ptr<Sha1Digest> m_digest;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<unsigned char>> m_waiting;
    std::vector<std::vector<unsigned char>> m_spare; // hashed pieces kept for reuse
    bool m_hashing = false;                          // the thread holds a piece
    bool m_closing = false;
    std::thread m_thread;
};
