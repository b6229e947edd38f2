#pragma once
// The hand-over at the end of a successful run: start the updater program, or the detached
// shell that puts a newly fetched launcher in place and restarts it.
//
// LaunchNextProgram (Steps.hpp) is StartNextProgram for the directory of the running program.
// Tests give the launcher directory themselves and may wait for the returned process.

#include "support/Process.hpp"
#include "update/UpdateContext.hpp"

#include <boost/filesystem/path.hpp>

// The directory of the running executable (RunningProgramPath); empty when it cannot be read.
boost::filesystem::path LauncherDirectory();

// Where the updater is started and from which directory: Q = launcherDir/saveDir/program when
// that is a file (working directory launcherDir/saveDir), otherwise P = launcherDir/program
// (working directory launcherDir). P is not tested for existence.
struct UpdaterPlace {
    boost::filesystem::path program;
    boost::filesystem::path workingDirectory;
};
UpdaterPlace ChooseUpdaterPlace(const boost::filesystem::path& launcherDir, const UpdateContext& context);

// When launcherReplaced: the detached replacement command (StartLauncherReplacement) for the
// name the version server gives the launcher ("Launcher.exe", which arrived as "Launcher.exe.tmp")
// and the installed name ("Verudizi.exe"). Otherwise the updater
// program at its chosen place, with the owner's execute bit added, given the game client path as
// its one argument (no argument when the path is empty). Failures are logged with their reason.
StartedProcess StartNextProgram(const boost::filesystem::path& launcherDir, const UpdateContext& context);
