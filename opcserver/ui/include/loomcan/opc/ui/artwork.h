#pragma once
// The server window's pictures, drawn in code: command icons of the toolbar, the device and
// tag images of the views, the splash and about pictures and the tray icon.
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <vector>

namespace loomcan::opc::ui {

QIcon commandIcon(int commandId);
QIcon deviceIcon();
QIcon groupIcon();
QIcon tagIcon(bool output);
QIcon appIcon();
// The splash picture and the about box's picture, drawn into `area`.
void paintSplash(QPainter& painter, const QRect& area);
// The texts of the splash picture: each with the font it is drawn in (made smaller where
// the desktop's font would not fit) and the box it is drawn into.
struct SplashText {
    QString text;
    QFont font;
    QRect box;
    int flags;
};
std::vector<SplashText> splashTexts(const QFont& base, const QRect& area);
QPixmap aboutPicture();

}  // namespace loomcan::opc::ui
