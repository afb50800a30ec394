#pragma once
// What the dialog tests share: the offscreen application and a recorder of message boxes.
#include <string>
#include <vector>

#include <QApplication>
#include <QString>

namespace loomcan::opc::ui::testing {

// The process's QApplication on the offscreen platform.
QApplication& application();

// Records every message box while it lives (and answers it at once).
class MessageBoxes {
public:
    struct Box {
        std::string caption;
        std::string text;
    };
    MessageBoxes();
    ~MessageBoxes();
    MessageBoxes(const MessageBoxes&) = delete;
    MessageBoxes& operator=(const MessageBoxes&) = delete;

    // The texts shown so far.
    std::vector<std::string> texts() const;
    std::vector<Box> boxes;
};

}  // namespace loomcan::opc::ui::testing
