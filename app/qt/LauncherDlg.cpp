#include "app/qt/LauncherDlg.hpp"

#include "app/EndProcess.hpp"
#include "app/Texts.hpp"
#include "support/Alert.hpp"
#include "support/Log.hpp"
#include "update/Steps.hpp"
#include "update/UpdateController.hpp"

#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QShowEvent>

#include <algorithm>
#include <exception>

namespace {

// The template's control rectangles, in dialog units.
struct TemplateRect {
    int x, y, cx, cy;
};
constexpr int kDialogWidth = 303;
constexpr int kDialogHeight = 75;
constexpr TemplateRect kProgressRect{8, 31, 289, 14};
constexpr TemplateRect kStatusRect{10, 10, 163, 8};
constexpr TemplateRect kSloganRect{10, 54, 194, 8};

// The template asks for 9 point "MS Shell Dlg", which a Chinese system maps to a CJK face; here
// the same size in the CJK faces a Linux desktop has, the first one present winning.
QFont DialogFont()
{
    QFont font;
    font.setFamilies({"WenQuanYi Micro Hei", "Noto Sans CJK SC", "Source Han Sans SC", "Droid Sans Fallback",
                      "AR PL UMing CN"});
    font.setPointSize(9);
    return font;
}

bool DefaultLaunch(UpdateController& controller)
{
    return controller.worker().launch();
}

} // namespace

CLauncherDlg::CLauncherDlg(WorkerSteps steps, HandOver handOver)
    : QDialog(nullptr), m_steps(std::move(steps)), m_handOver(std::move(handOver)), m_uiCall(this),
      m_bridge(*this), m_timer(this)
{
    // The icon is compiled into the static app library, whose resource initialiser the linker
    // would otherwise drop.
    Q_INIT_RESOURCE(resources);
    if (!m_handOver.launch) {
        m_handOver.launch = DefaultLaunch;
    }
    if (!m_handOver.exit) {
        m_handOver.exit = EndProcess;
    }

    setWindowTitle(QString::fromUtf8(kWindowTitle));
    setWindowIcon(QIcon(QStringLiteral(":/launcher/icon.png")));
    // A caption with its close box and nothing else: no help button, no resizing.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFont(DialogFont());

    m_status = new QLabel(QString::fromUtf8(kTextChecking), this);
    m_status->setObjectName(QStringLiteral("status"));
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    m_slogan = new QLabel(QString::fromUtf8(kTextSlogan), this);
    m_slogan->setObjectName(QStringLiteral("slogan"));

    m_timer.setObjectName(QStringLiteral("refreshTimer"));
    m_timer.setInterval(kRefreshPeriodMs);
    connect(&m_timer, &QTimer::timeout, this, &CLauncherDlg::OnTimer);

    placeControls();
}

CLauncherDlg::~CLauncherDlg()
{
    m_uiCall.close();
    m_timer.stop();
    m_state.controller.reset();
}

ProgressWindow& CLauncherDlg::window()
{
    return m_bridge;
}

UpdateController* CLauncherDlg::controller() const
{
    return m_state.controller.get();
}

QSize CLauncherDlg::dialogUnitsToPixels(int x, int y) const
{
    // The dialog base units of the font: the average width of the Latin letters (rounded as
    // Windows rounds it) and the full character height.
    const QFontMetrics metrics(font());
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const int baseX = (letters / 26 + 1) / 2;
    const int baseY = metrics.height();
    return QSize((x * baseX + 2) / 4, (y * baseY + 4) / 8);
}

void CLauncherDlg::placeControls()
{
    setFixedSize(dialogUnitsToPixels(kDialogWidth, kDialogHeight));
    const int lineHeight = QFontMetrics(font()).height();
    const auto place = [&](QWidget* control, const TemplateRect& rect, bool textLine) {
        const QSize origin = dialogUnitsToPixels(rect.x, rect.y);
        const QSize size = dialogUnitsToPixels(rect.cx, rect.cy);
        // A text line never gets less than the font's line, so no glyph is cut.
        const int height = textLine ? std::max(size.height(), lineHeight) : size.height();
        control->setGeometry(origin.width(), origin.height(), size.width(), height);
    };
    place(m_progress, kProgressRect, false);
    place(m_status, kStatusRect, true);
    place(m_slogan, kSloganRect, true);
}

void CLauncherDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!m_initialised) {
        m_initialised = true;
        OnInitDialog();
    }
}

void CLauncherDlg::OnInitDialog()
{
    m_state.controller = std::make_unique<UpdateController>(&m_bridge, m_steps);
    try {
        m_state.controller->worker().start();
    } catch (const std::exception& error) {
        // No thread could be made: there will be no run, so say it failed instead of waiting.
        LogLine(error.what());
        m_status->setText(QString::fromStdString(FinishedText(1)));
    }
}

long CLauncherDlg::OnUpdateStarted()
{
    // start() on a running timer restarts its period; there is only ever this one timer.
    m_timer.start();
    return 1;
}

void CLauncherDlg::OnTimer()
{
    if (!m_state.controller) {
        return;
    }
    std::int32_t percent = 0;
    m_state.controller->getStatus(m_state.statusText, percent);
    m_status->setText(QString::fromStdString(m_state.statusText));
    m_progress->setValue(BarValue(percent));
}

long CLauncherDlg::OnUpdateFinished(std::int32_t result)
{
    m_timer.stop();
    if (result != kResultSuccess) {
        // The bar keeps its last position and the window stays until the player closes it.
        m_status->setText(QString::fromStdString(FinishedText(result)));
        return 1;
    }
    m_progress->setValue(100);
    if (m_steps.verify) {
        // A verifying run shows what it found and repaired until the player closes the window;
        // nothing is started.
        m_status->setText(m_state.controller ? QString::fromStdString(VerifySummary(
                                                   m_state.controller->worker().context().verifyReport))
                                             : QString::fromUtf8(kTextDone));
        return 1;
    }
    m_status->setText(QString::fromUtf8(kTextDone));
    const bool started = m_state.controller && m_handOver.launch(*m_state.controller);
    if (!started) {
        ShowErrorAlert(kCaptionFatal, kTextLaunchFailed);
    }
    m_handOver.exit(kExitHandedOver);
    return 1;
}

void CLauncherDlg::handleMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t /*lParam*/)
{
    switch (message) {
    case WM_UPDATE_STARTED:
        (void)OnUpdateStarted();
        break;
    case WM_UPDATE_FINISHED:
        (void)OnUpdateFinished(static_cast<std::int32_t>(wParam));
        break;
    default:
        break;
    }
}

void CLauncherDlg::keyPressEvent(QKeyEvent* event)
{
    // A dialog without buttons still closes on Enter, as it does on Esc.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CLauncherDlg::done(int result)
{
    // The modal loop ends here; a worker waiting for this window must not wait for ever.
    m_uiCall.close();
    QDialog::done(result);
}

void CLauncherDlg::Bridge::sendMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam)
{
    (void)m_dialog.m_uiCall.run(
        [this, message, wParam, lParam] { m_dialog.handleMessage(message, wParam, lParam); });
}
