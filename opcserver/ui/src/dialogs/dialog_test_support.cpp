/*
 * Creates the one QApplication that the dialog tests share and, through the message box hook,
 * records boxes instead of showing them.
 */
#include "dialog_test_support.h"

#include "loomcan/opc/ui/dialog_classes.h"

namespace loomcan::opc::ui::testing {

QApplication& application() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv, so they must live as long as it does,
        // hence the statics.
        static int argc = 1;
        static char name[] = "opc_dialogs_test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

MessageBoxes::MessageBoxes() {
    SetMessageBoxHook([this](QWidget*, const QString& caption, const QString& text) {
        boxes.push_back({caption.toStdString(), text.toStdString()});
    });
}

MessageBoxes::~MessageBoxes() { SetMessageBoxHook(nullptr); }

std::vector<std::string> MessageBoxes::texts() const {
    std::vector<std::string> t;
    for (const auto& b : boxes) t.push_back(b.text);
    return t;
}

}  // namespace loomcan::opc::ui::testing
