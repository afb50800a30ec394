// The device dialog: which LoomCAN port a device uses, its baud rate, acceptance filter and
// simulation flag.
#include <atomic>
#include <mutex>

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "loomcan/loomcan.h"
#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/binding/trace.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "loomcan/opc/ui/dialog_classes.h"

namespace loomcan::opc::ui {
namespace {

// Port numbers 0-125 can be reserved; higher ones (the API's count is 8 bits) never are.
constexpr int kReservablePorts = 126;
// Process-wide, so a reservation outlives the dialog and the device that made it. The entries are
// atomic because no lock guards the table.
std::array<std::atomic<bool>, kReservablePorts> g_reserved{};

// One more than an 8-bit count can express, so 255 reported ports still fit the arrays in
// QueryPorts.
constexpr std::size_t kMaxReportedPorts = 256;
// Shared by the listing's box height and the port drop-down, so both show the same number of rows.
constexpr int kPortListRows = 6;
constexpr int kDefaultBaud = 4;  // "125K"

// The position in this table is the value stored in the device's baudIndex, so reordering or
// inserting names changes the meaning of stored devices.
const char* const kBaudNames[] = {"10K", "20K", "50K", "100K", "125K", "250K", "500K", "1000K", "User Define"};
// Object names by field index: 0-3 are the acceptance code, 4-7 the mask, 8 and 9 the bit timing.
// kHexLabels, m_hex and m_bytes use the same index, so all four must keep the same order.
const char* const kHexNames[DeviceDialog::kHexFields] = {"acc0", "acc1", "acc2", "acc3", "acm0",
                                                         "acm1", "acm2", "acm3", "bt0",  "bt1"};
const char* const kHexLabels[DeviceDialog::kHexFields] = {"ACC 0", "ACC 1", "ACC 2", "ACC 3", "ACM 0",
                                                          "ACM 1", "ACM 2", "ACM 3", "BT 0",  "BT 1"};
constexpr int kFirstMask = 4;
constexpr int kBt0 = 8;
constexpr int kBt1 = 9;

// Pads to at least two digits: 5 gives "05", while 125 stays "125".
QString twoDigits(int n) { return QString::asprintf("%02d", n); }
QString hexText(std::uint8_t b) { return QString::asprintf("%02X", b); }

// The first byte is the lowest: {12, 34, 56, 78} in hexadecimal becomes 78563412. Each byte is
// widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t bytesValue(const std::array<std::uint8_t, 4>& b) {
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

// The position in the returned list is the port number that the dialog shows, reserves and stores,
// so the order the engine reports must be kept.
std::vector<PortInfo> QueryPorts() {
    std::uint8_t count = 0;
    std::array<std::int32_t, kMaxReportedPorts> types{};
    std::array<std::int32_t, kMaxReportedPorts> ids{};
    std::array<std::uint8_t, kMaxReportedPorts> localPorts{};
    LoomCAN_TotalCANPort(&count, types.data(), ids.data(), localPorts.data());
    std::vector<PortInfo> ports(count);
    for (std::size_t i = 0; i < ports.size(); ++i)
        ports[i] = {static_cast<std::uint32_t>(types[i]), static_cast<std::uint32_t>(ids[i]), localPorts[i]};
    return ports;
}

// A number outside 0-125 reads as free instead of indexing past the table, so such a port is
// offered every time.
bool PortReserved(int port) { return port >= 0 && port < kReservablePorts && g_reserved[port].load(); }

// Numbers the table cannot hold are ignored. Reserving a port twice has no further effect.
void ReservePort(int port) {
    if (port >= 0 && port < kReservablePorts) g_reserved[port].store(true);
}

// The table lasts as long as the process, so without this a port taken in one test would be
// missing from the next test's dialog.
void ClearPortReservationsForTest() {
    for (auto& r : g_reserved) r.store(false);
}

DeviceDialog::DeviceDialog(tagdb::OLoomCANDevice& device, document::CDoc& doc, DeviceDialogMode mode,
                           const std::vector<PortInfo>& ports, QWidget* parent)
    : QDialog(parent), m_device(device), m_doc(doc), m_mode(mode) {
    {
        // The lock covers just this copy and is released before any widget is built. The check box
        // gets the value at the end of OnInitDialog.
        std::lock_guard guard(DocumentLock());
        m_simulate = device.simulate != 0;
    }
    setWindowTitle(QStringLiteral("Device Properties"));

    auto* portGroup = new QGroupBox(QStringLiteral("LoomCAN Port Setting"));
    m_info = new QLabel;
    m_info->setObjectName(QStringLiteral("info"));
    m_info->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_info->setTextFormat(Qt::PlainText);
    m_info->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The listing grows with the port count (up to 256 lines): it scrolls in a box of the
    // heading and six ports, so the dialog keeps its size whatever the engine reports.
    auto* infoScroll = new QScrollArea;
    infoScroll->setObjectName(QStringLiteral("infoScroll"));
    infoScroll->setWidget(m_info);
    infoScroll->setWidgetResizable(true);
    infoScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The bar is shown even for a short listing, so its width is part of the dialog in every case
    // and the size does not change with the port count.
    infoScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    const QFontMetrics infoMetrics(m_info->font());
    // Seven text lines (the heading and six ports), the frame on both sides and 4 pixels to spare.
    // With a line spacing of 15 and a frame of 1 that is 105 + 2 + 4 = 111 pixels.
    infoScroll->setFixedHeight(infoMetrics.lineSpacing() * (kPortListRows + 1) + 2 * infoScroll->frameWidth() + 4);
    // Room for 82 characters of the fixed-width font beside the scroll bar.
    infoScroll->setMinimumWidth(infoMetrics.horizontalAdvance(QString(82, QLatin1Char('-'))) +
                                infoScroll->verticalScrollBar()->sizeHint().width());
    m_port = new QComboBox;
    m_port->setObjectName(QStringLiteral("port"));
    // The drop-down is a list of six rows in every style (some styles would otherwise pop
    // up a menu as tall as the screen).
    m_port->setStyleSheet(QStringLiteral("QComboBox { combobox-popup: 0; }"));
    auto* portRow = new QHBoxLayout;
    portRow->addWidget(new QLabel(QStringLiteral("LoomCAN Port No.")));
    portRow->addWidget(m_port);
    portRow->addStretch();
    auto* portLayout = new QVBoxLayout(portGroup);
    portLayout->addWidget(infoScroll);
    portLayout->addLayout(portRow);

    QFont hexFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    hexFont.setPixelSize(18);
    for (int i = 0; i < kHexFields; ++i) {
        auto* edit = new QLineEdit;
        edit->setObjectName(QString::fromLatin1(kHexNames[i]));
        edit->setFont(hexFont);
        edit->setMaxLength(2);
        // The dialog watches each field for loss of focus, which is when the typed text is read
        // and rewritten.
        edit->installEventFilter(this);
        m_hex[static_cast<std::size_t>(i)] = edit;
    }
    // Builds a row of four labelled fields from index `first`. It uses the edits made in the loop
    // above, so it must run after it; the box has no parent until the main layout takes it.
    auto hexGroup = [this](const QString& title, int first) {
        auto* box = new QGroupBox(title);
        auto* grid = new QGridLayout(box);
        for (int i = 0; i < 4; ++i) {
            grid->addWidget(new QLabel(QString::fromLatin1(kHexLabels[first + i])), 0, i);
            grid->addWidget(m_hex[static_cast<std::size_t>(first + i)], 1, i);
        }
        return box;
    };

    auto* baudGroup = new QGroupBox(QStringLiteral("Baud Rate"));
    m_baud = new QComboBox;
    m_baud->setObjectName(QStringLiteral("baud"));
    for (const char* name : kBaudNames) m_baud->addItem(QString::fromLatin1(name));
    auto* baudLayout = new QGridLayout(baudGroup);
    baudLayout->addWidget(m_baud, 0, 0, 1, 4);
    baudLayout->addWidget(new QLabel(QString::fromLatin1(kHexLabels[kBt0])), 1, 0);
    baudLayout->addWidget(m_hex[kBt0], 1, 1);
    baudLayout->addWidget(new QLabel(QString::fromLatin1(kHexLabels[kBt1])), 1, 2);
    baudLayout->addWidget(m_hex[kBt1], 1, 3);

    m_simulateBox = new QCheckBox(QStringLiteral("Simulate CAN Message"));
    m_simulateBox->setObjectName(QStringLiteral("simulate"));

    auto* ok = new QPushButton(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancel"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(portGroup);
    layout->addWidget(hexGroup(QStringLiteral("Acceptance Code"), 0));
    layout->addWidget(hexGroup(QStringLiteral("Acceptance Mask"), kFirstMask));
    layout->addWidget(baudGroup);
    layout->addWidget(m_simulateBox);
    layout->addLayout(buttons);
    // A fixed dialog: its size does not depend on what the engine reports.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The fields are filled before the signals are connected, so setting the baud rate here does
    // not call OnBaudChange; OnInitDialog calls it itself once everything is set.
    OnInitDialog(ports);

    connect(m_baud, &QComboBox::currentIndexChanged, this, [this] { OnBaudChange(); });
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Fills the dialog for a new device first, then replaces those values in Edit mode. The listing
// names every port, while the drop-down leaves out the reserved ones.
void DeviceDialog::OnInitDialog(const std::vector<PortInfo>& ports) {
    m_port->setMaxVisibleItems(kPortListRows);
    m_info->setText(PortInfoText(ports));
    // With three ports and port 1 reserved, the drop-down holds "00" and "02", so an index in it
    // is not a port number.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const int port = static_cast<int>(i);
        if (!PortReserved(port)) m_port->addItem(twoDigits(port));
    }
    // With no free port nothing is selected, and OnOK refuses to go on.
    m_port->setCurrentIndex(m_port->count() > 0 ? 0 : -1);
    m_baud->setCurrentIndex(kDefaultBaud);

    // Defaults: the mask bytes (4-7) are FF, the acceptance code and the bit timing bytes are 00.
    for (int i = 0; i < kHexFields; ++i)
        m_bytes[static_cast<std::size_t>(i)] = i >= kFirstMask && i < kBt0 ? 0xFF : 0x00;

    // An existing device keeps its port: the drop-down offers just that one, whether or not it is
    // reserved.
    if (m_mode == DeviceDialogMode::Edit) {
        m_info->setText(QStringLiteral("---"));
        m_port->clear();
        m_port->addItem(twoDigits(m_device.portNo));
        m_port->setCurrentIndex(0);
        // A stored index beyond the nine names, such as 12, selects nothing; OnOK then leaves the
        // stored value as it was.
        m_baud->setCurrentIndex(m_device.baudIndex < m_baud->count() ? m_device.baudIndex : -1);
        for (std::size_t i = 0; i < 4; ++i) {
            m_bytes[i] = m_device.accCode[i];
            m_bytes[kFirstMask + i] = m_device.accMask[i];
        }
    }
    for (int i = 0; i < kHexFields; ++i)
        m_hex[static_cast<std::size_t>(i)]->setText(hexText(m_bytes[static_cast<std::size_t>(i)]));
    // Sets the initial state of the bit timing fields, as no signal is connected yet.
    OnBaudChange();
    m_simulateBox->setChecked(m_simulate);
}

// Reads a hex field when it loses the focus, then passes the event on so that the edit still does
// its own focus handling.
bool DeviceDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut) {
        for (int i = 0; i < kHexFields; ++i)
            if (watched == m_hex[static_cast<std::size_t>(i)]) OnHexKillFocus(i);
    }
    return QDialog::eventFilter(watched, event);
}

// Stores the byte read from the text and writes it back in two digits, so the field shows the
// value that will be used: "a" becomes "0A".
void DeviceDialog::OnHexKillFocus(int field) {
    const auto i = static_cast<std::size_t>(field);
    m_bytes.at(i) = ParseHexByte(m_hex.at(i)->text());
    m_hex[i]->setText(hexText(m_bytes[i]));
}

// The bit timing fields can be edited just for "User Define"; any other choice, or none (index
// -1), disables them.
void DeviceDialog::OnBaudChange() {
    const bool user = m_baud->currentIndex() == kUserDefine;
    m_hex[kBt0]->setEnabled(user);
    m_hex[kBt1]->setEnabled(user);
}

// Reads the widgets into locals first, then takes one of two paths: Edit updates the settings of
// the existing device, New claims a port and fills in the whole device.
void DeviceDialog::OnOK() {
    // A field that still has the focus has not been read yet.
    for (int i = 0; i < kHexFields; ++i) OnHexKillFocus(i);
    m_simulate = m_simulateBox->isChecked();
    std::array<std::uint8_t, 4> code{};
    std::array<std::uint8_t, 4> mask{};
    for (std::size_t i = 0; i < 4; ++i) {
        code[i] = m_bytes[i];
        mask[i] = m_bytes[kFirstMask + i];
    }

    if (m_mode == DeviceDialogMode::Edit) {
        {
            // The name, port and parameters stay untouched in Edit mode. The lock ends with this
            // block, so the message box is not shown while it is held.
            std::lock_guard guard(DocumentLock());
            if (m_baud->currentIndex() >= 0) m_device.baudIndex = static_cast<std::uint8_t>(m_baud->currentIndex());
            m_device.accCode = code;
            m_device.accMask = mask;
            m_device.simulate = m_simulate ? 1 : 0;
        }
        ShowMessageBox(this, QStringLiteral("If you have changed the setting,you need to restart the CAN OPC Server"),
                       QStringLiteral("Vestrel CAN"));
        accept();
        return;
    }

    // Returning without accept() keeps the dialog open, and nothing has been written to the device
    // yet.
    if (m_port->currentIndex() < 0) {
        ShowMessageBox(this, QStringLiteral("Please select a LoomCAN Port"));
        return;
    }
    // The number comes from the text, not from the index, because reserved ports are left out.
    // toInt() reads base 10, so "08" gives 8.
    const QString portText = m_port->currentText();
    const int port = portText.toInt();
    {
        std::lock_guard guard(DocumentLock());
        m_device.name = "LoomCAN_Port_" + portText.toStdString();
    }
    // From here on, later dialogs for new devices no longer offer this port.
    ReservePort(port);
    if (m_baud->currentIndex() < 0) {
        ShowMessageBox(this, QStringLiteral("Please select a Baud Rate"));
        return;
    }
    const int baud = m_baud->currentIndex();
    // Traces the local copies, so the document lock is not needed here.
    Trace("(DeviceDialog::OnOK) --> Config(Port(%d) , BaudRate(%d) , ACC(%08X),ACM(%08X)", port, baud,
          bytesValue(code), bytesValue(mask));
    {
        // All settings are written under one lock, so another thread that takes it does not see
        // half of them.
        std::lock_guard guard(DocumentLock());
        m_device.params.nID = tagdb::kLoomCANDeviceId;
        m_device.params.deviceKind = tagdb::kLoomCANDeviceKind;
        m_device.portNo = static_cast<std::uint8_t>(port);
        m_device.baudIndex = static_cast<std::uint8_t>(baud);
        m_device.accCode = code;
        m_device.accMask = mask;
        m_device.simulate = m_simulate ? 1 : 0;
    }
    accept();
}

// Blocks until the dialog closes; true for OK, false for Cancel. The dialog holds references to
// `device` and `doc`, so both must stay alive during the call.
bool RunDeviceDialog(tagdb::OLoomCANDevice& device, document::CDoc& doc, DeviceDialogMode mode,
                     const std::vector<PortInfo>& ports, QWidget* parent) {
    DeviceDialog dialog(device, doc, mode, ports, parent);
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace loomcan::opc::ui
