#pragma once
// How the update controller reaches the window (or the console) that shows the run. (Not
// "UpdateWindow": <windows.h> declares a function of that name.)

#include <cstdint>

// Message numbers kept from the Windows design (WM_USER + 100 and + 101).
constexpr std::uint32_t WM_UPDATE_STARTED = 0x464;
constexpr std::uint32_t WM_UPDATE_FINISHED = 0x465; // wParam: the result code
// Planning a patch download (maps fetched, old copies chunked) before its first byte; wParam: the
// files planned. A window may ignore it.
constexpr std::uint32_t WM_UPDATE_PLANNING = 0x466;

class ProgressWindow {
public:
    virtual ~ProgressWindow() = default;
    // Runs the window's handler for the message on the window's thread and returns when it has
    // been handled. Called on the worker thread.
    virtual void sendMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) = 0;
};
