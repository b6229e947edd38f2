#include "app/Program.hpp"

#include "app/CommandLine.hpp"
#include "app/ConsoleFrontEnd.hpp"
#include "app/FrontEndChoice.hpp"
#include "app/LauncherApp.hpp"
#include "app/Texts.hpp"
#include "support/SingleInstance.hpp"

#include <iostream>
#include <utility>

int RunLauncher(int& argc, char** argv)
{
    if (PrintInformationRequested(argc, argv, std::cout)) {
        return kExitInformationShown;
    }
    // Taken first and held until the process ends; the kernel frees it however it ends.
    static const SingleInstance* const lock = new SingleInstance(SingleInstance::kLauncherLockName);
    WorkerSteps steps = WorkerSteps::Real();
    steps.verify = VerifyRequested(argc, argv);
    if (ChooseFrontEnd() == FrontEnd::Console) {
        return RunConsoleLauncher(*lock, std::move(steps));
    }
    CLauncherApp application(argc, argv);
    return application.InitInstance(*lock, std::move(steps));
}
