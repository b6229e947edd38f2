#include "support/Sha1Pipeline.hpp"

#include "support/FileDigest.hpp"

#include <cstring>

Sha1Pipeline::Sha1Pipeline(DigestKind kind) : m_digest(std::make_unique<Sha1Digest>(kind)) {}

Sha1Pipeline::~Sha1Pipeline()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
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
        m_thread = std::thread([this] { hashPieces(); });
    }
}

std::uint64_t Sha1Pipeline::addFilePrefix(const boost::filesystem::path& path, std::uint64_t bytes)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Nothing else is queued or being hashed once this wait is over, and the thread takes the
    // digest only under the lock: reading here keeps the order.
    m_changed.wait(lock, [this] { return m_waiting.empty() && !m_hashing; });
    return m_digest->updateFromFile(path, bytes);
}

void Sha1Pipeline::add(const void* data, std::size_t size)
{
    if (size == 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    startIfNeeded();
    m_changed.wait(lock, [this] { return m_waiting.size() < kMaxWaiting; });
    std::vector<unsigned char> piece;
    if (!m_spare.empty()) {
        piece = std::move(m_spare.back());
        m_spare.pop_back();
    }
    piece.resize(size);
    std::memcpy(piece.data(), data, size);
    m_waiting.push_back(std::move(piece));
    m_changed.notify_all();
}

void Sha1Pipeline::hashPieces()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_closing || !m_waiting.empty(); });
        if (m_waiting.empty()) {
            return;
        }
        std::vector<unsigned char> piece = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_hashing = true;
        lock.unlock();
        m_digest->update(piece.data(), piece.size());
        lock.lock();
        m_hashing = false;
        if (m_spare.size() < kMaxWaiting) {
            m_spare.push_back(std::move(piece));
        }
        m_changed.notify_all();
    }
}

std::string Sha1Pipeline::finish()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return m_digest->finish();
}
