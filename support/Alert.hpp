#pragma once
// The one way that code below the window toolkit shows an error box to the player.
//
// The application installs a handler at start-up (a modal message box, or a line on the console);
// until then, and in tests, a box is a line "caption: text" on standard error. Texts are UTF-8.

#include <functional>
#include <string>

using AlertHandler = std::function<void(const std::string& caption, const std::string& text)>;

// Replaces the handler; an empty handler restores the standard-error default. Not thread-safe:
// call it before the worker thread starts.
void SetAlertHandler(AlertHandler handler);

// Shows an error box and returns when the player has closed it.
void ShowErrorAlert(const std::string& caption, const std::string& text);
