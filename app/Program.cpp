#include "app/Program.hpp"

#include "app/CommandLine.hpp"
#include "app/ConsoleFrontEnd.hpp"
#include "app/Texts.hpp"
#include "app/WindowFrontEnd.hpp"
#include "support/Defaults.hpp"
#include "support/SingleInstance.hpp"
#include "update/TransferOptions.hpp"

#include <iostream>
#include <string>
#include <utility>

int RunLauncher(int& argc, char** argv)
{
    if (PrintInformationRequested(argc, argv, std::cout)) {
        return kExitInformationShown;
    }
    // Taken first and held until the process ends; the kernel frees it however it ends.
    static const SingleInstance* const lock = new SingleInstance(SingleInstance::kLauncherLockName);
    // The settings file first, the command line over it.
    TransferOptions transfers;
    (void)ReadTransferSettings(kSettingsFileName, transfers);
    std::string optionError;
    if (!ReadRateLimit(argc, argv, transfers.rateLimit, optionError)) {
        std::cerr << kLauncherInstalledName << ": " << optionError << std::endl;
        return kExitUpdateFailed;
    }
    WorkerSteps steps = WorkerSteps::Real(transfers);
    steps.verify = VerifyRequested(argc, argv);
    if (!WindowFrontEndChosen(argc, argv)) {
        return RunConsoleLauncher(*lock, std::move(steps));
    }
    return RunWindowLauncher(argc, argv, *lock, std::move(steps));
}
