#pragma once
// Runs work on the user-interface thread for another thread and waits until it is done: the
// hand-over that window messages from the worker and message boxes asked for by the worker use.
//
// A call never deadlocks. It is refused (returns false without running) when made on the
// user-interface thread itself, whose event loop would have to run the work while it waits, and
// once close() has been called because the event loop is ending; a call that is still waiting
// when close() comes returns false as well.

#include <QObject>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class UiThreadCall {
public:
    // context lives on the user-interface thread; work runs in its event loop and is dropped
    // with it.
    explicit UiThreadCall(QObject* context);
    ~UiThreadCall();
    UiThreadCall(const UiThreadCall&) = delete;
    UiThreadCall& operator=(const UiThreadCall&) = delete;

    // Runs work on the context's thread; true once it has run to its end.
    bool run(std::function<void()> work);
    // No further calls: the event loop that runs them is ending.
    void close();
    bool isOpen() const;

private:
    // Shared with the posted work, which may run after this object is gone.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = true; // the event loop is alive
    };

    QObject* m_context; // not owned
    std::shared_ptr<Shared> m_shared;
};
