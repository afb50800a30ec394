#pragma once
// The wait window, TForm_Wait: a borderless black strip in the middle of the screen, on
// top of everything, shown while a device search runs. A progress bar, the percent below it
// ("07 %") and the hint "Searching... Please wait !!", which scrolls up through its panel,
// comes back in from below and rests about two seconds once it is in place.
//
// The main window owns it: it is made when a search starts and deleted when the search
// ends. The owner sets the progress bar; the percent label follows it every 100 ms.
#include <QWidget>

class QFrame;
class QLabel;
class QProgressBar;
class QTimer;

namespace loomcan::engine::gui {

class TForm_Wait : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMoveIntervalMs = 50;
    static constexpr int kSuspendIntervalMs = 1000;
    static constexpr int kRefreshIntervalMs = 100;
    // The hint's top goes up by this much every move tick, starts again at kHintReenterTop
    // when it has gone above kHintLeaveTop, and rests when it is within 1 of 0.
    static constexpr int kHintStep = 2;
    static constexpr int kHintLeaveTop = -20;
    static constexpr int kHintReenterTop = 26;

    explicit TForm_Wait(QWidget* owner);
    ~TForm_Wait() override;

    // Shows the window centred on the screen of its owner (or the primary screen).
    void showCentred();

    QProgressBar* ProgressBar_Status = nullptr;
    QLabel* Label_Percent = nullptr;
    QFrame* Panel1 = nullptr;
    QLabel* Label_Hint = nullptr;
    QTimer* Timer_Move = nullptr;
    QTimer* Timer_Suspend = nullptr;
    QTimer* Timer_Refresh = nullptr;

public slots:
    void Timer_MoveTimer();
    void Timer_SuspendTimer();
    void Timer_RefreshTimer();

private:
    bool m_suspendNoted = false;  // the first suspend tick has passed
};

}  // namespace loomcan::engine::gui
