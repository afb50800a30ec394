#pragma once
// The server window's pictures, drawn in code: command icons of the toolbar, the device and
// tag images of the views, the splash and about pictures and the tray icon.
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QRect>

namespace loomcan::opc::ui {

QIcon commandIcon(int commandId);
QIcon deviceIcon();
QIcon groupIcon();
QIcon tagIcon(bool output);
QIcon appIcon();
// The splash picture and the about box's picture, drawn into `area`.
void paintSplash(QPainter& painter, const QRect& area);
QPixmap aboutPicture();

}  // namespace loomcan::opc::ui
