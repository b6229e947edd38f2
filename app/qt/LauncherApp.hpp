#pragma once
// CLauncherApp: the windowed launcher. Owns the QApplication; InitInstance is the whole start-up
// (one launcher per machine, write access to the current directory, then the progress window
// run modally). Every error box of the program becomes a modal Qt box (ErrorBoxes).

#include "app/qt/ErrorBoxes.hpp"
#include "app/qt/LauncherDlg.hpp"

#include <QApplication>

#include <memory>

class SingleInstance;

class CLauncherApp {
public:
    // Creates the QApplication: a display must be known to be there (ChooseFrontEnd).
    CLauncherApp(int& argc, char** argv);
    ~CLauncherApp();
    CLauncherApp(const CLauncherApp&) = delete;
    CLauncherApp& operator=(const CLauncherApp&) = delete;

    // Refuses with its box (and returns 3) when another process holds lock or the current
    // directory is not writable. Otherwise it never comes back: the window ends the process with
    // 0, after the hand-over or when the player closes it (RunLauncherWindow).
    int InitInstance(const SingleInstance& lock, WorkerSteps steps = WorkerSteps::Real());

private:
    QApplication m_application;
    std::unique_ptr<ErrorBoxes> m_boxes;
};

// The window's part of the start-up: shows the progress window modally and, once the player has
// closed it, closes boxes and ends the process with 0 through handOver.exit (EndProcess when
// empty). The window is made for the life of the process and never destroyed, because its
// controller, worker and records are what the worker thread uses, and that thread is never
// stopped: it may still be inside a download when the window closes. Returns only when the exit
// hook does (tests).
void RunLauncherWindow(ErrorBoxes& boxes, WorkerSteps steps, CLauncherDlg::HandOver handOver);
