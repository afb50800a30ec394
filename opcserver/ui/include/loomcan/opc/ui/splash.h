#pragma once
// The splash screen shown while the engine searches its hardware: a centred popup with the
// product picture. It closes once the engine's status leaves 10001 (checked every two
// seconds) or at the first key or mouse-button press anywhere in the program.
#include <QTimer>
#include <QWidget>

namespace loomcan::opc::ui {

class EngineCalls;

class SplashScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCheckPeriodMs = 2000;

    explicit SplashScreen(EngineCalls& engine, QWidget* parent = nullptr);
    ~SplashScreen() override;
    // One status check, as the timer makes it.
    void checkEngine();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    EngineCalls& m_engine;
    QTimer m_timer;
};

}  // namespace loomcan::opc::ui
