// The device dialog on the offscreen platform: the ports it offers, its port list text,
// the hexadecimal fields, the baud choice and what OK stores.
#include <gtest/gtest.h>

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractItemView>
#include <QFontMetrics>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "dialog_test_support.h"
#include "loomcan/opc/binding/trace.h"
#include "loomcan/opc/ui/dialog_classes.h"

namespace loomcan::opc::ui {
namespace {

using tagdb::OLoomCANDevice;

// Texts in display order, so a test can compare the whole list at once.
std::vector<std::string> items(const QComboBox& combo) {
    std::vector<std::string> texts;
    for (int i = 0; i < combo.count(); ++i) texts.push_back(combo.itemText(i).toStdString());
    return texts;
}

// Each test starts and ends with an empty reservation table, because that table is shared by the
// whole process and would carry ports from one test into the next.
class DeviceDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt widgets need an application object, so this comes before a test builds its dialog.
        testing::application();
        ClearPortReservationsForTest();
    }
    void TearDown() override {
        // A test's sink refers to a vector local to that test, so it must not stay installed for
        // later tests.
        SetTraceSink(nullptr);
        ClearPortReservationsForTest();
    }

    // Finds a widget by the object name the dialog gave it, so renaming one there breaks these
    // tests. The check is an EXPECT because ASSERT macros need a function that returns void.
    template <class T>
    static T* child(DeviceDialog& d, const char* name) {
        T* w = d.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // The click runs OnOK before it returns, so the result can be checked on the next line.
    static void clickOk(DeviceDialog& d) { child<QPushButton>(d, "ok")->click(); }
    // Sends the focus loss directly through the dialog's event filter, so the field need not
    // really have the focus. sendEvent does not take ownership, so the event can live on the
    // stack.
    static void leave(QLineEdit* edit) {
        QFocusEvent out(QEvent::FocusOut);
        QCoreApplication::sendEvent(edit, &out);
    }

    // Type, id and local port of each entry; the position is the port number, here 0 to 2.
    const std::vector<PortInfo> m_threePorts{{1000, 0xC0A80105, 1}, {1001, 0, 1}, {2001, 0, 2}};
    document::CDoc m_doc;
    testing::MessageBoxes m_boxes;
};

TEST_F(DeviceDialogTest, OffersUnreservedPortsAndReservesTheChosenOne) {
    {
        // The scope destroys the first device and its dialog before the second dialog opens, which
        // shows that the reservation depends on neither.
        OLoomCANDevice first;
        DeviceDialog d(first, m_doc, DeviceDialogMode::New, m_threePorts);
        auto* port = child<QComboBox>(d, "port");
        EXPECT_EQ(items(*port), (std::vector<std::string>{"00", "01", "02"}));
        EXPECT_EQ(port->currentIndex(), 0);
        EXPECT_EQ(port->maxVisibleItems(), 6);
        // Index 1 is port 01 here because nothing is reserved yet.
        port->setCurrentIndex(1);
        clickOk(d);
        ASSERT_EQ(d.result(), QDialog::Accepted);
        EXPECT_EQ(first.name, "LoomCAN_Port_01");
        EXPECT_EQ(first.portNo, 1);
        EXPECT_EQ(first.params.nID, 0x4000u);
        EXPECT_EQ(first.params.deviceKind, 3u);
        EXPECT_EQ(first.baudIndex, 4);  // "125K" unless chosen otherwise
        EXPECT_EQ(first.accCode, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
        EXPECT_EQ(first.accMask, (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(first.simulate, 0u);
    }
    // The device is gone, its port stays reserved; a cancelled dialog reserves nothing.
    OLoomCANDevice second;
    // Port 01 is now missing, so index 1 would mean port 02.
    DeviceDialog again(second, m_doc, DeviceDialogMode::New, m_threePorts);
    EXPECT_EQ(items(*child<QComboBox>(again, "port")), (std::vector<std::string>{"00", "02"}));
    child<QPushButton>(again, "cancel")->click();
    EXPECT_EQ(again.result(), QDialog::Rejected);
    EXPECT_TRUE(PortReserved(1));
    EXPECT_FALSE(PortReserved(0));
    EXPECT_TRUE(m_boxes.boxes.empty());
}

// 125 is the last port the table holds. 126, 255 and -1 must neither be stored nor touch memory
// outside it.
TEST_F(DeviceDialogTest, ReservationTableIgnoresPortsItCannotHold) {
    ReservePort(125);
    ReservePort(126);
    ReservePort(255);
    ReservePort(-1);
    EXPECT_TRUE(PortReserved(125));
    EXPECT_FALSE(PortReserved(126));
    EXPECT_FALSE(PortReserved(255));
    EXPECT_FALSE(PortReserved(-1));
}

TEST_F(DeviceDialogTest, InfoTextListsEveryPort) {
    OLoomCANDevice device;
    DeviceDialog d(device, m_doc, DeviceDialogMode::New,
                   {{1000, 0xC0A80105, 1}, {1000, 0x0A000001, 1}, {2003, 1, 4}, {1002, 12, 1}, {3000, 7, 2}});
    EXPECT_EQ(child<QLabel>(d, "info")->text().toStdString(),
              "LoomCAN Port --- CAN Device Name --- CAN Device ID --- CAN Port\n"
              "        00         --- Gannet                  --- 192.168.1.5 --- 01 \n"
              "        01         --- Gannet                  ---   10.0.0.1 --- 01 \n"
              "        02         --- Corvina-B4        ---           01           ---    04 \n"
              "        03         --- Dunlin                  ---           12           ---    01 \n"
              "        04         --- Unknown(3000)     ---           07           ---    02 \n");
}

// The dialog keeps one size whatever the engine reports: the listing scrolls in a box of six
// port rows under its heading, and the port drop-down opens six rows high.
TEST_F(DeviceDialogTest, FitsA1024x768ScreenWhateverThePortCount) {
    // The size with three ports is the reference for all larger counts, so 3 must come before them
    // in the list.
    QSize withThree;
    for (const int count : {0, 3, 12, 48, 126, 255}) {
        SCOPED_TRACE(count);
        std::vector<PortInfo> ports;
        // Four local ports to a device: entry 5 gets id 1 and local port 1.
        for (int i = 0; i < count; ++i) ports.push_back({2001, static_cast<std::uint32_t>(i / 4), static_cast<std::uint8_t>(i % 4)});
        OLoomCANDevice device;
        DeviceDialog d(device, m_doc, DeviceDialogMode::New, ports);
        d.show();
        // Lets the pending show and layout events run, as the sizes read below are not settled
        // before that.
        QCoreApplication::processEvents();
        EXPECT_LE(d.frameGeometry().width(), 1024);
        EXPECT_LE(d.frameGeometry().height(), 768 - 40) << "room for a panel";
        if (count == 3) withThree = d.size();
        if (count > 3) {
            EXPECT_EQ(d.size(), withThree);
        }
        auto* info = child<QLabel>(d, "info");
        auto* scroll = child<QScrollArea>(d, "infoScroll");
        // Each row ends in a line break, so the count includes an empty last line: 12 ports give
        // 13 breaks and 14 lines. With no ports the message is a single line.
        const int lines = info->text().count(QLatin1Char('\n')) + 1;
        const int rowsShown = scroll->viewport()->height() / QFontMetrics(info->font()).lineSpacing();
        EXPECT_GE(rowsShown, 7) << "the heading and six ports";
        EXPECT_LE(rowsShown, 8);
        // A listing longer than the box must be scrollable; a maximum of 0 would mean that there
        // is nothing to scroll.
        if (lines > 8) {
            EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
        }

        auto* port = child<QComboBox>(d, "port");
        // Six entries or fewer fit without scrolling, so the height limit matters from seven on.
        if (port->count() > 6) {
            port->showPopup();
            QCoreApplication::processEvents();
            QAbstractItemView* list = port->view();
            // A row height of 0 or less would make the limits below meaningless and is also a
            // divisor, so the test stops there.
            const int rowHeight = list->sizeHintForRow(0);
            ASSERT_GT(rowHeight, 0);
            // Five to seven rows are accepted, which leaves room for the frame and margins a style
            // adds around the six.
            EXPECT_LE(list->height(), rowHeight * 7) << "six rows, not " << list->height() / rowHeight;
            EXPECT_GE(list->height(), rowHeight * 5);
            port->hidePopup();
        }
        d.hide();
    }
}

// With nothing to select, OK shows the message, leaves the dialog open and does not change the
// device.
TEST_F(DeviceDialogTest, NoPortsNoDevice) {
    OLoomCANDevice device;
    // Kept for comparison, so the test does not depend on what a new device is called.
    const std::string name = device.name;
    DeviceDialog d(device, m_doc, DeviceDialogMode::New, {});
    EXPECT_EQ(child<QLabel>(d, "info")->text().toStdString(), "No any CAN Device exist!!");
    EXPECT_EQ(child<QComboBox>(d, "port")->count(), 0);
    clickOk(d);
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_EQ(m_boxes.texts(), std::vector<std::string>{"Please select a LoomCAN Port"});
    EXPECT_EQ(device.name, name);
    EXPECT_EQ(device.params.nID, 0u);
}

// Reading stops at the first character that is not a hex digit: "1x" gives 01 and "g1" gives 00. A
// sign is accepted, and "-1" wraps to FF. "123" is cut to "12" by the field's length limit before
// it is read.
TEST_F(DeviceDialogTest, HexFieldsShowTheByteTheyRead) {
    struct Case {
        const char* typed;
        std::uint8_t byte;
        const char* shown;
    };
    const Case cases[] = {
        {"1f", 0x1F, "1F"}, {"g1", 0x00, "00"}, {"a", 0x0A, "0A"},  {"zz", 0x00, "00"}, {"FF", 0xFF, "FF"},
        {"-1", 0xFF, "FF"}, {"+a", 0x0A, "0A"}, {" 7", 0x07, "07"}, {" -", 0x00, "00"}, {"1x", 0x01, "01"},
        {"", 0x00, "00"},   {"0x", 0x00, "00"}, {"123", 0x12, "12"},
    };
    OLoomCANDevice device;
    DeviceDialog d(device, m_doc, DeviceDialogMode::New, m_threePorts);
    // One dialog serves all cases, so each case also shows that the previous byte is replaced.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto* edit = child<QLineEdit>(d, "acc2");
        edit->setText(QString::fromLatin1(c.typed));
        leave(edit);
        EXPECT_EQ(edit->text().toStdString(), c.shown);
        EXPECT_EQ(d.hexByte(2), c.byte);
    }
}

// The texts are set without any focus loss, so the stored bytes prove that OnOK reads the fields
// itself.
TEST_F(DeviceDialogTest, OkReadsFieldsNotYetLeftAndTracesTheSetting) {
    std::vector<std::string> trace;
    // The lines are copied, as a string_view does not own its text.
    SetTraceSink([&](std::string_view line) { trace.emplace_back(line); });
    OLoomCANDevice device;
    DeviceDialog d(device, m_doc, DeviceDialogMode::New, m_threePorts);
    const char* typed[] = {"12", "34", "56", "78", "a", "0", "ff", "7f"};
    const char* names[] = {"acc0", "acc1", "acc2", "acc3", "acm0", "acm1", "acm2", "acm3"};
    for (int i = 0; i < 8; ++i) child<QLineEdit>(d, names[i])->setText(QString::fromLatin1(typed[i]));
    child<QCheckBox>(d, "simulate")->setChecked(true);
    // Selects the entry with this text, which is port 2 as nothing is reserved.
    child<QComboBox>(d, "port")->setCurrentText("02");
    clickOk(d);
    ASSERT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(device.accCode, (std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(device.accMask, (std::array<std::uint8_t, 4>{0x0A, 0x00, 0xFF, 0x7F}));
    EXPECT_EQ(device.simulate, 1u);
    EXPECT_EQ(child<QLineEdit>(d, "acm0")->text(), "0A");
    // The first byte is printed last: mask bytes 0A, 00, FF, 7F appear as 7FFF000A.
    EXPECT_NE(std::find(trace.begin(), trace.end(),
                        "(DeviceDialog::OnOK) --> Config(Port(2) , BaudRate(4) , ACC(78563412),ACM(7FFF000A)"),
              trace.end());
}

// The stored value is the position in the list of names, from 0 for "10K" to 8 for "User Define".
TEST_F(DeviceDialogTest, BaudChoiceStoresItsIndexAndUserDefineEnablesBitTiming) {
    struct Case {
        const char* baud;
        bool bitTiming;
        std::uint8_t index;
    };
    const Case cases[] = {{"User Define", true, 8}, {"500K", false, 6}, {"1000K", false, 7}, {"10K", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        // Each round reserves port 00, 01 or 02 by taking the first free one; without clearing,
        // the fourth case would find no port left and OK would be refused.
        ClearPortReservationsForTest();
        OLoomCANDevice device;
        DeviceDialog d(device, m_doc, DeviceDialogMode::New, m_threePorts);
        EXPECT_FALSE(child<QLineEdit>(d, "bt0")->isEnabled());
        // Going through "User Define" first enables the fields, so the other cases show that they
        // are disabled again.
        child<QComboBox>(d, "baud")->setCurrentText("User Define");
        child<QComboBox>(d, "baud")->setCurrentText(QString::fromLatin1(c.baud));
        EXPECT_EQ(child<QLineEdit>(d, "bt0")->isEnabled(), c.bitTiming);
        EXPECT_EQ(child<QLineEdit>(d, "bt1")->isEnabled(), c.bitTiming);
        clickOk(d);
        ASSERT_EQ(d.result(), QDialog::Accepted);
        EXPECT_EQ(device.baudIndex, c.index);
    }
}

// Opens an existing device, changes just the simulation flag and checks that OK keeps everything
// else.
TEST_F(DeviceDialogTest, EditModeShowsTheDeviceAndKeepsItsBytes) {
    OLoomCANDevice device;
    device.name = "LoomCAN_Port_05";
    device.portNo = 5;
    device.baudIndex = 6;
    device.accCode = {0x12, 0x34, 0x56, 0x78};
    device.accMask = {0x9A, 0xBC, 0xDE, 0xF0};
    device.simulate = 1;
    // Reserved to show that the table has no influence on the port offered in Edit mode.
    ReservePort(0);
    DeviceDialog d(device, m_doc, DeviceDialogMode::Edit, m_threePorts);
    EXPECT_EQ(child<QLabel>(d, "info")->text(), "---");
    EXPECT_EQ(items(*child<QComboBox>(d, "port")), std::vector<std::string>{"05"});
    // Index 6 in the list of names.
    EXPECT_EQ(child<QComboBox>(d, "baud")->currentText(), "500K");
    const char* shown[] = {"12", "34", "56", "78", "9A", "BC", "DE", "F0"};
    const char* names[] = {"acc0", "acc1", "acc2", "acc3", "acm0", "acm1", "acm2", "acm3"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(child<QLineEdit>(d, names[i])->text().toStdString(), shown[i]);
    EXPECT_TRUE(child<QCheckBox>(d, "simulate")->isChecked());

    child<QCheckBox>(d, "simulate")->setChecked(false);
    clickOk(d);
    ASSERT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(device.accCode, (std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(device.accMask, (std::array<std::uint8_t, 4>{0x9A, 0xBC, 0xDE, 0xF0}));
    EXPECT_EQ(device.baudIndex, 6);
    EXPECT_EQ(device.simulate, 0u);
    EXPECT_EQ(device.name, "LoomCAN_Port_05");
    EXPECT_EQ(device.portNo, 5);
    // Saving an existing device does not reserve its port; that happens when a new device is
    // accepted.
    EXPECT_FALSE(PortReserved(5));
    // Exactly one message, the restart notice, appears although a setting was changed and the
    // dialog accepted.
    ASSERT_EQ(m_boxes.boxes.size(), 1u);
    EXPECT_EQ(m_boxes.boxes[0].caption, "Vestrel CAN");
    EXPECT_EQ(m_boxes.boxes[0].text, "If you have changed the setting,you need to restart the CAN OPC Server");
}

}  // namespace
}  // namespace loomcan::opc::ui
