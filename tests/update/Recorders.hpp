#pragma once
// Small stand-ins for the two ends the worker talks to: an event sink and a window. Both record
// what reached them, from whatever thread, and let the test wait for the end of a run.

#include "net/FileDownloader.hpp"
#include "update/ProgressWindow.hpp"

#include <boost/variant/get.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <vector>

// One event as the sink saw it, comparable in assertions.
struct SeenEvent {
    std::int32_t kind;
    EventValue first;
    EventValue second;

    bool operator==(const SeenEvent& other) const
    {
        return kind == other.kind && first == other.first && second == other.second;
    }
};

inline std::ostream& operator<<(std::ostream& out, const SeenEvent& event)
{
    return out << "{" << event.kind << ", " << event.first << ", " << event.second << "}";
}

inline SeenEvent Started(std::uint64_t done, std::uint64_t total)
{
    return {DownloadStarted, done, total};
}
inline SeenEvent Received(std::uint64_t count)
{
    return {BytesReceived, count, std::uint64_t{0}};
}
inline SeenEvent FinishedWith(std::int32_t result)
{
    return {Finished, result, std::uint64_t{0}};
}

class RecordingSink : public vodrin::EventSet {
public:
    // Runs on the worker thread while the Finished event is being delivered.
    std::function<void()> onFinished;

    void onEvent(WorkerEvent& event) override
    {
        if (event.kind == Finished && onFinished) {
            onFinished();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({event.kind, event.first, event.second});
    }

    std::vector<SeenEvent> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<SeenEvent> m_events;
};

struct SeenMessage {
    std::uint32_t message;
    std::uint64_t wParam;
    std::int64_t lParam;

    bool operator==(const SeenMessage& other) const
    {
        return message == other.message && wParam == other.wParam && lParam == other.lParam;
    }
};

inline std::ostream& operator<<(std::ostream& out, const SeenMessage& message)
{
    return out << "{0x" << std::hex << message.message << std::dec << ", " << message.wParam << ", "
               << message.lParam << "}";
}

class RecordingWindow : public ProgressWindow {
public:
    void sendMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back({message, wParam, lParam});
        m_changed.notify_all();
    }

    std::vector<SeenMessage> messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

    bool finished() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return finishedLocked();
    }

    // False when WM_UPDATE_FINISHED has not arrived within the limit.
    bool waitFinished(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return finishedLocked(); });
    }

private:
    bool finishedLocked() const
    {
        for (const SeenMessage& seen : m_messages) {
            if (seen.message == WM_UPDATE_FINISHED) {
                return true;
            }
        }
        return false;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SeenMessage> m_messages;
};
