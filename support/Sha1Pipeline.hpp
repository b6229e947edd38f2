#pragma once
// Sha1Pipeline: the SHA-1 (or SHA-256, or both, when asked) of a byte stream, computed on a thread
// of its own while the producer goes on, so that a download is hashed as it arrives and never
// read back to be verified.
//
// Pieces are hashed in the order given. A piece handed over whole (add(Piece)) is hashed from the
// producer's own buffer, which comes back for reuse through emptyPiece(); add(data, size) copies.
// The thread is woken only once a few pieces wait, and takes them all at once: a piece costs no
// wake-up of its own. At most kMaxWaiting pieces wait at any time, so a producer faster than the
// hash waits in add() instead of filling memory. The thread (a SpareThread, kept for the run)
// starts when pieces first wait in that number and ends its work in finish() or the destructor;
// a stream too short to wake it is hashed by finish() on the producer's thread, which costs less
// than handing it to another. One producer thread.

#include "support/FileDigest.hpp"
#include "support/SpareThread.hpp"

#include <boost/filesystem/path.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Sha1Pipeline {
public:
    // A buffer the producer fills and hands over whole: its first size bytes count.
    struct Piece {
        Piece() = default;
        explicit Piece(std::size_t capacity_) : bytes(new unsigned char[capacity_]), capacity(capacity_) {}
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t capacity = 0;
        std::size_t size = 0;
    };

    // Pieces waiting at most; with 256 KiB reads that is 2 MiB per stream.
    static constexpr std::size_t kMaxWaiting = 8;
    // Hashed pieces kept for reuse at most: as many as can be out at once (waiting, being hashed
    // and being filled), so that a long stream allocates none after its start.
    static constexpr std::size_t kMaxSpare = 2 * kMaxWaiting + 1;
    // An idle thread is woken once this many bytes or half of kMaxWaiting pieces wait.
    static constexpr std::size_t kWakeBytes = 1048576;

    explicit Sha1Pipeline(DigestKind kind = DigestKind::Sha1);
    // One digest of each kind over the same bytes, all on the one thread.
    explicit Sha1Pipeline(const std::vector<DigestKind>& kinds);
    ~Sha1Pipeline();
    Sha1Pipeline(const Sha1Pipeline&) = delete;
    Sha1Pipeline& operator=(const Sha1Pipeline&) = delete;

    // Hashes the first bytes of a file (a download continued from what an earlier attempt left)
    // before anything added later. Waits until they are read: the caller may append to the file
    // afterwards. Returns the number of bytes read.
    std::uint64_t addFilePrefix(const boost::filesystem::path& path, std::uint64_t bytes);
    void add(const void* data, std::size_t size);
    // A piece of at least capacity bytes to fill and give to add(Piece): one already hashed when
    // there is one, so that a stream keeps reusing the same few buffers.
    Piece emptyPiece(std::size_t capacity);
    void add(Piece piece);
    // Waits for every piece and returns the digest of the first kind as lowercase hexadecimal
    // digits. Once (or finishAll once).
    std::string finish();
    // The same for every kind, in the constructor's order.
    std::vector<std::string> finishAll();

private:
    void hashPieces();
    void startIfNeeded();
    // Hashes what waits on the calling thread; only while no thread was started.
    void hashWaitingHere();
    // Whether the thread has reason to run: enough waits, or what waits must be hashed now, or
    // the stream ends.
    bool ready() const;

    std::vector<std::unique_ptr<Sha1Digest>> m_digests;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Piece> m_waiting;
    std::size_t m_waitingBytes = 0;
    std::vector<Piece> m_spare; // hashed pieces kept for reuse
    bool m_idle = false;        // the thread waits for ready()
    bool m_hashing = false;     // the thread holds pieces
    bool m_producerWaits = false;
    bool m_flush = false; // the producer waits for everything to be hashed
    bool m_closing = false;
    bool m_abandoned = false; // destroyed before finish: what waits is not hashed
    SpareThread m_thread;
};
