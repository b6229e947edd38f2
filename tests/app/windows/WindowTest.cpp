// The progress window on Windows, with a real controller and worker whose first step waits at a
// gate: the template as built into the program, what the worker's messages and the refresh timer
// make of the status line and the bar, the hand-over, closing in every state, and a box the
// worker shows while the window goes on.

#include "app/Texts.hpp"
#include "app/windows/LauncherApp.hpp"
#include "app/windows/LauncherDlg.hpp"
#include "app/windows/WideText.hpp"
#include "support/Alert.hpp"
#include "tests/app/windows/WindowsTestSupport.hpp"
#include "tests/common/TestDir.hpp"
#include "update/Steps.hpp"
#include "update/UpdateController.hpp"

#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The rectangle of a control in the client coordinates of its dialog.
RECT ClientRectOf(HWND dialog, HWND control)
{
    RECT rect;
    (void)GetWindowRect(control, &rect);
    (void)MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// A template rectangle in pixels as the dialog manager places it: each of the four values
// converted on its own, so a width is never one pixel off from rounding its two edges.
RECT DialogUnits(HWND dialog, int x, int y, int cx, int cy)
{
    RECT units{x, y, cx, cy};
    (void)MapDialogRect(dialog, &units);
    return RECT{units.left, units.top, units.left + units.right, units.top + units.bottom};
}

bool SameRect(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string Describe(const RECT& rect)
{
    return std::to_string(rect.left) + "," + std::to_string(rect.top) + " " +
           std::to_string(rect.right - rect.left) + "x" + std::to_string(rect.bottom - rect.top);
}

std::vector<HWND> Children(HWND dialog)
{
    std::vector<HWND> children;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        children.push_back(child);
    }
    return children;
}

int IconWidth(HICON icon)
{
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) {
        return 0;
    }
    BITMAP bitmap{};
    (void)GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
    if (info.hbmColor != nullptr) {
        (void)DeleteObject(info.hbmColor);
    }
    (void)DeleteObject(info.hbmMask);
    return bitmap.bmWidth;
}

// The dialog template as the resource compiler wrote it (DLGTEMPLATEEX and its items).
struct TemplateItem {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    std::wstring className; // "#130" for the predefined atom of "static"
    std::wstring text;
};
struct DialogTemplate {
    WORD version = 0, signature = 0;
    DWORD exStyle = 0, style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::wstring menu, className, caption;
    WORD pointSize = 0, weight = 0;
    BYTE italic = 0, charset = 0;
    std::wstring typeface;
    std::vector<TemplateItem> items;
};

class TemplateReader {
public:
    TemplateReader(const BYTE* data, size_t size) : m_data(data), m_size(size) {}

    template <typename T> T read()
    {
        T value{};
        if (m_at + sizeof(T) <= m_size) {
            std::memcpy(&value, m_data + m_at, sizeof(T));
        }
        m_at += sizeof(T);
        return value;
    }
    // A string, or an ordinal (0xFFFF and a number, given as "#number"), or nothing (0).
    std::wstring readNameOrOrdinal()
    {
        const WORD first = read<WORD>();
        if (first == 0xFFFF) {
            return L"#" + std::to_wstring(read<WORD>());
        }
        std::wstring text;
        for (WORD c = first; c != 0 && m_at <= m_size; c = read<WORD>()) {
            text.push_back(static_cast<wchar_t>(c));
        }
        return text;
    }
    void alignTo(size_t bytes) { m_at = (m_at + bytes - 1) / bytes * bytes; }
    bool overrun() const { return m_at > m_size; }

private:
    const BYTE* m_data;
    size_t m_size;
    size_t m_at = 0;
};

bool LoadDialogTemplate(WORD language, DialogTemplate& dialog)
{
    const HMODULE module = GetModuleHandleW(nullptr);
    const HRSRC found =
        FindResourceExW(module, RT_DIALOG, MAKEINTRESOURCEW(CLauncherDlg::kTemplateId), language);
    if (found == nullptr) {
        return false;
    }
    TemplateReader in(static_cast<const BYTE*>(LockResource(LoadResource(module, found))),
                      SizeofResource(module, found));
    dialog.version = in.read<WORD>();
    dialog.signature = in.read<WORD>();
    (void)in.read<DWORD>(); // help id
    dialog.exStyle = in.read<DWORD>();
    dialog.style = in.read<DWORD>();
    const WORD count = in.read<WORD>();
    dialog.x = in.read<short>();
    dialog.y = in.read<short>();
    dialog.cx = in.read<short>();
    dialog.cy = in.read<short>();
    dialog.menu = in.readNameOrOrdinal();
    dialog.className = in.readNameOrOrdinal();
    dialog.caption = in.readNameOrOrdinal();
    dialog.pointSize = in.read<WORD>();
    dialog.weight = in.read<WORD>();
    dialog.italic = in.read<BYTE>();
    dialog.charset = in.read<BYTE>();
    dialog.typeface = in.readNameOrOrdinal();
    for (WORD i = 0; i < count; ++i) {
        in.alignTo(4);
        TemplateItem item;
        (void)in.read<DWORD>(); // help id
        item.exStyle = in.read<DWORD>();
        item.style = in.read<DWORD>();
        item.x = in.read<short>();
        item.y = in.read<short>();
        item.cx = in.read<short>();
        item.cy = in.read<short>();
        item.id = in.read<DWORD>();
        item.className = in.readNameOrOrdinal();
        item.text = in.readNameOrOrdinal();
        const WORD extra = in.read<WORD>();
        for (WORD skip = 0; skip < extra; ++skip) {
            (void)in.read<BYTE>();
        }
        dialog.items.push_back(item);
    }
    return !in.overrun();
}

class WindowsWindowTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
        ASSERT_TRUE(InitCommonControlsEx(&controls));
    }

    void TearDown() override
    {
        m_syncGate.open();
        // A box the worker still shows is answered.
        const DWORD worker = m_workerThreadId.load();
        if (const HWND box = worker != 0 ? FindThreadDialog(worker, nullptr) : nullptr) {
            (void)PostMessageW(box, WM_COMMAND, IDOK, 0);
        }
        bool ended = true;
        for (CLauncherDlg* dialog : {m_dialog.get(), m_modalDialog}) {
            if (dialog != nullptr && dialog->controller() != nullptr) {
                const bool workerEnded = WaitForWorkerEnd(dialog->controller()->worker(), dialog->hwnd());
                EXPECT_TRUE(workerEnded) << "worker still running";
                ended = ended && workerEnded;
            }
        }
        if (!ended) {
            // Its objects stay for the worker that still uses them.
            (void)m_dialog.release();
            m_modalDialog = nullptr;
        }
        m_dialog.reset();
        delete m_modalDialog; // its window is gone and its worker has ended
        TestDir::TearDown();
    }

    // Sync passes the gate (once it opens); the run then finds no "launcher_info.cfg" and
    // finishes with result 1.
    WorkerSteps Steps()
    {
        WorkerSteps steps;
        steps.syncVersionServerFiles = [this](UpdateContext&) {
            m_workerThreadId.store(GetCurrentThreadId());
            if (!m_workerAlert.empty()) {
                ShowErrorAlert(kCaptionError, m_workerAlert);
            }
            m_syncGate.pass();
            return true;
        };
        steps.downloadAndApply = [](UpdateContext& context, vodrin::FileDownloadListener&) {
            context.pendingUpdates.clear();
            return true;
        };
        steps.pause = [](std::chrono::milliseconds) {};
        return steps;
    }

    CLauncherDlg::HandOver HandOver(bool launchResult = true)
    {
        CLauncherDlg::HandOver handOver;
        handOver.launch = [this, launchResult](UpdateController&) {
            ++m_launches;
            return launchResult;
        };
        handOver.exit = [this](int code) { m_exitCode.store(code); };
        return handOver;
    }

    // A window of its own, without the modal loop: the test runs its messages.
    HWND CreateDialogWindow(WorkerSteps steps, CLauncherDlg::HandOver handOver)
    {
        m_dialog = std::make_unique<CLauncherDlg>(std::move(steps), std::move(handOver));
        const HWND hwnd = m_dialog->Create();
        EXPECT_NE(nullptr, hwnd) << "no window: Wine needs a display (Xvfb) or its null graphics driver";
        return hwnd;
    }

    std::wstring StatusText() const { return DialogItemText(m_dialog->hwnd(), IDC_STATUS); }
    int BarValue() const
    {
        return static_cast<int>(SendDlgItemMessageW(m_dialog->hwnd(), IDC_PROGRESS, PBM_GETPOS, 0, 0));
    }
    // Whether timer 1 runs; stops it when it does.
    bool StopRefreshTimer() const { return KillTimer(m_dialog->hwnd(), CLauncherDlg::kRefreshTimerId) != 0; }

    // Hands a message to the window from a thread of its own, as the worker does, running the
    // window's messages meanwhile; true once the call has returned.
    bool SendFromWorker(std::uint32_t message, std::uint64_t wParam)
    {
        return RunOnOtherThread([&] { m_dialog->window().sendMessage(message, wParam, 0); },
                                m_dialog->hwnd());
    }
    bool EventFromWorker(std::int32_t kind, EventValue first, EventValue second = std::uint64_t{0})
    {
        return RunOnOtherThread(
            [&] {
                WorkerEvent event;
                event.kind = kind;
                event.first = first;
                event.second = second;
                m_dialog->controller()->onEvent(event);
            },
            m_dialog->hwnd());
    }

    Gate m_syncGate;
    std::string m_workerAlert; // a box the worker's first step shows, when set
    std::atomic<DWORD> m_workerThreadId{0};
    std::unique_ptr<CLauncherDlg> m_dialog;
    CLauncherDlg* m_modalDialog = nullptr; // what RunLauncherWindow made
    std::atomic<int> m_launches{0};
    std::atomic<int> m_exitCode{-1};
};

TEST_F(WindowsWindowTest, TemplateAsBuiltIntoTheProgram)
{
    DialogTemplate dialog;
    ASSERT_TRUE(LoadDialogTemplate(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), dialog))
        << "no template 102 in Chinese (PRC)";
    EXPECT_EQ(1, dialog.version);
    EXPECT_EQ(0xFFFF, dialog.signature) << "not an extended template";
    EXPECT_EQ(static_cast<DWORD>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME |
                                 DS_SETFONT | DS_FIXEDSYS),
              dialog.style);
    EXPECT_EQ(static_cast<DWORD>(WS_EX_APPWINDOW), dialog.exStyle);
    EXPECT_EQ(0, dialog.x);
    EXPECT_EQ(0, dialog.y);
    EXPECT_EQ(303, dialog.cx);
    EXPECT_EQ(75, dialog.cy);
    EXPECT_EQ(L"", dialog.menu);
    EXPECT_EQ(L"", dialog.className);
    EXPECT_EQ(L"Launcher", dialog.caption);
    EXPECT_EQ(9, dialog.pointSize);
    EXPECT_TRUE(dialog.weight == FW_DONTCARE || dialog.weight == FW_NORMAL) << dialog.weight;
    EXPECT_EQ(0, dialog.italic);
    EXPECT_EQ(DEFAULT_CHARSET, dialog.charset);
    EXPECT_EQ(L"MS Shell Dlg", dialog.typeface);

    const DWORD text = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT;
    struct Expected {
        DWORD id;
        const wchar_t* className;
        short x, y, cx, cy;
        DWORD style;
        std::wstring text;
    };
    // The bar's border is checked here: at run time the dialog manager and the bar's visual
    // style turn it into edges of their own.
    const std::vector<Expected> expected = {
        {IDC_PROGRESS, L"msctls_progress32", 8, 31, 289, 14, WS_CHILD | WS_VISIBLE | WS_BORDER, L""},
        {IDC_STATUS, L"#130", 10, 10, 163, 8, text, WideFromUtf8(kTextChecking)},
        {0xFFFFFFFF, L"#130", 10, 54, 194, 8, text, WideFromUtf8(kTextSlogan)},
    };
    ASSERT_EQ(expected.size(), dialog.items.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const TemplateItem& item = dialog.items[i];
        EXPECT_EQ(expected[i].id, item.id);
        EXPECT_EQ(0, _wcsicmp(expected[i].className, item.className.c_str())) << Utf8FromWide(item.className);
        EXPECT_EQ(expected[i].x, item.x);
        EXPECT_EQ(expected[i].y, item.y);
        EXPECT_EQ(expected[i].cx, item.cx);
        EXPECT_EQ(expected[i].cy, item.cy);
        EXPECT_EQ(expected[i].style, item.style);
        EXPECT_EQ(0u, item.exStyle);
        EXPECT_EQ(expected[i].text, item.text) << "the template's text differs from app/Texts.hpp";
    }
}

TEST_F(WindowsWindowTest, FirstLookBeforeAnyMessage)
{
    const HWND hwnd = CreateDialogWindow(Steps(), HandOver());
    ASSERT_NE(nullptr, hwnd);
    ASSERT_TRUE(m_syncGate.waitUntilArrived(std::chrono::seconds(5))) << "the worker did not start on init";

    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_EQ(L"Launcher", WindowText(hwnd));
    const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    EXPECT_EQ(WS_POPUP | WS_CAPTION | WS_SYSMENU, style & (WS_POPUP | WS_CAPTION | WS_SYSMENU));
    EXPECT_EQ(0, style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) << "the player could resize it";
    EXPECT_NE(0, GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_EQ(nullptr, GetWindow(hwnd, GW_OWNER));

    // 303 by 75 dialog units of client area, the controls where the template puts them.
    RECT client;
    ASSERT_TRUE(GetClientRect(hwnd, &client));
    EXPECT_TRUE(SameRect(DialogUnits(hwnd, 0, 0, 303, 75), client)) << Describe(client);
    const std::vector<HWND> children = Children(hwnd);
    ASSERT_EQ(3u, children.size());
    struct Expected {
        const wchar_t* className;
        RECT rect;
        std::wstring text;
    };
    const Expected expected[] = {
        {PROGRESS_CLASSW, DialogUnits(hwnd, 8, 31, 289, 14), L""},
        {L"Static", DialogUnits(hwnd, 10, 10, 163, 8), WideFromUtf8(kTextChecking)},
        {L"Static", DialogUnits(hwnd, 10, 54, 194, 8), WideFromUtf8(kTextSlogan)},
    };
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(i);
        wchar_t className[64] = {};
        (void)GetClassNameW(children[i], className, 64);
        EXPECT_EQ(0, _wcsicmp(expected[i].className, className)) << Utf8FromWide(className);
        const RECT rect = ClientRectOf(hwnd, children[i]);
        EXPECT_TRUE(SameRect(expected[i].rect, rect))
            << Describe(rect) << " instead of " << Describe(expected[i].rect);
        EXPECT_EQ(expected[i].text, WindowText(children[i]));
        EXPECT_TRUE(IsWindowVisible(children[i]));
    }
    EXPECT_EQ(children[0], GetDlgItem(hwnd, IDC_PROGRESS));
    EXPECT_EQ(children[1], GetDlgItem(hwnd, IDC_STATUS));

    // The bar: 0 of 0..100. No timer before the first download pass.
    EXPECT_EQ(0, BarValue());
    PBRANGE range{};
    (void)SendDlgItemMessageW(hwnd, IDC_PROGRESS, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(0, range.iLow);
    EXPECT_EQ(100, range.iHigh);
    EXPECT_FALSE(StopRefreshTimer());

    // Both icons set, each at the size the system draws it.
    const HICON big = reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0));
    const HICON small = reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0));
    ASSERT_NE(nullptr, big);
    ASSERT_NE(nullptr, small);
    EXPECT_EQ(GetSystemMetrics(SM_CXICON), IconWidth(big));
    EXPECT_EQ(GetSystemMetrics(SM_CXSMICON), IconWidth(small));
    EXPECT_EQ(reinterpret_cast<LRESULT>(big), SendMessageW(hwnd, WM_QUERYDRAGICON, 0, 0));

    // The template's 9 point font, and the longest texts of the status line fit it uncut.
    const HFONT font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
    ASSERT_NE(nullptr, font);
    LOGFONTW logFont{};
    ASSERT_NE(0, GetObjectW(font, sizeof(logFont), &logFont));
    const HDC dc = GetDC(hwnd);
    EXPECT_EQ(-MulDiv(9, GetDeviceCaps(dc, LOGPIXELSY), 72), logFont.lfHeight);
    const HGDIOBJ previous = SelectObject(dc, font);
    TEXTMETRICW metrics{};
    (void)GetTextMetricsW(dc, &metrics);
    const RECT status = ClientRectOf(hwnd, children[1]);
    EXPECT_GE(status.bottom - status.top, metrics.tmHeight) << "the status line cuts its glyphs";
    for (const char* line : {"更新失败,无法连接到服务器", "正在更新:1023.9/1024.0MB", "正在检测更新..."}) {
        const std::wstring wide = WideFromUtf8(line);
        SIZE extent{};
        (void)GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &extent);
        EXPECT_LE(extent.cx, status.right - status.left) << line;
    }
    (void)SelectObject(dc, previous);
    (void)ReleaseDC(hwnd, dc);
}

// One pass: the line and the bar change on the timer's tick, not before; the end hands over
// and exits with 0.
TEST_F(WindowsWindowTest, DownloadPassRefreshedByTheTimerThenHandedOver)
{
    const HWND hwnd = CreateDialogWindow(Steps(), HandOver(true));
    ASSERT_NE(nullptr, hwnd);
    ASSERT_TRUE(m_syncGate.waitUntilArrived(std::chrono::seconds(5)));

    ASSERT_TRUE(EventFromWorker(DownloadStarted, std::uint64_t{0}, std::uint64_t{2048}));
    ASSERT_TRUE(EventFromWorker(BytesReceived, std::uint64_t{1024}));
    EXPECT_EQ(WideFromUtf8(kTextChecking), StatusText()) << "refreshed before the first tick";
    EXPECT_EQ(0, BarValue());
    ASSERT_TRUE(PumpUntil([&] { return StatusText() == WideFromUtf8("正在更新:1/2KB"); }, hwnd))
        << Utf8FromWide(StatusText());
    EXPECT_EQ(50, BarValue());
    EXPECT_EQ(0, m_launches.load());

    ASSERT_TRUE(EventFromWorker(Finished, std::int32_t{0}));
    EXPECT_EQ(WideFromUtf8(kTextDone), StatusText());
    EXPECT_EQ(100, BarValue());
    EXPECT_EQ(1, m_launches.load());
    EXPECT_EQ(0, m_exitCode.load());
    EXPECT_FALSE(StopRefreshTimer()) << "the timer still runs";
}

TEST_F(WindowsWindowTest, FailedHandOverShowsTheBoxAndStillExitsWithZero)
{
    AlertRecorder alerts;
    const HWND hwnd = CreateDialogWindow(Steps(), HandOver(false));
    ASSERT_NE(nullptr, hwnd);
    ASSERT_TRUE(SendFromWorker(WM_UPDATE_FINISHED, 0));
    EXPECT_EQ(1, m_launches.load());
    EXPECT_EQ(0, m_exitCode.load());
    const auto shown = alerts.alerts();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("严重错误", shown[0].first);
    EXPECT_EQ("启动登陆器失败", shown[0].second);
}

// The result codes as the worker's thread delivers them; the bar keeps whatever it showed and
// the window stays.
TEST_F(WindowsWindowTest, ResultTexts)
{
    const std::vector<std::pair<std::uint64_t, const char*>> cases = {
        {1, "更新失败"},
        {2, "更新失败,无法连接到服务器"},
        {3, "更新失败"},
        {0xFFFFFFFFu, "更新失败"},
    };
    const HWND hwnd = CreateDialogWindow(Steps(), HandOver());
    ASSERT_NE(nullptr, hwnd);
    for (const auto& [result, text] : cases) {
        SCOPED_TRACE(result);
        (void)SendDlgItemMessageW(hwnd, IDC_PROGRESS, PBM_SETPOS, 37, 0);
        ASSERT_TRUE(SendFromWorker(WM_UPDATE_STARTED, 0));
        ASSERT_TRUE(SendFromWorker(WM_UPDATE_FINISHED, result));
        EXPECT_EQ(WideFromUtf8(text), StatusText());
        EXPECT_EQ(37, BarValue());
        EXPECT_FALSE(StopRefreshTimer()) << "the timer still runs";
        EXPECT_TRUE(IsWindow(hwnd));
    }
    EXPECT_EQ(0, m_launches.load());
    EXPECT_EQ(-1, m_exitCode.load());
}

// What a refresh puts on the bar: the percentage as it comes, a share above 100 (and one that
// overflowed the controller's 32 bits) as a full bar.
TEST_F(WindowsWindowTest, RefreshPutsThePercentageOnTheBar)
{
    struct Case {
        std::uint64_t received, expected;
        int bar;
        const char* text; // null: not checked
    };
    const std::vector<Case> cases = {
        {0, 0, 0, "正在更新:0/"},
        {1, 4, 25, "正在更新:1/4"},
        {3, 4, 75, nullptr},
        {4, 4, 100, nullptr},
        {6, 4, 100, "正在更新:6/4"},
        {30000000, 1, 100, nullptr}, // 3e9 percent: negative in 32 bits
        {3 * 1048576 + 104858, 50 * 1048576, 6, "正在更新:3.1/50.0MB"},
    };
    const HWND hwnd = CreateDialogWindow(Steps(), HandOver());
    ASSERT_NE(nullptr, hwnd);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.received) + "/" + std::to_string(c.expected));
        ASSERT_TRUE(EventFromWorker(DownloadStarted, c.received, c.expected));
        m_dialog->OnTimer();
        EXPECT_EQ(c.bar, BarValue());
        if (c.text != nullptr) {
            EXPECT_EQ(WideFromUtf8(c.text), StatusText());
        }
    }
}

// --verify: once everything is right the window shows the summary and stays; nothing starts.
TEST_F(WindowsWindowTest, VerifyingRunShowsItsSummaryAndStartsNothing)
{
    WorkerSteps steps = Steps();
    steps.verify = true;
    const HWND hwnd = CreateDialogWindow(std::move(steps), HandOver());
    ASSERT_NE(nullptr, hwnd);
    ASSERT_TRUE(SendFromWorker(WM_UPDATE_FINISHED, 0));
    EXPECT_EQ(WideFromUtf8(VerifySummary(m_dialog->controller()->worker().context().verifyReport)),
              StatusText());
    EXPECT_EQ(100, BarValue());
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_EQ(0, m_launches.load());
    EXPECT_EQ(-1, m_exitCode.load());
}

// Esc, Enter and the close box close the modal window in every state, the worker still busy:
// the program then ends with 0 through the exit hook, without waiting for the worker.
TEST_F(WindowsWindowTest, EscEnterAndTheCloseBoxEndTheRunInEveryState)
{
    enum class State { Checking, Downloading, Failed, Verified };
    struct Way {
        const char* name;
        UINT message;
        WPARAM wParam;
        INT_PTR closedWith;
    };
    const Way ways[] = {
        {"Esc", WM_KEYDOWN, VK_ESCAPE, IDCANCEL},
        {"Enter", WM_KEYDOWN, VK_RETURN, IDOK},
        {"close box", WM_SYSCOMMAND, SC_CLOSE, IDCANCEL},
    };
    for (const Way& way : ways) {
        for (const State state : {State::Checking, State::Downloading, State::Failed, State::Verified}) {
            SCOPED_TRACE(std::string(way.name) + " in state " + std::to_string(static_cast<int>(state)));
            m_exitCode = -1;
            const DWORD uiThread = GetCurrentThreadId();
            std::atomic<HWND> seen{nullptr};
            std::atomic<bool> stateReached{false};
            std::thread player([&] {
                const auto ended = [&] { return m_exitCode.load() != -1; };
                // The window appears on this thread's modal loop; the worker has started.
                HWND hwnd = nullptr;
                if (!WaitUntil([&] { return (hwnd = FindThreadDialog(uiThread, L"Launcher")) != nullptr; }) ||
                    !m_syncGate.waitUntilArrived(std::chrono::seconds(5))) {
                    EndModalLoopIfStuck(uiThread, ended, 0);
                    return;
                }
                seen = hwnd;
                // The messages the controller sends, as it sends them.
                if (state != State::Checking) {
                    (void)SendMessageW(hwnd, WM_UPDATE_STARTED, 0, 0);
                }
                if (state == State::Failed || state == State::Verified) {
                    (void)SendMessageW(hwnd, WM_UPDATE_FINISHED, state == State::Failed ? 1 : 0, 0);
                }
                stateReached = true;
                (void)PostMessageW(hwnd, way.message, way.wParam, 0);
                EndModalLoopIfStuck(uiThread, ended);
            });
            WorkerSteps steps = Steps();
            steps.verify = state == State::Verified; // its window stays with the summary
            CLauncherDlg* const dialog = RunLauncherWindow(std::move(steps), HandOver());
            player.join();
            ASSERT_TRUE(stateReached.load()) << "the window did not come up";
            EXPECT_EQ(0, m_exitCode.load());
            EXPECT_EQ(way.closedWith, dialog->closedWith());
            EXPECT_FALSE(IsWindow(seen.load()));
            EXPECT_EQ(nullptr, dialog->hwnd());
            // The worker was not waited for: it still stands at its first step.
            ASSERT_NE(nullptr, dialog->controller());
            EXPECT_FALSE(dialog->controller()->worker().context().workerThread->try_join_for(
                boost::chrono::seconds(0)));
            EXPECT_EQ(0, m_launches.load());

            // Let it run out; its last message finds no window and is dropped.
            m_syncGate.open();
            EXPECT_TRUE(WaitForWorkerEnd(dialog->controller()->worker(), nullptr));
            delete dialog;
            m_syncGate.reset();
        }
    }
}

// A box the worker asks for is a MessageBoxW on the worker's thread, with the caption and the
// error icon and no owner. The window goes on meanwhile: it takes messages and the player can
// close it, which ends the run while the box still stands.
TEST_F(WindowsWindowTest, WorkerBoxLeavesTheWindowFree)
{
    CLauncherApp application; // the program's alert handler: the boxes
    m_workerAlert = "只有测试会显示这个框";
    const DWORD uiThread = GetCurrentThreadId();
    std::atomic<HWND> box{nullptr};
    std::atomic<bool> boxOwned{true};
    std::atomic<bool> boxHasErrorIcon{false};
    std::wstring caption;
    std::wstring text;
    std::atomic<bool> windowAnswered{false};
    std::thread player([&] {
        const auto ended = [&] { return m_exitCode.load() != -1; };
        HWND dialog = nullptr;
        HWND found = nullptr;
        if (!WaitUntil([&] { return (dialog = FindThreadDialog(uiThread, L"Launcher")) != nullptr; }) ||
            !WaitUntil([&] {
                const DWORD worker = m_workerThreadId.load();
                return worker != 0 && (found = FindThreadDialog(worker, nullptr)) != nullptr;
            })) {
            EndModalLoopIfStuck(uiThread, ended, 0);
            return;
        }
        caption = WindowText(found);
        text = MessageBoxText(found);
        boxOwned = GetWindow(found, GW_OWNER) != nullptr;
        boxHasErrorIcon = HasIcon(found, LoadIconW(nullptr, IDI_ERROR));
        box = found;
        // The window's thread still answers while the worker's box stands.
        DWORD_PTR answer = 0;
        windowAnswered =
            SendMessageTimeoutW(dialog, WM_UPDATE_STARTED, 0, 0, SMTO_NORMAL, 5000, &answer) != 0;
        (void)PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
        EndModalLoopIfStuck(uiThread, ended);
    });
    m_modalDialog = RunLauncherWindow(Steps(), HandOver());
    player.join();

    ASSERT_NE(nullptr, box.load()) << "no box on the worker's thread";
    EXPECT_EQ(WideFromUtf8(kCaptionError), caption);
    EXPECT_EQ(WideFromUtf8(m_workerAlert), text);
    EXPECT_FALSE(boxOwned.load()) << "the box has an owner window";
    EXPECT_TRUE(boxHasErrorIcon.load());
    EXPECT_TRUE(windowAnswered.load()) << "the window waited for the worker's box";
    EXPECT_EQ(0, m_exitCode.load()) << "closing the window did not end the run";
    EXPECT_TRUE(IsWindow(box.load())) << "the run ended only after the box";

    // The player answers the box (TearDown); the worker goes on to its end.
}

} // namespace
