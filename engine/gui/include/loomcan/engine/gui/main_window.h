#pragma once
// The engine's main window, TForm_Main_Spindle: banner with "Search Again", the page
// control with the "Search CAN Devices" page (found devices, LoomCAN mapping table) and one
// page per worker, timers and the tray icon. It drives an EngineCore; closing the window
// closes the engine.
#include <QMainWindow>

namespace loomcan::engine {
class EngineCore;
}

namespace loomcan::engine::gui {

class TForm_Main_Spindle : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm_Main_Spindle(EngineCore& core, QWidget* parent = nullptr);
    ~TForm_Main_Spindle() override;

    // A show command from the control endpoint: 5 shows and raises, 0 hides.
    void applyShowCommand(int command);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    EngineCore& m_core;
};

}  // namespace loomcan::engine::gui
