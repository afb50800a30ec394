#pragma once
// The pictures of the engine window, drawn in code so they scale and need no files: the
// banner, the image list of the device tree and mapping list, and the tray animation.
#include <QIcon>
#include <QList>
#include <QPainter>
#include <QRect>

namespace loomcan::engine::gui {

// Positions in the image list of the device tree and the mapping list (ImageList1).
enum DeviceImage : int {
    kImageConverterSeries = 0,  // tree node of a converter family
    kImageBoardSeries = 1,      // tree node of the board family
    kImageConverter = 2,        // one converter or module
    kImageBoard = 3,            // one board
    kImagePort = 4,             // a row of the mapping list: one LoomCAN port
};
inline constexpr int kDeviceImageCount = 5;

// Number of frames of the tray animation; the frame counter cycles 0-10.
inline constexpr int kTrayFrameCount = 11;

// ImageList1: kDeviceImageCount icons, 16 and 32 pixels.
QList<QIcon> deviceImages();

// ImageList_TrayIcon: kTrayFrameCount icons.
QList<QIcon> trayFrames();

// Paints the banner picture into `area`, stretched to fill it; it leaves the first
// 150 pixels plain so that the button placed there stands out.
void paintBanner(QPainter& painter, const QRect& area);

}  // namespace loomcan::engine::gui
