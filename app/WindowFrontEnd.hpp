#pragma once
// The windowed half of the program, one per platform: app/qt/ on Linux, app/windows/ on
// Windows. The rest of the program (options, the lock, the console front end) is the same on
// both.

#include "update/StarterWorker.hpp"

class SingleInstance;

// Whether this run shows the window rather than the console front end. Asked once the options
// are read, before any window exists.
bool WindowFrontEndChosen(int argc, char** argv);

// The windowed launcher: the start-up checks (with their boxes) under lock, then the progress
// window run modally. Returns the exit code when start-up refuses; otherwise it never returns:
// the window ends the process, after the hand-over or when the player closes it.
int RunWindowLauncher(int& argc, char** argv, const SingleInstance& lock, WorkerSteps steps);
