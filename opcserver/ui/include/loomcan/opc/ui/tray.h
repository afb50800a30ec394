#pragma once
// The notification-area icon of the server window: shown while the window is hidden (only
// where the desktop has a tray); a double click shows the window, the menu's "&Show"
// maximises and shows it and takes the icon away.
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

class QMainWindow;

namespace loomcan::opc::ui {

class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(QMainWindow& window);
    ~TrayIcon() override;

    static bool available();
    void show();
    void remove();
    bool visible() const;
    QMenu& menu() { return m_menu; }
    // What a double click or "&Show" does.
    void showWindow();

private:
    QMainWindow& m_window;
    QMenu m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
};

}  // namespace loomcan::opc::ui
