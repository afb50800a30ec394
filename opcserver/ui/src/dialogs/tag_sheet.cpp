// The tag property sheet and its "Settings" page: a tag's name, description and kind.
#include <mutex>
#include <utility>

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/binding/trace.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "loomcan/opc/ui/dialog_classes.h"

namespace loomcan::opc::ui {
namespace {

// Device type that the page stores in the tags it saves; UpdateLoomCANTag sets the value type for
// this one alone.
constexpr std::uint32_t kLoomCANTagType = 3;

}  // namespace

// Copies the tag's fields into members under TagDataLock, then builds the widgets from the copies
// without holding it. The tag and the document are kept by reference and must outlive the page.
// The tag itself is not written until OnOK.
TagDialog::TagDialog(tagdb::OLoomCANTag& tag, document::CDoc& doc, QWidget* parent)
    : QWidget(parent), m_tag(tag), m_doc(doc) {
    {
        std::lock_guard guard(TagDataLock());
        m_name = tag.name;
        m_description = tag.description;
        m_devicetype = tag._whichDeviceType;
        m_range2 = tag.strRange2;
        // The port belongs to the device, not the tag; in another kind of group m_port keeps its
        // initial value.
        if (const auto* device = tagdb::DynamicDowncast<tagdb::OLoomCANDevice>(tag.pGroup)) m_port = device->portNo;
        Trace(" (TagDialog::TagDialog) --> pLoomCANTag->name = %s , m_port = %d", m_name.c_str(), m_port);
    }

    m_nameEdit = new QLineEdit;
    m_nameEdit->setObjectName(QStringLiteral("name"));
    m_descriptionEdit = new QLineEdit;
    m_descriptionEdit->setObjectName(QStringLiteral("description"));
    m_type = new QComboBox;
    m_type->setObjectName(QStringLiteral("type"));
    m_portEdit = new QLineEdit;
    m_portEdit->setObjectName(QStringLiteral("portNo"));
    m_portEdit->setReadOnly(true);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Name"), m_nameEdit);
    form->addRow(QStringLiteral("Description"), m_descriptionEdit);
    auto* deviceGroup = new QGroupBox(QStringLiteral("Device Type"));
    auto* deviceForm = new QFormLayout(deviceGroup);
    deviceForm->addRow(QStringLiteral("Type"), m_type);
    deviceForm->addRow(QStringLiteral("LoomCAN Port No."), m_portEdit);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(deviceGroup);
    layout->addStretch();

    OnInitDialog();

    // Connected after OnInitDialog, so filling the fields does not count as an edit. The type box
    // is not connected: choosing another type alone does not emit changed().
    connect(m_nameEdit, &QLineEdit::textChanged, this, &TagDialog::changed);
    connect(m_descriptionEdit, &QLineEdit::textChanged, this, &TagDialog::changed);
}

// Fills the widgets from the copied fields. If the tag's group is no LoomCAN device it returns
// early, the fields stay empty and m_filled stays false, which tells OnOK to leave the tag alone.
void TagDialog::OnInitDialog() {
    // Replaces the type read from the tag, so a later save stores 3 whatever the tag had before.
    m_devicetype = kLoomCANTagType;
    const auto* device = tagdb::DynamicDowncast<tagdb::OLoomCANDevice>(m_tag.pGroup);
    if (device == nullptr) return;
    m_filled = true;
    Trace(" (TagDialog::OnInitDialog) --> nid = 0x%X", device->params.nID);
    // The number of kinds is not known beforehand: positions are asked for from 0 upwards until an
    // error or the end mark comes back.
    for (int position = 0;; ++position) {
        bool error = false;
        const std::int16_t kind = tagdb::GetTagKind(device->params.nID, position, error);
        if (error || kind == tagdb::kRangeEnd) break;
        m_type->addItem(QString::fromUtf8(tagdb::RangeName(kind).data(), tagdb::RangeName(kind).size()));
    }
    m_nameEdit->setText(TextFromBytes(m_name));
    m_descriptionEdit->setText(TextFromBytes(m_description));
    // MatchFixedString ignores case here. Without a match findText gives -1, which leaves the box
    // with no selection and an empty current text.
    m_type->setCurrentIndex(m_type->findText(QString::fromStdString(m_range2), Qt::MatchFixedString));
    m_portEdit->setText(QString::number(m_port));
}

// Returns true when the sheet may close or count as applied, false when the name is refused. The
// name is checked before any member changes, so a refused attempt leaves both the page's copies
// and the tag as they were, and the user can correct the name and try again.
bool TagDialog::OnOK() {
    if (!m_filled) return true;
    std::string name = BytesFromText(m_nameEdit->text(), m_name);
    bool duplicate = false;
    {
        std::lock_guard guard(DocumentLock());
        // The check runs against the device selected in the document, not against the tag's own
        // group; with none selected there is nothing to compare. The tag is skipped by address, so
        // a new tag that is not yet in the list is compared with all of them.
        if (const tagdb::OTagGroup* current = m_doc.pDevices) {
            for (const auto& other : current->tags)
                if (other.get() != &m_tag && tagdb::CompareNoCase(other->name, name) == 0) duplicate = true;
        }
    }
    // The lock is already released here, because the box waits for the user and UpdateLoomCANTag
    // takes DocumentLock itself.
    if (duplicate) {
        ShowMessageBox(this, QStringLiteral("Duplicate Tag name"));
        return false;
    }
    // From here on the copies hold what is stored. After Apply the sheet stays open, and the next
    // OnOK compares the edited text with these bytes.
    m_name = std::move(name);
    m_description = BytesFromText(m_descriptionEdit->text(), m_description);
    m_range2 = m_type->currentText().toStdString();
    UpdateLoomCANTag(m_tag);
    return true;
}

// Writes the copies into the tag. DocumentLock is taken first and TagDataLock second; code that
// needs both must keep this order, or two threads can block each other.
void TagDialog::UpdateLoomCANTag(tagdb::OLoomCANTag& tag) {
    Trace("m_range2[%s] , m_devicetype[%d]", m_range2.c_str(), static_cast<int>(m_devicetype));
    // Names are read by the item lookup under DocumentLock, values under TagDataLock.
    std::lock_guard documentGuard(DocumentLock());
    tag.name = m_name;
    tag.description = m_description;
    tag.strRange = m_range2;
    tag.strRange2 = m_range2;
    // The channel number is derived from the range text, so the two have to be set together.
    tag.m_CANCH = tagdb::GetRangeNum(m_range2);
    tag._whichDeviceType = m_devicetype;
    tag.port = static_cast<std::uint16_t>(m_port);

    std::lock_guard dataGuard(TagDataLock());
    if (tag._whichDeviceType != kLoomCANTagType) return;
    if (tag.m_CANCH == tagdb::kRangeCanIn || tag.m_CANCH == tagdb::kRangeCanOut) {
        tag.canonicalType = com::VT_BSTR;
        // A value that is already text is kept. Any other is replaced by an empty string, so that
        // the value's type agrees with canonicalType.
        if (tag.value.vt() != com::VT_BSTR) tag.value = com::Variant(com::Bstr{});
        Trace("%s", tag.m_CANCH == tagdb::kRangeCanIn ? "User Select CAN IN" : "User Select CAN OUT");
    } else {
        // Only the type code changes.
        tag.canonicalType = com::VT_R4;
        // The bits are reinterpreted and not converted: a 16-bit integer 5 does not become 5.0.
        tag.value = com::Variant::ofBits(com::VT_R4, tag.value.rawBits());
    }
}

// Puts the page in a tab and wires the three buttons. The callback is run by Apply alone; a caller
// of OK learns the outcome from the dialog result.
CMyPropertySheet::CMyPropertySheet(tagdb::OLoomCANTag& tag, document::CDoc& doc, const QString& title,
                                   QWidget* parent, std::function<void()> applied)
    : QDialog(parent), m_applied(std::move(applied)) {
    setWindowTitle(title);
    auto* tabs = new QTabWidget;
    // Made without a parent; addTab hands the page over to the tab widget, which deletes it.
    m_page = new TagDialog(tag, doc);
    tabs->addTab(m_page, QStringLiteral("Settings"));

    auto* ok = new QPushButton(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancel"));
    m_apply = new QPushButton(QStringLiteral("Apply"));
    m_apply->setObjectName(QStringLiteral("apply"));
    // Stays disabled until the page reports an edited name or description.
    m_apply->setEnabled(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addWidget(m_apply);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addLayout(buttons);

    // Typing goes into the name at once, not to the tab bar.
    tabs->setFocusPolicy(Qt::NoFocus);
    if (auto* name = m_page->findChild<QLineEdit*>(QStringLiteral("name"))) {
        name->setFocus();
        name->selectAll();
    }

    connect(m_page, &TagDialog::changed, m_apply, [this] { m_apply->setEnabled(true); });
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_apply, &QPushButton::clicked, this, [this] { OnApply(); });
}

// A refused name keeps the sheet open with the typed text.
void CMyPropertySheet::OnOK() {
    if (m_page->OnOK()) accept();
}

// After a refusal the button stays enabled for another try. After a successful store it is
// disabled until the next edit, and only then is the callback told, if there is one.
void CMyPropertySheet::OnApply() {
    if (!m_page->OnOK()) return;
    m_apply->setEnabled(false);
    if (m_applied) m_applied();
}

// True means closed with OK. Apply followed by Cancel returns false although the tag has already
// changed, so a caller that must react to that needs the callback.
bool RunTagSheet(tagdb::OLoomCANTag& tag, document::CDoc& doc, const QString& title, QWidget* parent,
                 const std::function<void()>& applied) {
    CMyPropertySheet sheet(tag, doc, title, parent, applied);
    return sheet.exec() == QDialog::Accepted;
}

}  // namespace loomcan::opc::ui
