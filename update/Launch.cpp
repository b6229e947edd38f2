#include "update/Launch.hpp"

#include "support/Defaults.hpp"
#include "support/FileManager.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"
#include "update/Steps.hpp"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstring>
#include <exception>

namespace fs = boost::filesystem;

namespace {

const GbkText kStartFailed{"启动程序失败："};
// What is started next, logged before the start: the run's last word on where it went.
const GbkText kStartingUpdater{"启动更新程序:"};
const GbkText kArgument{"参数:"};
const GbkText kDirectory{"目录:"};
const GbkText kReplacingLauncher{"替换登陆器:"};

StartedProcess Failed(int error)
{
    StartedProcess failed;
    failed.error = error;
    return failed;
}

StartedProcess StartUpdater(const fs::path& launcherDir, const UpdateContext& context)
{
    UpdaterPlace place;
    std::vector<std::string> arguments;
    try {
        place = ChooseUpdaterPlace(launcherDir, context);
        // One argument, whole: the updater decides what the text means.
        if (!context.gameClientPath.empty()) {
            arguments.push_back(NarrowToUtf8(context.gameClientPath));
        }
    } catch (const std::exception& e) {
        // Text that is not GBK cannot name a program or be handed on faithfully.
        LogLine(kStartFailed, context.updaterProgram, e.what());
        return Failed(EINVAL);
    }
    LogLine(kStartingUpdater, PrintableNarrow(NarrowFromPath(place.program)),
            kArgument.str() + " " + PrintableNarrow(context.gameClientPath) + " " + kDirectory.str() + " " +
                PrintableNarrow(NarrowFromPath(place.workingDirectory)));
    // Downloads are stored without the right to execute; the updater fetched by this run needs it.
    MakeExecutable(place.program);
    StartedProcess started = StartDetachedProcess(place.program, arguments, place.workingDirectory);
    if (!started) {
        LogLine(kStartFailed, NarrowFromPath(place.program), std::strerror(started.error));
    }
    return started;
}

StartedProcess StartReplacement(const fs::path& launcherDir)
{
    LogLine(kReplacingLauncher,
            std::string(kLauncherExeName) + ".tmp -> " + kLauncherExeName + ", " + kLauncherInstalledName,
            kDirectory.str() + " " + PrintableNarrow(NarrowFromPath(launcherDir)));
    StartedProcess started = StartLauncherReplacement(launcherDir, kLauncherExeName, kLauncherInstalledName);
    if (!started) {
        LogLine(kStartFailed, kLauncherInstalledName, std::strerror(started.error));
    }
    return started;
}

} // namespace

fs::path LauncherDirectory()
{
    return RunningProgramPath().parent_path();
}

UpdaterPlace ChooseUpdaterPlace(const fs::path& launcherDir, const UpdateContext& context)
{
    const fs::path program = PathFromNarrow(context.updaterProgram);
    const fs::path saveDir = launcherDir / context.fileGroup->saveDir;
    const fs::path inSaveDir = saveDir / program;
    if (FileManager::GetInstance().IsFile(inSaveDir)) {
        return UpdaterPlace{inSaveDir, saveDir};
    }
    return UpdaterPlace{launcherDir / program, launcherDir};
}

StartedProcess StartNextProgram(const fs::path& launcherDir, const UpdateContext& context)
{
    return context.launcherReplaced ? StartReplacement(launcherDir) : StartUpdater(launcherDir, context);
}

bool LaunchNextProgram(const UpdateContext& context)
{
    // The directory the new launcher was fetched into: the replacement must find it there.
    boost::system::error_code ec;
    const fs::path launcherDir = context.launcherDir.empty() ? fs::current_path(ec) : context.launcherDir;
    return static_cast<bool>(StartNextProgram(launcherDir, context));
}
