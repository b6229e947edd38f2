#pragma once
// CLauncherDlg: the launcher's only window on Windows, the dialog of the template
// IDD_LAUNCHER_DIALOG (Launcher.rc): a status line, a progress bar and a slogan. It starts the
// update when it is initialised, refreshes the line and the bar once a second while files are
// downloaded, and acts on the result: on success it starts the next program and ends the
// process, on failure it says so and stays until the player closes it. Esc, Enter and the close
// box close it in every state.
//
// The worker reaches it only through window(), whose sendMessage is SendMessageW to this
// window: the worker waits while the user-interface thread handles the message, never the other
// way round. Once the window is gone a message is dropped at once.

#include "app/windows/ResourceIds.hpp"
#include "update/StarterWorker.hpp"
#include "update/ProgressWindow.hpp"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class UpdateController;

class CLauncherDlg {
public:
    // What happens after "更新完成"; tests replace them to watch the hand-over.
    struct HandOver {
        std::function<bool(UpdateController&)> launch; // default: the worker's launch()
        std::function<void(int)> exit;                 // default: end the process at once
    };

    static constexpr int kTemplateId = IDD_LAUNCHER_DIALOG;
    static constexpr int kIconId = IDR_MAINFRAME;
    static constexpr UINT_PTR kRefreshTimerId = 1;
    static constexpr UINT kRefreshPeriodMs = 1000;

    explicit CLauncherDlg(WorkerSteps steps = WorkerSteps::Real(), HandOver handOver = HandOver());
    // The controller is deleted with this object; by then its worker thread must have ended (the
    // program itself never destroys it: the process ends first).
    ~CLauncherDlg();
    CLauncherDlg(const CLauncherDlg&) = delete;
    CLauncherDlg& operator=(const CLauncherDlg&) = delete;

    // Runs the window modally on the calling thread, which becomes the user-interface thread.
    // Returns when the player has closed it: IDOK for Enter, IDCANCEL for Esc and the close box
    // (-1 when the window could not be made).
    INT_PTR DoModal();
    // The same window without a modal loop of its own, for tests that run the messages
    // themselves (IsDialogMessageW). Closing it destroys it.
    HWND Create();

    ProgressWindow& window();
    UpdateController* controller() const;
    // Null before the window exists and once it is destroyed.
    HWND hwnd() const { return m_hwnd.load(); }
    // What closed the window (IDOK, IDCANCEL), 0 while it is open.
    INT_PTR closedWith() const { return m_closedWith.load(); }

    // The handlers of the window's messages; user-interface thread only.
    BOOL OnInitDialog();
    LRESULT OnUpdateStarted();
    void OnTimer();
    LRESULT OnUpdateFinished(std::int32_t result);
    void OnPaint();
    HICON OnQueryDragIcon() const { return m_hIcon; }

private:
    class Bridge : public ProgressWindow {
    public:
        explicit Bridge(CLauncherDlg& dialog) : m_dialog(dialog) {}
        void sendMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) override;

    private:
        CLauncherDlg& m_dialog;
    };

    // The private block of the window.
    struct DialogState {
        std::unique_ptr<UpdateController> controller; // null until the window is initialised
        std::string statusText;                       // UTF-8, filled by the controller
    };

    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void close(INT_PTR how);
    void setStatus(const std::string& utf8);
    void setBar(int value);

    WorkerSteps m_steps;
    HandOver m_handOver;
    DialogState m_state;
    Bridge m_bridge;
    HICON m_hIcon = nullptr;      // the big icon, also drawn when minimised
    HICON m_hSmallIcon = nullptr; // caption and taskbar
    bool m_modal = false;
    std::atomic<HWND> m_hwnd{nullptr};
    std::atomic<INT_PTR> m_closedWith{0};
};
