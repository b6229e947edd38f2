#include "app/qt/LauncherApp.hpp"

#include "app/EndProcess.hpp"
#include "app/StartUp.hpp"
#include "app/Texts.hpp"
#include "app/WindowFrontEnd.hpp"
#include "app/qt/FrontEndChoice.hpp"
#include "support/Alert.hpp"

#include <functional>
#include <utility>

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

int CLauncherApp::InitInstance(const SingleInstance& lock, WorkerSteps steps)
{
    if (CheckStartUp(lock) != StartUpResult::Ready) {
        return kExitRefused;
    }
    RunLauncherWindow(*m_boxes, std::move(steps), CLauncherDlg::HandOver());
    return kExitHandedOver; // not reached: the window has ended the process
}

void RunLauncherWindow(ErrorBoxes& boxes, WorkerSteps steps, CLauncherDlg::HandOver handOver)
{
    const std::function<void(int)> exit = handOver.exit ? handOver.exit : EndProcess;
    // Deliberately never deleted: the worker thread outlives the modal loop.
    CLauncherDlg* const dialog = new CLauncherDlg(std::move(steps), std::move(handOver));
    dialog->exec();
    // The window was closed by the player; no box can be shown any more.
    boxes.close();
    exit(kExitHandedOver);
}

bool WindowFrontEndChosen(int /*argc*/, char** /*argv*/)
{
    return ChooseFrontEnd() == FrontEnd::Window;
}

int RunWindowLauncher(int& argc, char** argv, const SingleInstance& lock, WorkerSteps steps)
{
    CLauncherApp application(argc, argv);
    return application.InitInstance(lock, std::move(steps));
}
