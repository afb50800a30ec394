/*
 * Paints the window's pictures with QPainter at run time: the device icons, the tray animation and
 * the banner. The icons share one path: drawnIcon prepares a painter on a 16-unit grid and runs a
 * drawing function once per size, so converterBox, boardCard and portConnector work in grid units,
 * not pixels. deviceImages and trayFrames return lists in which the position matters, because
 * callers pick an icon by index. paintBanner instead draws in pixels on the caller's painter and
 * puts that painter's state back at the end.
 */
#include "loomcan/engine/gui/artwork.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>
#include <cmath>
#include <functional>
#include <numbers>

namespace loomcan::engine::gui {
namespace {

// Draws one icon on a 16-unit grid at every size it is offered in.
QIcon drawnIcon(const std::function<void(QPainter&)>& draw) {
    // The drawing function runs again for each size, so the 32-pixel icon is drawn afresh and not
    // enlarged from the 16-pixel one.
    QIcon icon;
    for (const int size : {16, 32}) {
        QPixmap pixmap(size, size);
        // A new pixmap's pixels are undefined until filled; transparent leaves the area around the
        // shape see-through.
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Maps 16 units to the full pixmap: the factor is 1.0 for 16 pixels and 2.0 for 32.
        p.scale(size / 16.0, size / 16.0);
        draw(p);
        // Painting must end before the pixmap goes to the icon, and before the pixmap is destroyed
        // at the end of the loop body.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The LED is placed relative to the box, but the cable ends at the fixed grid point (15.5, 15), so
// withCable suits a box that leaves room to its right and below. For the box (1.5, 3.5, 11, 8) the
// cable leaves the right edge at (12.5, 8.5) and bends down to that corner.
void converterBox(QPainter& p, const QRectF& box, bool withCable) {
    QLinearGradient body(box.topLeft(), box.bottomLeft());
    body.setColorAt(0, QColor(0x5b, 0x9b, 0xe6));
    body.setColorAt(1, QColor(0x1f, 0x5a, 0xa8));
    p.setPen(QPen(QColor(0x12, 0x3c, 0x73), 0.8));
    p.setBrush(body);
    p.drawRoundedRect(box, 1.6, 1.6);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x7c, 0xf0, 0x5a));  // link LED
    p.drawEllipse(QPointF(box.left() + 2.4, box.top() + 2.4), 1.1, 1.1);
    if (withCable) {
        p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.3, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        QPainterPath cable(QPointF(box.right(), box.center().y() + 1));
        cable.cubicTo(QPointF(box.right() + 2, box.center().y() + 1), QPointF(box.right() + 1, 15),
                      QPointF(15.5, 15));
        p.drawPath(cable);
    }
}

void boardCard(QPainter& p, const QRectF& card) {
    p.setPen(QPen(QColor(0x0d, 0x4d, 0x1f), 0.8));
    p.setBrush(QColor(0x2e, 0x9a, 0x48));
    p.drawRect(card);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xe8, 0xc0, 0x3a));  // edge connector
    const double fingerTop = card.bottom() - 2.0;
    // The fingers are 1 unit wide with 1 unit between them, and the limit keeps the last one
    // inside the card. A card from x = 1 to 15 gets six, at 3, 5, 7, 9, 11 and 13.
    for (double x = card.left() + 2; x < card.right() - 1.5; x += 2.0) p.drawRect(QRectF(x, fingerTop, 1.0, 2.0));
    p.setBrush(QColor(0x22, 0x22, 0x22));  // controller chip
    // Position and size follow the card's size, so the chip keeps its proportions on the small
    // cards of the series icon and on the large single one.
    p.drawRect(QRectF(card.left() + card.width() * 0.45, card.top() + 1.8, card.width() * 0.35, card.height() * 0.4));
}

void portConnector(QPainter& p) {
    // A nine-pin bus connector seen from the front.
    QPainterPath shell;
    shell.moveTo(1.5, 4.0);
    shell.lineTo(14.5, 4.0);
    shell.lineTo(12.8, 12.0);
    shell.lineTo(3.2, 12.0);
    shell.closeSubpath();
    QLinearGradient metal(0, 4, 0, 12);
    metal.setColorAt(0, QColor(0xd8, 0xdc, 0xe0));
    metal.setColorAt(1, QColor(0x8a, 0x90, 0x98));
    p.setPen(QPen(QColor(0x4a, 0x50, 0x58), 0.8));
    p.setBrush(metal);
    p.drawPath(shell);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xe0, 0x6a, 0x10));
    // Five pins above four, both rows with a pitch of 2 units; the lower row starts 1 unit further
    // right, so its pins sit between the upper ones.
    for (int i = 0; i < 5; ++i) p.drawEllipse(QPointF(4.0 + i * 2.0, 6.8), 0.75, 0.75);
    for (int i = 0; i < 4; ++i) p.drawEllipse(QPointF(5.0 + i * 2.0, 9.4), 0.75, 0.75);
}

}  // namespace

// The append order must match the kImage constants named beside each entry, since the main window
// uses them as indexes into this list. In the two series icons the second shape is drawn over the
// first, which makes it the front one.
QList<QIcon> deviceImages() {
    QList<QIcon> images;
    images.append(drawnIcon([](QPainter& p) {  // kImageConverterSeries
        converterBox(p, QRectF(4.5, 1.5, 10, 7), false);
        converterBox(p, QRectF(1.5, 6.5, 10, 7), false);
    }));
    images.append(drawnIcon([](QPainter& p) {  // kImageBoardSeries
        boardCard(p, QRectF(4.5, 1.5, 11, 8));
        boardCard(p, QRectF(0.5, 6.5, 11, 8));
    }));
    images.append(drawnIcon([](QPainter& p) { converterBox(p, QRectF(1.5, 3.5, 11, 8), true); }));  // kImageConverter
    images.append(drawnIcon([](QPainter& p) { boardCard(p, QRectF(1.0, 3.0, 14, 10)); }));           // kImageBoard
    images.append(drawnIcon([](QPainter& p) { portConnector(p); }));                                  // kImagePort
    return images;
}

QList<QIcon> trayFrames() {
    // Eleven dots on a ring; the bright one walks round once per cycle, trailing two
    // fading ones behind it.
    QList<QIcon> frames;
    for (int frame = 0; frame < kTrayFrameCount; ++frame) {
        frames.append(drawnIcon([frame](QPainter& p) {
            QRadialGradient face(QPointF(6, 5), 12);
            face.setColorAt(0, QColor(0x3c, 0xb0, 0x5a));
            face.setColorAt(1, QColor(0x0b, 0x5c, 0x26));
            p.setPen(QPen(QColor(0x06, 0x3a, 0x18), 0.6));
            p.setBrush(face);
            p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3.2, 3.2);
            for (int dot = 0; dot < kTrayFrameCount; ++dot) {
                // Subtracting a quarter turn puts dot 0 at the top; as y grows downwards, higher
                // dot numbers follow clockwise.
                const double angle = 2 * std::numbers::pi * dot / kTrayFrameCount - std::numbers::pi / 2;
                const QPointF at(8 + 5.2 * std::cos(angle), 8 + 5.2 * std::sin(angle));
                // Steps by which this dot trails the bright one. Adding the count keeps the left
                // side of % from going negative: with eleven dots, frame 0 and dot 10 give (0 - 10
                // + 11) % 11 = 1, the dot just behind.
                const int behind = (frame - dot + kTrayFrameCount) % kTrayFrameCount;
                QColor colour(0xff, 0xff, 0xff);
                double radius = 1.0;
                if (behind == 0) {
                    colour = QColor(0xff, 0xf2, 0x4a);
                    radius = 1.55;
                } else if (behind <= 2) {
                    // Gives opacity 0.60 one step behind and 0.35 two steps behind. The second
                    // equals the resting dots' opacity and stands out by its larger radius alone.
                    colour.setAlphaF(0.85 - 0.25 * behind);
                    radius = 1.25;
                } else {
                    colour.setAlphaF(0.35);
                }
                p.setPen(Qt::NoPen);
                p.setBrush(colour);
                p.drawEllipse(at, radius, radius);
            }
        }));
    }
    return frames;
}

void paintBanner(QPainter& p, const QRect& area) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The clip is set before the translation because area is in the caller's coordinates. Later
    // text boxes are as wide as the whole banner and start well inside it, so the clip is what
    // stops them at its edge.
    p.setClipRect(area);
    const double w = area.width(), h = area.height();
    p.translate(area.topLeft());

    QLinearGradient ground(0, 0, w, 0);
    ground.setColorAt(0.0, QColor(0x00, 0x6a, 0x20));
    ground.setColorAt(0.55, QColor(0x0c, 0x8a, 0x34));
    ground.setColorAt(1.0, QColor(0x00, 0x58, 0x1c));
    p.fillRect(QRectF(0, 0, w, h), ground);
    QLinearGradient sheen(0, 0, 0, h);
    sheen.setColorAt(0.0, QColor(255, 255, 255, 46));
    sheen.setColorAt(0.5, QColor(255, 255, 255, 8));
    sheen.setColorAt(1.0, QColor(0, 0, 0, 40));
    p.fillRect(QRectF(0, 0, w, h), sheen);

    // The two bus wires with a node tapped on every so often.
    const double left = 150;
    const double wireHigh = h * 0.70, wireLow = h * 0.80;
    p.setPen(QPen(QColor(200, 255, 210, 90), 1.2));
    p.drawLine(QPointF(w * 0.38, wireHigh), QPointF(w, wireHigh));
    p.drawLine(QPointF(w * 0.38, wireLow), QPointF(w, wireLow));
    // Nodes start at 62 % of the width and repeat every 64 pixels up to 20 pixels before the right
    // edge: a width of 855 gives five, from x = 530 to 786. The wire pen is set again on each pass
    // because the node's box changes it.
    for (double x = w * 0.62; x < w - 20; x += 64) {
        p.setPen(QPen(QColor(200, 255, 210, 90), 1.2));
        p.drawLine(QPointF(x, wireHigh), QPointF(x, h * 0.34));
        p.drawLine(QPointF(x + 6, wireLow), QPointF(x + 6, h * 0.34));
        p.setPen(QPen(QColor(220, 255, 225, 140), 1.0));
        p.setBrush(QColor(255, 255, 255, 36));
        p.drawRoundedRect(QRectF(x - 7, h * 0.14, 20, h * 0.22), 3, 3);
    }

    // A frame on the wire: dominant and recessive bits, fading to the right.
    QPainterPath bits;
    const double top = h * 0.40, bottom = h * 0.56;
    double x = w * 0.40;
    bits.moveTo(x, bottom);
    // Each bit adds a vertical step to its level and then a flat run of 9 pixels; equal neighbours
    // make the step zero long. The 18 bits span 162 pixels whatever the banner's width.
    const int pattern[] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 0, 1};
    for (const int bit : pattern) {
        const double y = bit ? top : bottom;
        bits.lineTo(x, y);
        x += 9;
        bits.lineTo(x, y);
    }
    // x now holds the end of the last bit, so the fade covers exactly the length of the trace.
    QLinearGradient fade(w * 0.40, 0, x, 0);
    fade.setColorAt(0, QColor(255, 255, 255, 0));
    fade.setColorAt(0.3, QColor(255, 255, 255, 120));
    fade.setColorAt(1, QColor(255, 255, 255, 20));
    p.setPen(QPen(QBrush(fade), 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawPath(bits);

    // The name.
    QFont title(p.font());
    title.setBold(true);
    // At a height of 61 this gives 25 pixels; the lower bound keeps the name readable on a very
    // flat banner.
    title.setPixelSize(std::max(12, static_cast<int>(h * 0.42)));
    p.setFont(title);
    const QRectF titleBox(left + 16, h * 0.08, w, h * 0.55);
    // The dark copy, shifted by 1.2 pixels, must come first so that the white text lies on top of
    // its shadow.
    p.setPen(QColor(0, 0, 0, 70));
    p.drawText(titleBox.translated(1.2, 1.2), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("LoomCAN"));
    p.setPen(Qt::white);
    p.drawText(titleBox, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("LoomCAN"));
    const double titleWidth = QFontMetricsF(title).horizontalAdvance(QStringLiteral("LoomCAN"));

    // The painter still holds the bold title font, so the copy has to switch bold off.
    QFont subtitle(p.font());
    subtitle.setBold(false);
    subtitle.setPixelSize(std::max(9, static_cast<int>(h * 0.20)));
    p.setFont(subtitle);
    p.setPen(QColor(220, 255, 225));
    p.drawText(QRectF(left + 16, h * 0.58, w, h * 0.36), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Spindle  \u00b7  CAN engine"));
    p.setPen(QColor(255, 242, 74));
    // The name starts at left + 16, so the dot stands 8 pixels after its measured end.
    p.drawText(QRectF(left + 24 + titleWidth, h * 0.08, w, h * 0.55), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("\u25cf"));
    p.restore();
}

}  // namespace loomcan::engine::gui
