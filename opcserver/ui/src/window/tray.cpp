/*
 * Puts an icon in the system tray from which the main window can be brought back. The menu lives
 * as long as the TrayIcon, while the icon itself is made on demand by show() and destroyed by
 * remove(). Both the menu entry and a double click lead to showWindow(), which also takes the icon
 * away.
 */
#include "loomcan/opc/ui/tray.h"

#include <QMainWindow>

#include "loomcan/opc/ui/artwork.h"
#include "loomcan/opc/ui/main_window.h"

namespace loomcan::opc::ui {

TrayIcon::TrayIcon(QMainWindow& window) : m_window(window) {
    m_menu.setTitle("Taskbar Menu");
    QAction* show = m_menu.addAction("&Show");
    show->setObjectName("trayShow");
    show->setData(kIdTrayShow);
    connect(show, &QAction::triggered, this, &TrayIcon::showWindow);
}

TrayIcon::~TrayIcon() = default;

bool TrayIcon::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayIcon::show() {
    // Without a system tray nothing is created, so visible() stays false.
    if (!available()) return;
    if (!m_icon) {
        m_icon = std::make_unique<QSystemTrayIcon>(appIcon());
        m_icon->setToolTip(kTrayTip);
        m_icon->setContextMenu(&m_menu);
        connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick) showWindow();
        });
    }
    m_icon->show();
}

void TrayIcon::remove() { m_icon.reset(); }

bool TrayIcon::visible() const { return m_icon && m_icon->isVisible(); }

void TrayIcon::showWindow() {
    m_window.showMaximized();
    m_window.raise();
    m_window.activateWindow();
    remove();
}

}  // namespace loomcan::opc::ui
