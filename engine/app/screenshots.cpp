// spindle-screenshots: runs the engine with its window on the display it is given (an Xvfb
// server in scripts/screenshots.sh) and on whatever plant is running, and saves three
// pictures of it into the directory it is given:
//   wait-window.png  the main window with the wait window during the device search
//   main-window.png  the "Search CAN Devices" page once the plant is mapped
//   worker-page.png  the first worker's page with "Show Message" on both sides while frames
//                    go out of its port and come in from the port after it
// Start it with no searched-device file so that a search runs. It exits 0 once all three
// are saved, 1 when something does not happen within its time limits.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QProgressBar>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>

#include "loomcan/engine/engine_core.h"
#include "loomcan/engine/gui/main_window.h"
#include "loomcan/engine/gui/port_page.h"
#include "loomcan/engine/gui/wait_window.h"
#include "loomcan/loomcan.h"

namespace {

using namespace loomcan::engine;
using namespace loomcan::engine::gui;

constexpr std::uint8_t kOneMegabit = 8;

// What the screen shows of the main window (the wait window included, which sits on top).
bool saveWindowArea(const QWidget& window, const QString& path) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return false;
    const QRect area = window.frameGeometry();
    const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    if (shot.isNull() || !shot.save(path)) return false;
    std::printf("wrote %s\n", qPrintable(path));
    return true;
}

class Shooter : public QObject {
public:
    Shooter(EngineCore& core, TForm_Main_Spindle& window, QString directory)
        : m_core(core), m_window(window), m_dir(std::move(directory)) {
        connect(&m_tick, &QTimer::timeout, this, [this] { step(); });
        m_tick.start(50);
        m_clock.start();
    }
    int result() const { return m_result; }

private:
    void fail(const char* what) {
        std::fprintf(stderr, "spindle-screenshots: %s\n", what);
        m_result = 1;
        finish();
    }
    void finish() {
        m_tick.stop();
        QApplication::quit();
    }
    bool after(qint64 ms) const { return m_clock.elapsed() >= ms; }
    void next() {
        ++m_phase;
        m_clock.restart();
    }

    void step() {
        switch (m_phase) {
            case 0:  // the search runs: wait until its progress shows, then a moment to paint
                if (TForm_Wait* wait = m_window.waitWindow(); wait != nullptr && wait->ProgressBar_Status->value() > 0) {
                    if (m_seenProgressAt < 0) m_seenProgressAt = m_clock.elapsed();
                    if (m_clock.elapsed() - m_seenProgressAt >= 700) {
                        if (!saveWindowArea(m_window, m_dir + "/wait-window.png")) return fail("could not save the wait window");
                        next();
                    }
                } else if (!m_core.searching() || after(30000)) {
                    return fail("no search ran (remove the searched-device file first)");
                }
                return;
            case 1:  // mapped: the tree and the mapping list, a second after the search ended
                if (m_core.searching()) {
                    if (after(60000)) fail("the search did not end");
                    return;
                }
                if (m_searchEndedAt < 0) m_searchEndedAt = m_clock.elapsed();
                if (m_clock.elapsed() - m_searchEndedAt < 1000) return;
                if (m_core.mapping().ports.size() < 2) return fail("the plant has fewer than two CAN ports");
                if (!saveWindowArea(m_window, m_dir + "/main-window.png")) return fail("could not save the main window");
                startTraffic();
                next();
                return;
            case 2:  // traffic both ways on the first worker's page
                sendFrames();
                if (!after(2500)) return;
                if (!saveWindowArea(m_window, m_dir + "/worker-page.png")) return fail("could not save the worker page");
                LoomCAN_CloseCAN(m_shown);
                LoomCAN_CloseCAN(m_peer);
                m_result = 0;
                finish();
                return;
        }
    }

    void startTraffic() {
        m_shown = m_core.mapping().ports[0].loomcanPort;
        m_peer = m_core.mapping().ports[1].loomcanPort;
        LoomCAN_OpenCAN(m_shown, kOneMegabit);
        LoomCAN_OpenCAN(m_peer, kOneMegabit);
        m_window.PageControl_Main->setCurrentIndex(1);
        if (auto* page = qobject_cast<PortPage*>(m_window.PageControl_Main->currentWidget())) {
            page->radio(Side::CanIn, ViewMode::Show)->click();
            page->radio(Side::CanOut, ViewMode::Show)->click();
        }
    }

    // Every tick: a frame out of the shown port and one in from its peer; what arrives is
    // read so that the rings never fill.
    void sendFrames() {
        if (m_clock.elapsed() < 300) return;  // the workers open their hardware first
        std::uint8_t out[8] = {0x11, 0x22, 0x33, 0x44, static_cast<std::uint8_t>(m_count >> 8),
                               static_cast<std::uint8_t>(m_count)};
        LoomCAN_Send(m_shown, 0x120, 0, 0, 6, out);
        std::uint8_t in[8] = {0xA5, static_cast<std::uint8_t>(m_count), 0, 0, 0, 0, 0, 0x5A};
        LoomCAN_Send(m_peer, 0x18FEF100u | (m_count & 0xFF), 1, 0, 8, in);
        ++m_count;
        std::uint32_t id = 0;
        std::uint8_t mode = 0, rtr = 0, length = 0, data[8];
        std::uint64_t stamp = 0;
        for (std::uint32_t port : {m_shown, m_peer})
            while (LoomCAN_Receive(port, &id, &mode, &rtr, &length, data, &stamp) == BOBN_OK) {
            }
    }

    EngineCore& m_core;
    TForm_Main_Spindle& m_window;
    QString m_dir;
    QTimer m_tick;
    QElapsedTimer m_clock;
    qint64 m_seenProgressAt = -1;
    qint64 m_searchEndedAt = -1;
    int m_phase = 0;
    int m_result = 1;
    std::uint32_t m_shown = 0, m_peer = 0, m_count = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: spindle-screenshots <output directory>\n");
        return 2;
    }
    QApplication app(argc, argv);
    app.setApplicationName("Spindle");
    const QString dir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    EngineCore core;
    core.context().mainThread.setWake(
        [&app, &core] { QMetaObject::invokeMethod(&app, [&core] { core.context().mainThread.drain(); }, Qt::QueuedConnection); });
    core.create();
    TForm_Main_Spindle window(core);
    core.setView(&window);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window.move(screen->geometry().center() - window.rect().center());
    window.show();
    core.start();
    Shooter shooter(core, window, dir);
    app.exec();
    core.context().mainThread.setWake(nullptr);
    if (!core.closed()) core.close();
    core.setView(nullptr);
    return shooter.result();
}
