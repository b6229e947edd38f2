/*
 * Holds one process-wide alert handler, which ShowErrorAlert calls with the caption and text;
 * while none is set, alerts go to standard error.
 */
#include "support/Alert.hpp"

#include <iostream>

namespace {

AlertHandler& CurrentHandler()
{
    // Built on first use, so a call made during static initialization still finds an initialized
    // handler.
    static AlertHandler handler;
    return handler;
}

} // namespace

void SetAlertHandler(AlertHandler handler)
{
    CurrentHandler() = std::move(handler);
}

void ShowErrorAlert(const std::string& caption, const std::string& text)
{
    const AlertHandler& handler = CurrentHandler();
    if (handler) {
        handler(caption, text);
    } else {
        std::cerr << caption << ": " << text << std::endl;
    }
}
