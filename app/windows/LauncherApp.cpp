#include "app/windows/LauncherApp.hpp"

#include "app/CommandLine.hpp"
#include "app/EndProcess.hpp"
#include "app/StartUp.hpp"
#include "app/Texts.hpp"
#include "app/WindowFrontEnd.hpp"
#include "app/windows/WideText.hpp"
#include "support/Alert.hpp"

#include <commctrl.h>

#include <functional>
#include <utility>

CLauncherApp::CLauncherApp()
{
    SetAlertHandler(ShowErrorBox);
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_PROGRESS_CLASS;
    (void)InitCommonControlsEx(&controls);
}

CLauncherApp::~CLauncherApp()
{
    SetAlertHandler(nullptr);
}

int CLauncherApp::InitInstance(const SingleInstance& lock, WorkerSteps steps)
{
    if (CheckStartUp(lock) != StartUpResult::Ready) {
        return kExitRefused;
    }
    (void)RunLauncherWindow(std::move(steps), CLauncherDlg::HandOver());
    return kExitHandedOver; // not reached: the window has ended the process
}

void ShowErrorBox(const std::string& caption, const std::string& text)
{
    (void)MessageBoxW(nullptr, WideFromUtf8(text).c_str(), WideFromUtf8(caption).c_str(),
                      MB_OK | MB_ICONERROR);
}

CLauncherDlg* RunLauncherWindow(WorkerSteps steps, CLauncherDlg::HandOver handOver)
{
    const std::function<void(int)> exit = handOver.exit ? handOver.exit : EndProcess;
    // Deliberately never deleted: the worker thread outlives the modal loop.
    CLauncherDlg* const dialog = new CLauncherDlg(std::move(steps), std::move(handOver));
    (void)dialog->DoModal();
    // The player closed the window. The worker is not waited for: the process ends under it.
    exit(kExitHandedOver);
    return dialog;
}

bool WindowFrontEndChosen(int argc, char** argv)
{
    return !ConsoleRequested(argc, argv);
}

int RunWindowLauncher(int& /*argc*/, char** /*argv*/, const SingleInstance& lock, WorkerSteps steps)
{
    CLauncherApp application;
    return application.InitInstance(lock, std::move(steps));
}
