/*
 * Shows a frameless window in the middle of the primary screen until the engine has left its
 * starting state or the user presses a key or mouse button. A timer polls the engine, while an
 * event filter on the application sees the input; both ways end in close().
 */
#include "loomcan/opc/ui/splash.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include "loomcan/loomcan.h"
#include "loomcan/opc/ui/artwork.h"
#include "loomcan/opc/ui/engine_calls.h"

namespace loomcan::opc::ui {

SplashScreen::SplashScreen(EngineCalls& engine, QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), m_engine(engine) {
    setObjectName("splash");
    // Closing also deletes the object, so it must be created with new, and a plain pointer to it
    // must not be used after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(480, 280);
    if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->geometry().center() - rect().center());
    connect(&m_timer, &QTimer::timeout, this, &SplashScreen::checkEngine);
    m_timer.start(kCheckPeriodMs);
    // Any key or mouse button anywhere in the program closes it.
    qApp->installEventFilter(this);
}

SplashScreen::~SplashScreen() { qApp->removeEventFilter(this); }

void SplashScreen::checkEngine() {
    if (m_engine.EngineStatus() != LOOMCAN_ENGINE_STARTING) {
        m_timer.stop();
        close();
    }
}

void SplashScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintSplash(p, rect());
}

bool SplashScreen::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::NonClientAreaMouseButtonPress:
            m_timer.stop();
            // The close is queued so that it runs after this filter has returned. The key or click
            // is not swallowed and still reaches its receiver.
            QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
            break;
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace loomcan::opc::ui
