/*
 * Shows a modal error box and returns once the player closes it. On the user-interface thread it
 * is shown directly; any other thread hands it over through m_call and waits. When the hand-over
 * is refused, the message goes to standard error instead.
 */
#include "app/qt/ErrorBoxes.hpp"

#include <QMessageBox>
#include <QThread>

#include <iostream>

namespace {

void ShowBox(const std::string& caption, const std::string& text)
{
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.exec();
}

} // namespace

ErrorBoxes::ErrorBoxes() : m_call(&m_uiContext) {}

ErrorBoxes::~ErrorBoxes()
{
    m_call.close();
}

void ErrorBoxes::show(const std::string& caption, const std::string& text)
{
    if (QThread::currentThread() == m_uiContext.thread()) {
        ShowBox(caption, text);
        return;
    }
    // run returns false after close(), or when close() ends the wait, so the text still reaches
    // someone.
    if (!m_call.run([caption, text] { ShowBox(caption, text); })) {
        std::cerr << caption << ": " << text << std::endl;
    }
}

void ErrorBoxes::close()
{
    m_call.close();
}
