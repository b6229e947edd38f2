#include "app/qt/UiThreadCall.hpp"

#include <QMetaObject>
#include <QThread>

UiThreadCall::UiThreadCall(QObject* context) : m_context(context), m_shared(std::make_shared<Shared>()) {}

UiThreadCall::~UiThreadCall()
{
    close();
}

bool UiThreadCall::run(std::function<void()> work)
{
    if (QThread::currentThread() == m_context->thread()) {
        return false;
    }
    const std::shared_ptr<Shared> shared = m_shared;
    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (!shared->open) {
            return false;
        }
        // Posted under the lock so that close() cannot slip in between the check and the post.
        // This is Qt::BlockingQueuedConnection with a wait that close() can end: Qt's own
        // blocking call would wait forever once the loop that should run it is gone.
        QMetaObject::invokeMethod(
            m_context,
            [shared, done, work = std::move(work)] {
                work();
                std::lock_guard<std::mutex> lock(shared->mutex);
                *done = true;
                shared->changed.notify_all();
            },
            Qt::QueuedConnection);
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->changed.wait(lock, [&] { return *done || !shared->open; });
    return *done;
}

void UiThreadCall::close()
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->open = false;
    m_shared->changed.notify_all();
}

bool UiThreadCall::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->open;
}
