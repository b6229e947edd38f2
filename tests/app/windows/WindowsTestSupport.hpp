#pragma once
// Small pieces for the tests of the Windows window: waiting while this thread's window takes its
// messages, finding the windows of a thread, reading their texts. The gate and the box recorder
// are shared with the Qt window's tests (WorkerTestSupport.hpp).

#include "tests/app/WorkerTestSupport.hpp"
#include "update/StarterWorker.hpp"

#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Runs this thread's messages (a dialog's keys through IsDialogMessageW) until done() holds;
// false after limitMs.
inline bool PumpUntil(const std::function<bool()>& done, HWND dialog = nullptr, DWORD limitMs = 5000)
{
    const ULONGLONG end = GetTickCount64() + limitMs;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (dialog == nullptr || !IsWindow(dialog) || !IsDialogMessageW(dialog, &message)) {
                (void)TranslateMessage(&message);
                (void)DispatchMessageW(&message);
            }
        }
        if (done()) {
            return true;
        }
        if (GetTickCount64() >= end) {
            return false;
        }
        (void)MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// The same on a thread without windows.
inline bool WaitUntil(const std::function<bool()>& done, DWORD limitMs = 5000)
{
    const ULONGLONG end = GetTickCount64() + limitMs;
    while (!done()) {
        if (GetTickCount64() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs work on a thread of its own, as the worker would, while this thread's window takes its
// messages; true once work has returned.
inline bool RunOnOtherThread(const std::function<void()>& work, HWND dialog)
{
    std::atomic<bool> returned{false};
    std::thread other([&] {
        work();
        returned = true;
    });
    const bool ok = PumpUntil([&] { return returned.load(); }, dialog);
    other.join();
    return ok;
}

// Waits, running this thread's messages, until the worker thread has ended.
inline bool WaitForWorkerEnd(StarterWorker& worker, HWND dialog, DWORD limitMs = 10000)
{
    const std::shared_ptr<boost::thread> thread = worker.context().workerThread;
    if (!thread || !thread->joinable()) {
        return true;
    }
    return PumpUntil([&] { return thread->try_join_for(boost::chrono::milliseconds(1)); }, dialog, limitMs);
}

// Run by the thread that plays the player while a test's thread is inside a modal loop: when
// the loop has not ended (ended() false) by the limit, WM_QUIT ends it, so that a window which
// does not close fails the test instead of hanging it.
inline void EndModalLoopIfStuck(DWORD uiThread, const std::function<bool()>& ended, DWORD limitMs = 5000)
{
    if (!WaitUntil(ended, limitMs)) {
        (void)PostThreadMessageW(uiThread, WM_QUIT, 0, 0);
    }
}

inline std::wstring WindowText(HWND hwnd)
{
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

inline std::wstring DialogItemText(HWND dialog, int id)
{
    wchar_t text[512] = {};
    (void)GetDlgItemTextW(dialog, id, text, 512);
    return text;
}

// The first dialog-class window (a dialog or a message box) of a thread, with the given caption
// (any when null).
inline HWND FindThreadDialog(DWORD threadId, const wchar_t* caption)
{
    struct Search {
        const wchar_t* caption;
        HWND found;
    } search{caption, nullptr};
    (void)EnumThreadWindows(
        threadId,
        [](HWND hwnd, LPARAM context) CALLBACK -> BOOL {
            Search& search = *reinterpret_cast<Search*>(context);
            wchar_t className[32] = {};
            (void)GetClassNameW(hwnd, className, 32);
            if (std::wstring(className) != L"#32770" || !IsWindowVisible(hwnd) ||
                (search.caption != nullptr && WindowText(hwnd) != search.caption)) {
                return TRUE;
            }
            search.found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

inline std::vector<HWND> ChildrenOfClass(HWND parent, const wchar_t* wanted)
{
    std::vector<HWND> children;
    for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t className[32] = {};
        (void)GetClassNameW(child, className, 32);
        if (_wcsicmp(className, wanted) == 0) {
            children.push_back(child);
        }
    }
    return children;
}

// The text of a message box: its one static control that has one.
inline std::wstring MessageBoxText(HWND box)
{
    for (HWND child : ChildrenOfClass(box, L"Static")) {
        const std::wstring text = WindowText(child);
        if (!text.empty()) {
            return text;
        }
    }
    return std::wstring();
}

// Whether a message box shows the given icon.
inline bool HasIcon(HWND box, HICON icon)
{
    for (HWND child : ChildrenOfClass(box, L"Static")) {
        if ((GetWindowLongPtrW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
            reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0)) == icon) {
            return true;
        }
    }
    return false;
}
