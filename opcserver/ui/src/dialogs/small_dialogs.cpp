// The group dialog and the "Copying Tag" dialog of a paste.
#include <mutex>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/ui/dialog_classes.h"

namespace loomcan::opc::ui {
namespace {

// The button starts without a parent; it gets one when the row is added to the layout installed on
// the dialog, which then owns it.
QPushButton* button(const QString& text, const QString& objectName, QHBoxLayout* row) {
    auto* b = new QPushButton(text);
    b->setObjectName(objectName);
    row->addWidget(b);
    return b;
}

}  // namespace

// Keeps a reference to the group, so the group must outlive the dialog. The lock covers just the
// reading of the name, not the time the dialog is open.
GroupDialog::GroupDialog(tagdb::OTagGroup& group, QWidget* parent) : QDialog(parent), m_group(group) {
    setWindowTitle(QStringLiteral("Group"));
    m_name = new QLineEdit;
    m_name->setObjectName(QStringLiteral("name"));
    {
        std::lock_guard guard(DocumentLock());
        m_name->setText(TextFromBytes(group.name));
    }
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Name"), m_name);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    QPushButton* ok = button(QStringLiteral("OK"), QStringLiteral("ok"), buttons);
    ok->setDefault(true);
    QPushButton* cancel = button(QStringLiteral("Cancel"), QStringLiteral("cancel"), buttons);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Compares the typed name with the sibling groups, ignoring case, and stores it if none has it.
// Check and store share one lock, so no other holder of DocumentLock can change a name between
// them. The group itself is skipped by address, which lets "Beta" become "beta".
void GroupDialog::OnOK() {
    bool duplicate = false;
    {
        std::lock_guard guard(DocumentLock());
        const std::string name = BytesFromText(m_name->text(), m_group.name);
        // A group without a parent has no siblings to clash with.
        if (m_group.parent != nullptr) {
            for (const auto& other : m_group.parent->groups)
                if (other.get() != &m_group && tagdb::CompareNoCase(other->name, name) == 0) duplicate = true;
        }
        if (!duplicate) m_group.name = name;
    }
    // The box is shown after the lock is released, because it waits for the user. The dialog stays
    // open for another name.
    if (duplicate) {
        ShowMessageBox(this, QStringLiteral("Duplicate name"));
        return;
    }
    accept();
}

bool RunGroupDialog(tagdb::OTagGroup& group, QWidget* parent) {
    GroupDialog dialog(group, parent);
    return dialog.exec() == QDialog::Accepted;
}

CopyingTagDialog::CopyingTagDialog(document::CopyingTag& dialog, QWidget* parent)
    : QDialog(parent), m_dialog(dialog) {
    setWindowTitle(QStringLiteral("Copying Tag"));
    m_name = new QLineEdit(TextFromBytes(dialog.name));
    m_name->setObjectName(QStringLiteral("name"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_name);
    const std::string* texts[] = {&dialog.existsText, &dialog.currentText, &dialog.newText};
    for (const std::string* text : texts) {
        auto* label = new QLabel(TextFromBytes(*text));
        // Tag names come from the user; as plain text, a name with markup characters is shown
        // literally.
        label->setTextFormat(Qt::PlainText);
        layout->addWidget(label);
    }
    auto* buttons = new QHBoxLayout;
    using document::PasteChoice;
    const struct {
        const char* text;
        const char* objectName;
        PasteChoice choice;
    } kButtons[] = {{"Rename", "rename", PasteChoice::Rename},
                    {"Overwrite", "overwrite", PasteChoice::Overwrite},
                    {"Skip", "skip", PasteChoice::Skip},
                    {"Cancel", "cancel", PasteChoice::Cancel}};
    for (const auto& b : kButtons) {
        QPushButton* pb = button(QString::fromLatin1(b.text), QString::fromLatin1(b.objectName), buttons);
        // The click handler runs after the constructor has returned, so it captures a copy and not
        // the local table entry.
        const PasteChoice choice = b.choice;
        connect(pb, &QPushButton::clicked, this, [this, choice] { choose(choice); });
    }
    layout->addLayout(buttons);
}

// Each way out of the dialog passes through here, so m_choice is set before it closes. Rename
// alone writes the typed name back to the caller's CopyingTag; with the other choices a typed name
// is dropped.
void CopyingTagDialog::choose(document::PasteChoice choice) {
    m_choice = choice;
    if (choice == document::PasteChoice::Rename) m_dialog.name = BytesFromText(m_name->text(), m_dialog.name);
    if (choice == document::PasteChoice::Cancel) {
        // The qualified call matters: the override of reject() calls choose() and would recurse
        // without end.
        QDialog::reject();
        return;
    }
    accept();
}

// Escape and closing the window arrive here rather than at a button, and so count as Cancel.
void CopyingTagDialog::reject() { choose(document::PasteChoice::Cancel); }

// The exec() result is ignored because Rename, Overwrite and Skip all end in accept(); the choice
// tells them apart.
document::PasteChoice RunCopyingTagDialog(document::CopyingTag& dialog, QWidget* parent) {
    CopyingTagDialog d(dialog, parent);
    d.exec();
    return d.choice();
}

}  // namespace loomcan::opc::ui
