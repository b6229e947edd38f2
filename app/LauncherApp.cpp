#include "app/LauncherApp.hpp"

#include "app/StartUp.hpp"
#include "app/Texts.hpp"
#include "support/Alert.hpp"

#include <QMessageBox>
#include <QThread>

#include <iostream>

namespace {

void ShowBox(const std::string& caption, const std::string& text)
{
    // No owner window, as the boxes of start-up come before there is one.
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.exec();
}

} // namespace

CLauncherApp::CLauncherApp(int& argc, char** argv) : m_application(argc, argv), m_boxCall(&m_uiContext)
{
    SetAlertHandler([this](const std::string& caption, const std::string& text) { showErrorBox(caption, text); });
}

CLauncherApp::~CLauncherApp()
{
    SetAlertHandler(nullptr);
    m_boxCall.close();
}

void CLauncherApp::showErrorBox(const std::string& caption, const std::string& text)
{
    if (QThread::currentThread() == m_uiContext.thread()) {
        ShowBox(caption, text);
        return;
    }
    if (!m_boxCall.run([caption, text] { ShowBox(caption, text); })) {
        std::cerr << caption << ": " << text << std::endl;
    }
}

int CLauncherApp::InitInstance(const SingleInstance& lock)
{
    if (CheckStartUp(lock) != StartUpResult::Ready) {
        return kExitRefused;
    }
    CLauncherDlg dialog;
    dialog.exec();
    // The window was closed by the player; no box can be shown any more.
    m_boxCall.close();
    return kExitHandedOver;
}
