#pragma once
// CLauncherDlg: the launcher's only window. A fixed-size dialog with a status line, a progress
// bar and a slogan; it starts the update when it is first shown, refreshes the line and the bar
// once a second while files are downloaded, and acts on the result: on success it starts the
// next program and ends the process, on failure it says so and stays until the player closes
// it. Closing it (close box, Esc, Enter) is possible at any time.
//
// The worker reaches it only through window(), whose sendMessage runs the handler on this
// window's thread and waits for it (see UiThreadCall for when it refuses).

#include "app/qt/UiThreadCall.hpp"
#include "update/StarterWorker.hpp"
#include "update/ProgressWindow.hpp"

#include <QDialog>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QProgressBar;
class UpdateController;

class CLauncherDlg : public QDialog {
    Q_OBJECT

public:
    // What happens after "更新完成"; tests replace them to watch the hand-over.
    struct HandOver {
        std::function<bool(UpdateController&)> launch; // default: the worker's launch()
        std::function<void(int)> exit;                 // default: end the process at once
    };

    // Ids of the window template, kept where code refers to them.
    static constexpr int kTemplateId = 102;
    static constexpr int kIconId = 128;
    static constexpr int kRefreshTimerId = 1;
    static constexpr int kRefreshPeriodMs = 1000;

    explicit CLauncherDlg(WorkerSteps steps = WorkerSteps::Real(), HandOver handOver = HandOver());
    // The controller is deleted with the window; by then its worker thread must have ended
    // (the program itself never destroys the window: the process ends first).
    ~CLauncherDlg() override;

    ProgressWindow& window();
    UpdateController* controller() const;
    const QTimer& refreshTimer() const { return m_timer; }

    // The handlers of the two window messages and of the refresh timer; UI thread only.
    void OnInitDialog();
    long OnUpdateStarted();
    void OnTimer();
    long OnUpdateFinished(std::int32_t result);

    // The message map: dispatches WM_UPDATE_STARTED and WM_UPDATE_FINISHED.
    void handleMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);

    // Dialog units of the template in pixels of this window's font.
    QSize dialogUnitsToPixels(int x, int y) const;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

public slots:
    void done(int result) override;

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

    void placeControls();

    WorkerSteps m_steps;
    HandOver m_handOver;
    DialogState m_state;
    UiThreadCall m_uiCall;
    Bridge m_bridge;
    QTimer m_timer;
    QLabel* m_status;
    QProgressBar* m_progress;
    QLabel* m_slogan;
    bool m_initialised = false;
};
