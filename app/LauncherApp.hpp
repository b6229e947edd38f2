#pragma once
// CLauncherApp: the windowed launcher. Owns the QApplication; InitInstance is the whole start-up
// (one launcher per machine, write access to the current directory, then the progress window
// run modally). Message boxes asked for anywhere in the program become modal Qt boxes with the
// error icon, shown on the user-interface thread while a worker that asked waits for them.

#include "app/LauncherDlg.hpp"
#include "app/UiThreadCall.hpp"

#include <QApplication>
#include <QObject>

#include <string>

class SingleInstance;

class CLauncherApp {
public:
    // Creates the QApplication: a display must be known to be there (ChooseFrontEnd).
    CLauncherApp(int& argc, char** argv);
    ~CLauncherApp();
    CLauncherApp(const CLauncherApp&) = delete;
    CLauncherApp& operator=(const CLauncherApp&) = delete;

    // Refuses with its box (and returns 3) when another process holds lock or the current
    // directory is not writable; otherwise runs the window until it is closed and returns 0.
    // A successful run never comes back: the window ends the process after the hand-over.
    int InitInstance(const SingleInstance& lock);

    // A modal error box; from another thread, shown on the user-interface thread while the
    // caller waits. On standard error once the window's loop has ended.
    void showErrorBox(const std::string& caption, const std::string& text);

private:
    QApplication m_application;
    QObject m_uiContext; // lives on the user-interface thread and runs the boxes of other threads
    UiThreadCall m_boxCall;
};
