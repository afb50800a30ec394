/*
 * Paints the program's pictures at run time with QPainter, with no image files behind them. The
 * icons share plate(), a rounded gradient square with a short sign; commandIcon() gets the colour
 * and sign for it from glyphOf(). The splash works in two steps: splashTexts() chooses text, font
 * and box for a given area, and paintSplash() draws the background first and those texts over it.
 * Nothing is kept between calls, so an icon is painted anew on each request.
 */
#include "loomcan/opc/ui/artwork.h"

#include <QFont>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainterPath>

#include "loomcan/opc/ui/main_window.h"

namespace loomcan::opc::ui {
namespace {

constexpr int kIconSize = 32;

struct Glyph {
    QColor colour;
    // Points at a string literal, so nobody frees it; commandIcon() reads it as UTF-8.
    const char* text;
};

// The toolbar's pictures: a rounded plate per command family with a short sign on it.
Glyph glyphOf(int id) {
    const QColor file(0x3B, 0x6E, 0xA8), add(0x2E, 0x8B, 0x57), edit(0xB8, 0x6B, 0x1E), help(0x6A, 0x4C, 0x93),
        tool(0x8B, 0x1A, 0x1A), grey(0x80, 0x80, 0x80);
    switch (id) {
        case kIdFileNew: return {file, "+"};
        case kIdFileOpen: return {file, "\u25B2"};
        case kIdFileSave: return {file, "\u25BC"};
        case kIdFileSaveAs: return {file, "\u25BC+"};
        case kIdAddNewDevice: return {add, "D"};
        case kIdAddNewGroup: return {add, "G"};
        case kIdAddNewTag: return {add, "T"};
        case kIdDebugLogging: return {tool, "!"};
        case kIdSearchModules: return {tool, "?"};
        case kIdMonitor: return {tool, "\u25C9"};
        case kIdEditCut: return {edit, "\u2702"};
        case kIdEditCopy: return {edit, "\u2750"};
        case kIdEditPaste: return {edit, "\u2193"};
        case kIdEditDelete: return {edit, "\u2715"};
        case kIdPreview: return {grey, "\u25A1"};
        case kIdPrint: return {grey, "P"};
        case kIdHelpManual: return {help, "M"};
        case kIdHelpOnline: return {help, "W"};
        case kIdHelpMail: return {help, "@"};
        case kIdAppAbout: return {help, "i"};
        case kIdAppExit: return {tool, "\u2192"};
        // An id without a case still gets a picture, a blank grey plate. The Properties and engine
        // window commands end here.
        default: return {grey, ""};
    }
}

QPixmap plate(const QColor& colour, const QString& text, int size) {
    QPixmap pm(size, size);
    // A new pixmap has undefined content; without this the corners outside the rounded plate would
    // show it.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, size);
    g.setColorAt(0, colour.lighter(140));
    g.setColorAt(1, colour);
    p.setBrush(g);
    p.setPen(QPen(colour.darker(150), 1));
    // The half pixel puts the one-pixel outline on whole pixels: at size 32 the edge runs at 1.5
    // and covers pixel 1 exactly.
    p.drawRoundedRect(QRectF(1.5, 1.5, size - 3, size - 3), size / 6.0, size / 6.0);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(text.size() > 1 ? size * 2 / 5 : size * 3 / 5);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, text);
    return pm;
}

}  // namespace

QIcon commandIcon(int commandId) {
    const Glyph g = glyphOf(commandId);
    QIcon icon;
    icon.addPixmap(plate(g.colour, QString::fromUtf8(g.text), kIconSize));
    // With a picture of its own for the disabled state, Qt does not derive one from the coloured
    // plate.
    icon.addPixmap(plate(QColor(0xB0, 0xB0, 0xB0), QString::fromUtf8(g.text), kIconSize), QIcon::Disabled);
    return icon;
}

QIcon deviceIcon() { return QIcon(plate(QColor(0x2E, 0x8B, 0x57), "C", 16)); }
QIcon groupIcon() { return QIcon(plate(QColor(0xC8, 0x9B, 0x2A), "G", 16)); }
QIcon tagIcon(bool output) {
    return QIcon(plate(output ? QColor(0xB8, 0x6B, 0x1E) : QColor(0x3B, 0x6E, 0xA8), output ? "\u2192" : "\u2190", 16));
}

QIcon appIcon() {
    QIcon icon;
    // Several sizes let Qt pick a matching one; aboutPicture() uses the 64 pixel plate.
    for (int size : {16, 32, 64}) icon.addPixmap(plate(QColor(0x1F, 0x4E, 0x79), "V", size));
    return icon;
}

void paintSplash(QPainter& p, const QRect& area) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(area.topLeft(), area.bottomRight());
    g.setColorAt(0, QColor(0x1F, 0x4E, 0x79));
    g.setColorAt(1, QColor(0x0B, 0x1F, 0x33));
    p.fillRect(area, g);
    // A bus line with nodes hanging from it.
    const int y = area.top() + area.height() * 2 / 3;
    p.setPen(QPen(QColor(0x9F, 0xD3, 0xFF), 3));
    p.drawLine(area.left() + 30, y, area.right() - 30, y);
    for (int i = 0; i < 5; ++i) {
        // Multiplied before the division, so rounding does not add up from node to node. In an
        // area 480 wide the nodes stand 60, 150, 240, 330 and 420 from the left; a width below 120
        // would reverse their order.
        const int x = area.left() + 60 + i * (area.width() - 120) / 4;
        p.drawLine(x, y, x, y - 30);
        p.setBrush(QColor(0x2E, 0x8B, 0x57));
        p.drawRoundedRect(QRect(x - 14, y - 52, 28, 22), 4, 4);
    }
    p.setPen(Qt::white);
    // The call is made once, before the loop sets a font, so the sizes build on the painter's own
    // font.
    for (const SplashText& t : splashTexts(p.font(), area)) {
        p.setFont(t.font);
        p.drawText(t.box, t.flags, t.text);
    }
    p.restore();
}

std::vector<SplashText> splashTexts(const QFont& base, const QRect& area) {
    // Pixel sizes follow the picture's height; a text wider than its box gets smaller.
    auto fitted = [](QFont f, int pixels, const QString& text, int width) {
        // Set first because a font given in points reports a pixel size of -1. The search stops at
        // 6 pixels, so a very long text can still be wider than its box.
        f.setPixelSize(pixels);
        while (f.pixelSize() > 6 && QFontMetrics(f).horizontalAdvance(text) > width) f.setPixelSize(f.pixelSize() - 1);
        return f;
    };
    QFont bold = base;
    bold.setBold(true);
    QFont plain = base;
    plain.setBold(false);
    std::vector<SplashText> texts;
    const QString title = QStringLiteral("Vestrel.CAN DA Server");
    const QRect titleBox = area.adjusted(20, 20, -20, -area.height() / 2);
    // In an area 320 high the title starts at 40 pixels and the two other texts at 20, before any
    // shrinking.
    texts.push_back({title, fitted(bold, area.height() / 8, title, titleBox.width()), titleBox, Qt::AlignLeft | Qt::AlignTop});
    const QString line = QStringLiteral("ORVANE  \u00B7  OPC Data Access for CAN series products");
    const QRect lineBox = area.adjusted(22, area.height() / 5 + 10, -20, 0);
    texts.push_back({line, fitted(plain, area.height() / 16, line, lineBox.width()), lineBox, Qt::AlignLeft | Qt::AlignTop});
    const QString searching = QStringLiteral("Searching CAN devices...");
    const QRect searchingBox = area.adjusted(20, 0, -20, -10);
    texts.push_back({searching, fitted(plain, area.height() / 16, searching, searchingBox.width()), searchingBox,
                     Qt::AlignRight | Qt::AlignBottom});
    return texts;
}

QPixmap aboutPicture() {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    appIcon().paint(&p, pm.rect());
    return pm;
}

}  // namespace loomcan::opc::ui
