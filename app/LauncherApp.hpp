#pragma once
// CLauncherApp: the windowed launcher. Owns the QApplication; InitInstance is the whole start-up
// (one launcher per machine, write access to the current directory, then the progress window
// run modally). Every error box of the program becomes a modal Qt box (ErrorBoxes).

#include "app/ErrorBoxes.hpp"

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
    // directory is not writable; otherwise runs the window until it is closed and returns 0.
    // A successful run never comes back: the window ends the process after the hand-over.
    int InitInstance(const SingleInstance& lock);

private:
    QApplication m_application;
    std::unique_ptr<ErrorBoxes> m_boxes;
};
