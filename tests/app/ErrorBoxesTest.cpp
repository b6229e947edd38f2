// The windowed launcher's error boxes: a box the worker asks for is a modal Qt box on the
// window's thread, and the worker waits until the player closes it.

#include "app/qt/ErrorBoxes.hpp"
#include "tests/app/AppTestSupport.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

// What the box showed, captured just before the "player" closes it.
struct SeenBox {
    bool seen = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    bool onWindowThread = false;
    bool askerReturnedWhileOpen = false;
};

// Closes the first modal box that shows up, after a moment in which the asker must keep waiting.
class Player : public QObject {
public:
    Player(SeenBox& seen, const std::atomic<bool>& askerReturned)
        : m_seen(seen), m_askerReturned(askerReturned)
    {
        m_poll.setInterval(50);
        QObject::connect(&m_poll, &QTimer::timeout, this, [this] { look(); });
        m_poll.start();
    }

private:
    void look()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        if (++m_looks < 5) {
            return; // keep it open a little while
        }
        m_poll.stop();
        m_seen.seen = true;
        m_seen.icon = box->icon();
        m_seen.title = box->windowTitle();
        m_seen.text = box->text();
        m_seen.onWindowThread = box->thread() == QCoreApplication::instance()->thread();
        m_seen.askerReturnedWhileOpen = m_askerReturned.load();
        box->accept();
    }

    SeenBox& m_seen;
    const std::atomic<bool>& m_askerReturned;
    QTimer m_poll;
    int m_looks = 0;
};

TEST(ErrorBoxesTest, WorkerWaitsForTheBoxOnTheWindowThread)
{
    ErrorBoxes boxes;
    SeenBox seen;
    std::atomic<bool> returned{false};
    Player player(seen, returned);
    std::thread worker([&] {
        boxes.show("错误", "路径不能以..开头");
        returned = true;
    });
    EXPECT_TRUE(WaitFor([&] { return returned.load(); }, 10000));
    worker.join();
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(QMessageBox::Critical, seen.icon);
    EXPECT_EQ(QString::fromUtf8("错误"), seen.title);
    EXPECT_EQ(QString::fromUtf8("路径不能以..开头"), seen.text);
    EXPECT_TRUE(seen.onWindowThread);
    EXPECT_FALSE(seen.askerReturnedWhileOpen);
}

TEST(ErrorBoxesTest, BoxOnTheWindowThreadIsShownDirectly)
{
    ErrorBoxes boxes;
    SeenBox seen;
    std::atomic<bool> returned{false};
    Player player(seen, returned);
    boxes.show("严重错误", "启动登陆器失败");
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(QString::fromUtf8("严重错误"), seen.title);
    EXPECT_EQ(QString::fromUtf8("启动登陆器失败"), seen.text);
}

// After the window's loop has ended nobody could close a box: the text goes to standard error
// and the worker goes on.
TEST(ErrorBoxesTest, AfterCloseTheBoxBecomesALine)
{
    ErrorBoxes boxes;
    boxes.close();
    std::ostringstream captured;
    std::streambuf* previous = std::cerr.rdbuf(captured.rdbuf());
    std::thread worker([&] { boxes.show("错误", "路径不能以..开头"); });
    worker.join();
    std::cerr.rdbuf(previous);
    EXPECT_EQ("错误: 路径不能以..开头\n", captured.str());
}

} // namespace
