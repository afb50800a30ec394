#pragma once
// The dialog classes behind the Run* functions of dialogs.h. Each dialog does its initial
// set-up in its constructor, so a test builds one, fills its controls (found by object
// name) and clicks its buttons without running a modal loop.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>
#include <QWidget>

#include "loomcan/opc/ui/dialogs.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace loomcan::opc::ui {

// Every message box of the dialogs goes through this hook: an OK-only box with `caption`
// (the application's display name when empty) and `text`, modal on `parent`. Without a hook
// a QMessageBox is shown; a test installs a hook that records the texts (nullptr removes
// it). UI thread only.
using MessageBoxHook = std::function<void(QWidget* parent, const QString& caption, const QString& text)>;
void SetMessageBoxHook(MessageBoxHook hook);
void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption = {});

// The byte a hexadecimal field holds: its first two characters read as strtol reads base 16
// (leading blanks and a sign accepted, reading stops at the first non-hexadecimal
// character, nothing readable gives 0), low 8 bits.
std::uint8_t ParseHexByte(const QString& text);

// The family name of a port's device type code as the port list shows it, padded to its
// column (converters 23 characters, boards 17); unknown codes read "Unknown(<code>)".
std::string PortFamilyName(std::uint32_t type);
// The device dialog's port list: "No any CAN Device exist!!" without ports, else a heading
// line and one line per port index.
QString PortInfoText(const std::vector<PortInfo>& ports);

// Texts of the tag database are bytes: valid UTF-8 is shown as such, anything else as
// Windows-1252. An edit that leaves the shown text alone gives back the original bytes.
QString TextFromBytes(const std::string& bytes);
std::string BytesFromText(const QString& edited, const std::string& original);

// "Device Properties". Object names: info, port, acc0-acc3, acm0-acm3, baud, bt0, bt1,
// simulate, ok, cancel.
class DeviceDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kHexFields = 10;  // ACC 0-3, ACM 0-3, BT 0, BT 1
    static constexpr int kUserDefine = 8;  // index of "User Define" in the baud combo

    DeviceDialog(tagdb::OLoomCANDevice& device, document::CDoc& doc, DeviceDialogMode mode,
                 const std::vector<PortInfo>& ports, QWidget* parent = nullptr);

    // OK: stores the dialog into the device and accepts, or shows why not and stays open.
    void OnOK();
    // Leaving a hexadecimal field: reads it into its byte and shows the byte as "%02X".
    void OnHexKillFocus(int field);
    void OnBaudChange();

    std::uint8_t hexByte(int field) const { return m_bytes.at(static_cast<std::size_t>(field)); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnInitDialog(const std::vector<PortInfo>& ports);

    tagdb::OLoomCANDevice& m_device;
    [[maybe_unused]] document::CDoc& m_doc;
    DeviceDialogMode m_mode;
    std::array<std::uint8_t, kHexFields> m_bytes{};
    bool m_simulate = false;

    QLabel* m_info = nullptr;
    QComboBox* m_port = nullptr;
    std::array<QLineEdit*, kHexFields> m_hex{};
    QComboBox* m_baud = nullptr;
    QCheckBox* m_simulateBox = nullptr;
};

// The "Settings" page of the tag property sheet. Object names: name, description, type,
// portNo.
class TagDialog : public QWidget {
    Q_OBJECT
public:
    // Copies the tag into the page (under TagDataLock) and fills the controls.
    TagDialog(tagdb::OLoomCANTag& tag, document::CDoc& doc, QWidget* parent = nullptr);

    // Reads the controls; false (with "Duplicate Tag name") when another tag of the selected
    // device has the name, else the page is copied into the tag. A page left empty (the tag
    // is not of a LoomCAN device) changes nothing.
    bool OnOK();
    // Copies the page into `tag`.
    void UpdateLoomCANTag(tagdb::OLoomCANTag& tag);

signals:
    // The name or the description was edited.
    void changed();

private:
    void OnInitDialog();

    tagdb::OLoomCANTag& m_tag;
    document::CDoc& m_doc;
    std::string m_name;
    std::string m_description;
    std::string m_range2;
    std::uint32_t m_devicetype = 0;
    int m_port = 0;
    bool m_filled = false;  // OnInitDialog found the tag's device

    QLineEdit* m_nameEdit = nullptr;
    QLineEdit* m_descriptionEdit = nullptr;
    QComboBox* m_type = nullptr;
    QLineEdit* m_portEdit = nullptr;
};

// The tag property sheet: a tab "Settings" holding the TagDialog page; buttons ok, cancel
// and apply (object names). Apply is enabled once the page has been edited.
class CMyPropertySheet : public QDialog {
    Q_OBJECT
public:
    CMyPropertySheet(tagdb::OLoomCANTag& tag, document::CDoc& doc, const QString& title, QWidget* parent = nullptr,
                     std::function<void()> applied = {});

    TagDialog& page() { return *m_page; }
    void OnOK();
    void OnApply();

private:
    TagDialog* m_page = nullptr;
    QPushButton* m_apply = nullptr;
    std::function<void()> m_applied;
};

// "Group": the name edit (object name "name"), ok, cancel.
class GroupDialog : public QDialog {
    Q_OBJECT
public:
    GroupDialog(tagdb::OTagGroup& group, QWidget* parent = nullptr);
    // Renames the group and accepts, or shows "Duplicate name" and stays open.
    void OnOK();

private:
    tagdb::OTagGroup& m_group;
    QLineEdit* m_name = nullptr;
};

// "Copying Tag": the name edit ("name"), the three texts, buttons rename, overwrite, skip,
// cancel. Closing it any other way counts as Cancel.
class CopyingTagDialog : public QDialog {
    Q_OBJECT
public:
    CopyingTagDialog(document::CopyingTag& dialog, QWidget* parent = nullptr);
    document::PasteChoice choice() const { return m_choice; }

    void reject() override;

private:
    void choose(document::PasteChoice choice);

    document::CopyingTag& m_dialog;
    QLineEdit* m_name = nullptr;
    document::PasteChoice m_choice = document::PasteChoice::Cancel;
};

}  // namespace loomcan::opc::ui
