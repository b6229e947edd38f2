#pragma once
// The message boxes of the windowed launcher: modal Qt boxes with the error icon and no owner
// window. A box asked for on another thread (the worker) is shown on the user-interface thread
// while the asking thread waits for the player to close it. Once the window's event loop has
// ended (close()), a box becomes a "caption: text" line on standard error instead of waiting
// for a loop that will never run it.

#include "app/qt/UiThreadCall.hpp"

#include <QObject>

#include <string>

class ErrorBoxes {
public:
    // Create on the user-interface thread, after the QApplication.
    ErrorBoxes();
    ~ErrorBoxes();
    ErrorBoxes(const ErrorBoxes&) = delete;
    ErrorBoxes& operator=(const ErrorBoxes&) = delete;

    // Returns when the player has closed the box.
    void show(const std::string& caption, const std::string& text);
    void close();

private:
    QObject m_uiContext; // lives on the user-interface thread and runs the boxes of other threads
    UiThreadCall m_call;
};
