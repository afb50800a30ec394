// What the dialogs share: the message box hook, the hexadecimal fields, the port list text
// and the byte texts of the tag database.
#include <array>
#include <cstdio>
#include <utility>

#include <QByteArray>
#include <QGuiApplication>
#include <QMessageBox>
#include <QStringDecoder>

#include "loomcan/opc/ui/dialog_classes.h"

namespace loomcan::opc::ui {
namespace {

// The function-local static is built on first use, and the reference lets SetMessageBoxHook
// replace the same object that ShowMessageBox calls.
MessageBoxHook& hook() {
    static MessageBoxHook h;
    return h;
}

bool isBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// Returns -1 for a character that is no hexadecimal digit; ParseHexByte uses that as its stop
// condition.
int hexDigit(QChar c) {
    if (c >= u'0' && c <= u'9') return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f') return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c.unicode() - u'A' + 10;
    return -1;
}

struct Family {
    std::uint32_t code;
    const char* name;
};
constexpr Family kFamilies[] = {
    {1000, "Gannet"},     {1001, "Plover"},     {1002, "Dunlin"},     {1003, "Tarrock-1"},  {1004, "Tarrock-2"},
    {2000, "Corvina-A2"}, {2001, "Corvina-A4"}, {2002, "Corvina-B2"}, {2003, "Corvina-B4"}, {2004, "Corvina-C2"},
    {2005, "Corvina-C4"}, {2006, "Skelda-2"},   {2007, "Skelda-4"},
};
// Widths to which PortFamilyName pads a name, so that the columns after it in the port list line
// up.
constexpr std::size_t kConverterColumn = 23;
constexpr std::size_t kBoardColumn = 17;
constexpr std::uint32_t kGannet = 1000;
constexpr std::uint32_t kFirstBoardCode = 2000;

// Windows-1252 characters of the bytes 0x80-0x9F; the five unassigned bytes stand for
// themselves.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

// An empty hook, such as nullptr, brings the real message boxes back.
void SetMessageBoxHook(MessageBoxHook h) { hook() = std::move(h); }

// Note the order of arguments: callers pass the text before the caption, the hook receives the
// title before the text. Without a hook the call blocks in exec() until the user closes the box,
// so callers release their locks first.
void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption) {
    const QString title = caption.isEmpty() ? QGuiApplication::applicationDisplayName() : caption;
    if (hook()) {
        hook()(parent, title, text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, parent);
    box.exec();
}

// Reads at most two characters, blanks and sign included, and stops at the first one that is no
// digit. "1F3" gives 0x1F, " A" gives 10, and an empty or non-hexadecimal text gives 0 without
// reporting an error.
std::uint8_t ParseHexByte(const QString& text) {
    const QString t = text.left(2);
    qsizetype i = 0;
    while (i < t.size() && isBlank(t[i])) ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
        negative = t[i] == u'-';
        ++i;
    }
    unsigned value = 0;
    for (; i < t.size() && hexDigit(t[i]) >= 0; ++i) value = value * 16 + static_cast<unsigned>(hexDigit(t[i]));
    // Unsigned negation wraps, and the mask below keeps the low byte: "-1" gives 0xFF and "-F"
    // gives 0xF1.
    if (negative) value = 0u - value;
    return static_cast<std::uint8_t>(value & 0xFFu);
}

// Looks the code up and pads the name with spaces: "Plover" gets 17 of them to reach 23,
// "Corvina-A2" gets 7 to reach 17. A longer name is not cut, so "Unknown(4294967295)" keeps its 19
// characters.
std::string PortFamilyName(std::uint32_t type) {
    std::string name;
    for (const auto& f : kFamilies)
        if (f.code == type) name = f.name;
    if (name.empty()) name = "Unknown(" + std::to_string(type) + ")";
    const std::size_t column = type >= kFirstBoardCode ? kBoardColumn : kConverterColumn;
    if (name.size() < column) name.append(column - name.size(), ' ');
    return name;
}

QString PortInfoText(const std::vector<PortInfo>& ports) {
    if (ports.empty()) return QStringLiteral("No any CAN Device exist!!");
    std::string text = "LoomCAN Port --- CAN Device Name --- CAN Device ID --- CAN Port\n";
    char line[256];
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const PortInfo& p = ports[i];
        const std::string family = PortFamilyName(p.type);
        // The %02d below needs an int, not a std::size_t.
        const int index = static_cast<int>(i);
        if (p.type == kGannet) {
            char address[16];
            // The id holds an address with its first number in the highest byte: 0xC0A80001 prints
            // as 192.168.0.1. The longest result has 15 characters, which just fits with the
            // terminator.
            std::snprintf(address, sizeof address, "%u.%u.%u.%u", (p.id >> 24) & 0xFFu, (p.id >> 16) & 0xFFu,
                          (p.id >> 8) & 0xFFu, p.id & 0xFFu);
            std::snprintf(line, sizeof line, "        %02d         --- %s --- %10s --- %02d \n", index, family.c_str(),
                          address, p.hwPort);
        } else {
            // Other families print the id as a signed decimal number, so 5 shows as 05 and
            // 0xFFFFFFFF as -1.
            std::snprintf(line, sizeof line, "        %02d         --- %s ---           %02d           ---    %02d \n",
                          index, family.c_str(), static_cast<std::int32_t>(p.id), p.hwPort);
        }
        text += line;
    }
    return QString::fromStdString(text);
}

QString TextFromBytes(const std::string& bytes) {
    const QByteArray raw = QByteArray::fromStdString(bytes);
    // Stateless makes a sequence cut off at the end count as an error instead of being held for
    // more input. ConvertInitialBom keeps a leading byte order mark in the text, so it is not lost
    // when the text is encoded again.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // decode() returns a lazy result; the conversion to QString runs the decoder, so hasError()
    // means something only after this line.
    QString decoded = utf8.decode(raw);
    if (!utf8.hasError()) return decoded;
    QString text;
    text.reserve(raw.size());
    for (char ch : raw) {
        // A plain char may be signed; the cast keeps the table index from going negative.
        const auto b = static_cast<unsigned char>(ch);
        text += QChar(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : char16_t{b});
    }
    return text;
}

// Unchanged text returns the original bytes, so confirming a dialog without an edit does not turn
// a Windows-1252 name into UTF-8. Once edited, the whole text is stored as UTF-8.
std::string BytesFromText(const QString& edited, const std::string& original) {
    if (edited == TextFromBytes(original)) return original;
    return edited.toStdString();
}

}  // namespace loomcan::opc::ui
