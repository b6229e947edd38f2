/*
 * Feeds one byte stream into every digest, either on the caller's thread or on a SpareThread
 * worker. The producer queues pieces in m_waiting under m_mutex, and hashPieces swaps out the
 * whole queue and hashes it unlocked. Hashed buffers return to m_spare, where emptyPiece reuses
 * them. Producer and worker both wait on the one condition variable m_changed, each under its own
 * flag. finishAll or the destructor sets m_closing and joins the worker.
 */
#include "support/Sha1Pipeline.hpp"

#include <cstring>
#include <utility>

Sha1Pipeline::Sha1Pipeline(DigestKind kind) : Sha1Pipeline(std::vector<DigestKind>{kind}) {}

Sha1Pipeline::Sha1Pipeline(const std::vector<DigestKind>& kinds)
{
    for (const DigestKind kind : kinds) {
        m_digests.push_back(std::make_unique<Sha1Digest>(kind));
    }
}

Sha1Pipeline::~Sha1Pipeline()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_abandoned = true;
        // Pieces still queued are dropped unhashed, and m_abandoned makes a busy worker return
        // after its current batch.
        m_waiting.clear();
    }
    m_changed.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void Sha1Pipeline::startIfNeeded()
{
    if (!m_thread.joinable()) {
        m_thread = SpareThread([this] { hashPieces(); });
    }
}

void Sha1Pipeline::hashWaitingHere()
{
    for (Piece& piece : m_waiting) {
        for (const std::unique_ptr<Sha1Digest>& digest : m_digests) {
            digest->update(piece.bytes.get(), piece.size);
        }
        // Pieces past kMaxSpare stay in m_waiting and are freed when it is cleared below.
        if (m_spare.size() < kMaxSpare) {
            m_spare.push_back(std::move(piece));
        }
    }
    m_waiting.clear();
    m_waitingBytes = 0;
}

bool Sha1Pipeline::ready() const
{
    if (m_closing) {
        return true;
    }
    // With 256 KiB pieces, four waiting pieces reach kMaxWaiting / 2 = 4 and also 4 × 262144 =
    // kWakeBytes.
    return !m_waiting.empty() &&
           (m_flush || m_waitingBytes >= kWakeBytes || m_waiting.size() >= kMaxWaiting / 2);
}

std::uint64_t Sha1Pipeline::addFilePrefix(const boost::filesystem::path& path, std::uint64_t bytes)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // With no worker, the pieces are hashed here so the file's bytes come after them. With a
    // worker, the wait below drains the queue.
    if (!m_thread.joinable()) {
        hashWaitingHere();
    }
    // Nothing else is queued or being hashed once this wait is over, and the thread takes the
    // digests only while it holds pieces: reading here keeps the order.
    m_flush = true;
    // Only an idle worker needs this wake. A busy one checks ready() after its batch, and m_flush
    // makes that true for any leftover.
    if (m_idle && !m_waiting.empty()) {
        m_changed.notify_all();
    }
    m_changed.wait(lock, [this] { return m_waiting.empty() && !m_hashing; });
    m_flush = false;
    std::uint64_t read = 0;
    for (std::size_t i = 0; i < m_digests.size(); ++i) {
        // Each digest reads the file itself. The first digest's count is returned, and 0 when
        // there are no digests.
        const std::uint64_t count = m_digests[i]->updateFromFile(path, bytes);
        if (i == 0) {
            read = count;
        }
    }
    return read;
}

Sha1Pipeline::Piece Sha1Pipeline::emptyPiece(std::size_t capacity)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_spare.empty()) {
            Piece piece = std::move(m_spare.back());
            m_spare.pop_back();
            // A spare smaller than capacity has already been popped and is freed here, so a larger
            // request discards the small buffers.
            if (piece.capacity >= capacity) {
                piece.size = 0;
                return piece;
            }
        }
    }
    return Piece(capacity);
}

void Sha1Pipeline::add(const void* data, std::size_t size)
{
    if (size == 0) {
        return;
    }
    Piece piece = emptyPiece(size);
    std::memcpy(piece.bytes.get(), data, size);
    piece.size = size;
    add(std::move(piece));
}

void Sha1Pipeline::add(Piece piece)
{
    if (piece.size == 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // Back-pressure: the producer blocks until the worker swaps out the queue and notifies.
    if (m_waiting.size() >= kMaxWaiting) {
        m_producerWaits = true;
        m_changed.wait(lock, [this] { return m_waiting.size() < kMaxWaiting; });
        m_producerWaits = false;
    }
    m_waitingBytes += piece.size;
    m_waiting.push_back(std::move(piece));
    if (!ready()) {
        return;
    }
    // The thread starts only once enough waits: a short stream is hashed by finish() alone.
    if (!m_thread.joinable()) {
        startIfNeeded();
    } else if (m_idle) {
        m_changed.notify_all();
    }
}

void Sha1Pipeline::hashPieces()
{
    std::deque<Piece> batch;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_idle = true;
        m_changed.wait(lock, [this] { return ready(); });
        m_idle = false;
        if (m_waiting.empty()) {
            return; // closing with everything hashed
        }
        // The swap takes the whole queue in one step, so add() can go on queueing while this batch
        // is hashed without the lock.
        batch.swap(m_waiting);
        m_waitingBytes = 0;
        m_hashing = true;
        const bool producerWaits = m_producerWaits;
        lock.unlock();
        if (producerWaits) {
            m_changed.notify_all();
        }
        for (Piece& piece : batch) {
            for (const std::unique_ptr<Sha1Digest>& digest : m_digests) {
                digest->update(piece.bytes.get(), piece.size);
            }
        }
        lock.lock();
        m_hashing = false;
        for (Piece& piece : batch) {
            if (m_spare.size() < kMaxSpare) {
                m_spare.push_back(std::move(piece));
            }
        }
        batch.clear();
        if (m_abandoned) {
            return;
        }
        // Wakes addFilePrefix, whose predicate needs m_hashing false, and a producer blocked on a
        // full queue.
        if (m_flush || m_producerWaits) {
            m_changed.notify_all();
        }
    }
}

std::vector<std::string> Sha1Pipeline::finishAll()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        if (!m_thread.joinable()) {
            // No worker was started, so pieces below the wake threshold are hashed here before the
            // digests finish.
            hashWaitingHere();
        }
    }
    m_changed.notify_all();
    // With m_closing set, the worker hashes whatever still waits, then returns when it next finds
    // the queue empty.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    std::vector<std::string> digests;
    for (const std::unique_ptr<Sha1Digest>& digest : m_digests) {
        digests.push_back(digest->finish());
    }
    return digests;
}

std::string Sha1Pipeline::finish()
{
    std::vector<std::string> digests = finishAll();
    // An empty kinds vector yields an empty string.
    return digests.empty() ? std::string() : digests.front();
}
