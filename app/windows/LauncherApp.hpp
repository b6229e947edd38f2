#pragma once
// CLauncherApp on Windows: the windowed launcher's start-up (one launcher per machine, write
// access to the current directory, then the progress window run modally). Every error box of the
// program, the worker's included, is a MessageBoxW (ShowErrorBox).

#include "app/windows/LauncherDlg.hpp"

#include <string>

class SingleInstance;

class CLauncherApp {
public:
    // Installs ShowErrorBox as the alert handler and registers the progress bar's class.
    CLauncherApp();
    ~CLauncherApp();
    CLauncherApp(const CLauncherApp&) = delete;
    CLauncherApp& operator=(const CLauncherApp&) = delete;

    // Refuses with its box (and returns 3) when another process holds lock or the current
    // directory is not writable. Otherwise it never comes back: the window ends the process with
    // 0, after the hand-over or when the player closes it (RunLauncherWindow).
    int InitInstance(const SingleInstance& lock, WorkerSteps steps = WorkerSteps::Real());
};

// The error box: no owner window, the error icon, one OK button; returns when the player has
// closed it. Shown on the calling thread, the worker's included: a message box runs a modal loop
// of its own, so a box the worker asks for needs nothing from the user-interface thread, which
// goes on refreshing the window and can still close it (and with it the process). Texts are UTF-8.
void ShowErrorBox(const std::string& caption, const std::string& text);

// The window's part of the start-up: shows the progress window modally and, once the player has
// closed it, ends the process with 0 through handOver.exit (EndProcess when empty). The window
// object is made for the life of the process and never destroyed, because its controller, worker
// and records are what the worker thread uses, and that thread is never stopped or waited for:
// it may still be inside a download, a box or SendMessageW when the window closes. Returns (that
// window) only when the exit hook does (tests).
CLauncherDlg* RunLauncherWindow(WorkerSteps steps, CLauncherDlg::HandOver handOver);
