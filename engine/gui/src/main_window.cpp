#include "loomcan/engine/gui/main_window.h"

#include <QCloseEvent>

#include "loomcan/engine/engine_core.h"

namespace loomcan::engine::gui {

TForm_Main_Spindle::TForm_Main_Spindle(EngineCore& core, QWidget* parent) : QMainWindow(parent), m_core(core) {
    setObjectName("TForm_Main_Spindle");
    setWindowTitle("Spindle");
    resize(855, 650);
}

TForm_Main_Spindle::~TForm_Main_Spindle() = default;

void TForm_Main_Spindle::applyShowCommand(int command) {
    if (command == 0) {
        hide();
        return;
    }
    showNormal();
    raise();
    activateWindow();
}

void TForm_Main_Spindle::closeEvent(QCloseEvent* event) {
    if (!m_core.closed()) m_core.close();
    event->accept();
}

}  // namespace loomcan::engine::gui
