/*
 * Builds a frameless, always-on-top strip with a progress bar, a large percentage and a hint that
 * scrolls through a small panel, all driven by three timers. The scroll and rest timers take
 * turns: one stops itself and starts the other, so the hint climbs, pauses at its home position
 * and climbs again. The third runs throughout and copies the bar's value into the percentage, so
 * whoever reports progress need only set the bar.
 */
#include "loomcan/engine/gui/wait_window.h"

#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <algorithm>

namespace loomcan::engine::gui {

namespace {

constexpr QRgb kBlack = qRgb(0x00, 0x00, 0x00);
constexpr QRgb kLime = qRgb(0x00, 0xFF, 0x00);
constexpr QRgb kAqua = qRgb(0x00, 0xFF, 0xFF);

// Auto-fill is needed because a child widget otherwise leaves its Window colour unpainted and
// shows its parent through.
void setColours(QWidget* widget, QRgb background, QRgb text) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, QColor(background));
    palette.setColor(QPalette::WindowText, QColor(text));
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

}  // namespace

TForm_Wait::TForm_Wait(QWidget* owner)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("Form_Wait");
    setWindowTitle(QStringLiteral("Searching...."));
    setFixedSize(585, 78);
    setColours(this, kBlack, kLime);
    setCursor(Qt::WaitCursor);

    ProgressBar_Status = new QProgressBar(this);
    ProgressBar_Status->setObjectName("ProgressBar_Status");
    ProgressBar_Status->setGeometry(24, 32, 537, 16);
    ProgressBar_Status->setRange(0, 100);
    // A bar that was never set reads -1; the search starts at 0 %.
    ProgressBar_Status->setValue(0);
    ProgressBar_Status->setTextVisible(false);

    // This text stands only until the first Timer_Refresh tick replaces it with the bar's value.
    Label_Percent = new QLabel(QStringLiteral("50 %"), this);
    Label_Percent->setObjectName("Label_Percent");
    QFont percentFont(QStringLiteral("Times New Roman"));
    percentFont.setPointSize(19);
    percentFont.setBold(true);
    Label_Percent->setFont(percentFont);
    setColours(Label_Percent, kBlack, kLime);
    Label_Percent->move(272, 52);
    // The strip grows below the bar as far as the big percentage needs ("100 %" in the
    // desktop's fallback for the font may be taller than the designed 26 px).
    const QFontMetrics percentMetrics(percentFont);
    // A font height of 30 gives 52 + 30 + 2 = 84, while 20 gives 74 and the height stays 78. The
    // label's resize below reads the new height, so it must come after.
    setFixedSize(width(), std::max(height(), 52 + percentMetrics.height() + 2));
    Label_Percent->resize(width() - 272, height() - 52);
    Label_Percent->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // The hint is this panel's child and so is clipped to its 23 pixels, which makes it vanish at
    // the top and rise from the bottom.
    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFrameShape(QFrame::NoFrame);
    Panel1->setGeometry(184, 8, 217, 23);
    setColours(Panel1, kBlack, kAqua);

    Label_Hint = new QLabel(QStringLiteral("Searching... Please wait !!"), Panel1);
    Label_Hint->setObjectName("Label_Hint");
    setColours(Label_Hint, kBlack, kAqua);
    // 16-point bold, made smaller only where the desktop's font would not fit the panel.
    QFont hintFont = Label_Hint->font();
    hintFont.setBold(true);
    // Tries 16 down to 9 points; if none fits, the hint keeps 9 and may be cut off.
    for (int points = 16; points > 8; --points) {
        hintFont.setPointSize(points);
        if (QFontMetrics(hintFont).horizontalAdvance(Label_Hint->text()) <= Panel1->width()) break;
    }
    Label_Hint->setFont(hintFont);
    Label_Hint->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label_Hint->setGeometry(0, 0, Panel1->width(), Panel1->height());

    Timer_Move = new QTimer(this);
    Timer_Move->setObjectName("Timer_Move");
    Timer_Move->setInterval(kMoveIntervalMs);
    connect(Timer_Move, &QTimer::timeout, this, &TForm_Wait::Timer_MoveTimer);
    Timer_Suspend = new QTimer(this);
    Timer_Suspend->setObjectName("Timer_Suspend");
    Timer_Suspend->setInterval(kSuspendIntervalMs);
    connect(Timer_Suspend, &QTimer::timeout, this, &TForm_Wait::Timer_SuspendTimer);
    Timer_Refresh = new QTimer(this);
    Timer_Refresh->setObjectName("Timer_Refresh");
    Timer_Refresh->setInterval(kRefreshIntervalMs);
    connect(Timer_Refresh, &QTimer::timeout, this, &TForm_Wait::Timer_RefreshTimer);
    Timer_Move->start();
    Timer_Refresh->start();
}

TForm_Wait::~TForm_Wait() = default;

void TForm_Wait::showCentred() {
    QScreen* screen = parentWidget() != nullptr ? parentWidget()->screen() : nullptr;
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    // Screen geometry is in desktop coordinates, so this also centres on a secondary screen. With
    // no screen the position is left alone.
    if (screen != nullptr) move(screen->geometry().center() - rect().center());
    show();
    raise();
}

void TForm_Wait::Timer_MoveTimer() {
    int top = Label_Hint->y() - kHintStep;
    // With a step of 2, -20 leads to -22, which becomes 26, just below the panel; 13 more ticks
    // bring it to 0.
    if (top < kHintLeaveTop) top = kHintReenterTop;
    Label_Hint->move(Label_Hint->x(), top);
    if (top >= -1 && top <= 1) {
        Timer_Move->stop();
        // Cleared for each rest, or the next one would end after a single tick.
        m_suspendNoted = false;
        Timer_Suspend->start();
    }
}

void TForm_Wait::Timer_SuspendTimer() {
    // Two ticks of 1000 ms make a rest of about two seconds.
    if (!m_suspendNoted) {
        m_suspendNoted = true;
        return;
    }
    Timer_Suspend->stop();
    Label_Hint->move(Label_Hint->x(), -kHintStep);
    Timer_Move->start();
}

void TForm_Wait::Timer_RefreshTimer() {
    Label_Percent->setText(QString::asprintf("%02d %%", std::max(ProgressBar_Status->value(), 0)));
}

}  // namespace loomcan::engine::gui
