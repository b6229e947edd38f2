#include "app/windows/LauncherDlg.hpp"

#include "app/EndProcess.hpp"
#include "app/Texts.hpp"
#include "app/windows/WideText.hpp"
#include "support/Alert.hpp"
#include "support/Log.hpp"
#include "update/Steps.hpp"
#include "update/UpdateController.hpp"

#include <commctrl.h>

#include <exception>
#include <iostream>

namespace {

bool DefaultLaunch(UpdateController& controller)
{
    return controller.worker().launch();
}

HICON LoadProgramIcon(int metricX, int metricY)
{
    // The size the system draws at, picked from the icon's images instead of scaled from one.
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(CLauncherDlg::kIconId),
                                         IMAGE_ICON, GetSystemMetrics(metricX), GetSystemMetrics(metricY),
                                         LR_DEFAULTCOLOR));
}

} // namespace

CLauncherDlg::CLauncherDlg(WorkerSteps steps, HandOver handOver)
    : m_steps(std::move(steps)), m_handOver(std::move(handOver)), m_bridge(*this)
{
    if (!m_handOver.launch) {
        m_handOver.launch = DefaultLaunch;
    }
    if (!m_handOver.exit) {
        m_handOver.exit = EndProcess;
    }
    m_hIcon = LoadProgramIcon(SM_CXICON, SM_CYICON);
    m_hSmallIcon = LoadProgramIcon(SM_CXSMICON, SM_CYSMICON);
}

CLauncherDlg::~CLauncherDlg()
{
    const HWND hwnd = m_hwnd.exchange(nullptr);
    if (hwnd != nullptr) {
        (void)DestroyWindow(hwnd);
    }
    m_state.controller.reset();
    if (m_hIcon != nullptr) {
        (void)DestroyIcon(m_hIcon);
    }
    if (m_hSmallIcon != nullptr) {
        (void)DestroyIcon(m_hSmallIcon);
    }
}

INT_PTR CLauncherDlg::DoModal()
{
    m_modal = true;
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kTemplateId), nullptr, DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

HWND CLauncherDlg::Create()
{
    m_modal = false;
    return CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kTemplateId), nullptr, DialogProc,
                              reinterpret_cast<LPARAM>(this));
}

ProgressWindow& CLauncherDlg::window()
{
    return m_bridge;
}

UpdateController* CLauncherDlg::controller() const
{
    return m_state.controller.get();
}

INT_PTR CALLBACK CLauncherDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CLauncherDlg* dialog = nullptr;
    if (message == WM_INITDIALOG) {
        dialog = reinterpret_cast<CLauncherDlg*>(lParam);
        (void)SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        dialog->m_hwnd.store(hwnd);
    } else {
        dialog = reinterpret_cast<CLauncherDlg*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    if (dialog == nullptr) {
        return FALSE; // the messages before WM_INITDIALOG: the dialog manager's defaults
    }
    // No exception may unwind through the window manager's frames.
    try {
        return dialog->handleMessage(message, wParam, lParam);
    } catch (const std::exception& error) {
        LogLine(error.what());
        return FALSE;
    }
}

INT_PTR CLauncherDlg::handleMessage(UINT message, WPARAM wParam, LPARAM /*lParam*/)
{
    const HWND hwnd = m_hwnd.load();
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_PAINT:
        if (IsIconic(hwnd)) {
            OnPaint();
            return TRUE;
        }
        return FALSE;
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(OnQueryDragIcon());
    case WM_UPDATE_STARTED:
        (void)SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, OnUpdateStarted());
        return TRUE;
    case WM_UPDATE_FINISHED:
        // wParam carries the result code as the worker's 32 bits.
        (void)SetWindowLongPtrW(
            hwnd, DWLP_MSGRESULT,
            OnUpdateFinished(static_cast<std::int32_t>(static_cast<std::uint32_t>(wParam))));
        return TRUE;
    case WM_TIMER:
        OnTimer();
        return FALSE;
    case WM_COMMAND:
        // The dialog manager turns Enter into IDOK, and Esc and the close box into IDCANCEL;
        // there are no buttons.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            close(LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        // From here on a message from the worker is dropped instead of reaching a window that
        // is going away.
        m_hwnd.store(nullptr);
        return FALSE;
    default:
        return FALSE;
    }
}

void CLauncherDlg::close(INT_PTR how)
{
    m_closedWith.store(how);
    const HWND hwnd = m_hwnd.load();
    if (m_modal) {
        (void)EndDialog(hwnd, how);
    } else {
        (void)DestroyWindow(hwnd);
    }
}

BOOL CLauncherDlg::OnInitDialog()
{
    const HWND hwnd = m_hwnd.load();
    (void)SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    (void)SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon));
    m_state.controller = std::make_unique<UpdateController>(&m_bridge, m_steps);
    try {
        m_state.controller->worker().start();
    } catch (const std::exception& error) {
        // No thread could be made: there will be no run, so say it failed instead of waiting.
        LogLine(error.what());
        setStatus(FinishedText(1));
    }
    return TRUE;
}

LRESULT CLauncherDlg::OnUpdateStarted()
{
    // SetTimer with the id of a running timer restarts its period; there is only ever this one.
    (void)SetTimer(m_hwnd.load(), kRefreshTimerId, kRefreshPeriodMs, nullptr);
    return 1;
}

void CLauncherDlg::OnTimer()
{
    if (!m_state.controller) {
        return;
    }
    std::int32_t percent = 0;
    m_state.controller->getStatus(m_state.statusText, percent);
    setStatus(m_state.statusText);
    setBar(BarValue(percent));
}

LRESULT CLauncherDlg::OnUpdateFinished(std::int32_t result)
{
    const HWND hwnd = m_hwnd.load();
    (void)KillTimer(hwnd, kRefreshTimerId);
    if (result != kResultSuccess) {
        // The bar keeps its last position and the window stays until the player closes it.
        setStatus(FinishedText(result));
        return 1;
    }
    setBar(100);
    if (m_steps.verify) {
        // A verifying run shows what it found and repaired until the player closes the window;
        // nothing is started. The line may be cut in the window, so the whole of it also goes
        // to the console the launcher was started from, if any.
        const std::string summary = m_state.controller
                                        ? VerifySummary(m_state.controller->worker().context().verifyReport)
                                        : kTextDone;
        setStatus(summary);
        std::cout << summary << std::endl;
        return 1;
    }
    setStatus(kTextDone);
    // Painted now: the hand-over may take a moment and the process ends right after it.
    (void)::UpdateWindow(hwnd);
    const bool started = m_state.controller && m_handOver.launch(*m_state.controller);
    if (!started) {
        ShowErrorAlert(kCaptionFatal, kTextLaunchFailed);
    }
    m_handOver.exit(kExitHandedOver);
    return 1;
}

void CLauncherDlg::OnPaint()
{
    const HWND hwnd = m_hwnd.load();
    PAINTSTRUCT paint;
    const HDC dc = BeginPaint(hwnd, &paint);
    (void)SendMessageW(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    (void)GetClientRect(hwnd, &client);
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    (void)DrawIcon(dc, x, y, m_hIcon);
    (void)EndPaint(hwnd, &paint);
}

void CLauncherDlg::setStatus(const std::string& utf8)
{
    (void)SetDlgItemTextW(m_hwnd.load(), IDC_STATUS, WideFromUtf8(utf8).c_str());
}

void CLauncherDlg::setBar(int value)
{
    (void)SendDlgItemMessageW(m_hwnd.load(), IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(value), 0);
}

void CLauncherDlg::Bridge::sendMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam)
{
    const HWND hwnd = m_dialog.m_hwnd.load();
    if (hwnd == nullptr) {
        return;
    }
    (void)SendMessageW(hwnd, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
}
