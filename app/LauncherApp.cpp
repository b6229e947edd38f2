#include "app/LauncherApp.hpp"

#include "app/LauncherDlg.hpp"
#include "app/StartUp.hpp"
#include "app/Texts.hpp"
#include "support/Alert.hpp"

CLauncherApp::CLauncherApp(int& argc, char** argv)
    : m_application(argc, argv), m_boxes(std::make_unique<ErrorBoxes>())
{
    SetAlertHandler(
        [this](const std::string& caption, const std::string& text) { m_boxes->show(caption, text); });
}

CLauncherApp::~CLauncherApp()
{
    SetAlertHandler(nullptr);
}

int CLauncherApp::InitInstance(const SingleInstance& lock)
{
    if (CheckStartUp(lock) != StartUpResult::Ready) {
        return kExitRefused;
    }
    CLauncherDlg dialog;
    dialog.exec();
    // The window was closed by the player; no box can be shown any more.
    m_boxes->close();
    return kExitHandedOver;
}
