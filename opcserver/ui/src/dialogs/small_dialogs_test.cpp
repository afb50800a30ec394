// The group dialog, the "Copying Tag" dialog and the byte texts they edit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "dialog_test_support.h"
#include "loomcan/opc/ui/dialog_classes.h"

namespace loomcan::opc::ui {
namespace {

using document::CopyingTag;
using document::PasteChoice;

// Finds a widget at any depth by the object name the dialogs set; a miss fails the test with that
// name in the message.
template <class T>
T* child(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// The application has to exist before a test builds its first widget. The recorder is a member, so
// each test starts with an empty list and the hook is removed when the test ends.
class SmallDialogsTest : public ::testing::Test {
protected:
    void SetUp() override { testing::application(); }
    testing::MessageBoxes m_boxes;
};

// The cases run in order on the same group, so its name goes from "Beta" to "beta" to "Gamma".
// "ALPHA" clashes with "Alpha" because case is ignored, while "beta" matches only the group
// itself.
TEST_F(SmallDialogsTest, GroupNameOfASiblingIsRefused) {
    tagdb::OTagGroup parent;
    for (const char* name : {"Alpha", "Beta"}) {
        auto g = std::make_unique<tagdb::OTagGroup>();
        g->name = name;
        g->parent = &parent;
        parent.groups.push_back(std::move(g));
    }
    tagdb::OTagGroup& beta = *parent.groups[1];
    struct Case {
        const char* typed;
        bool accepted;
        const char* nameAfter;
    };
    const Case cases[] = {{"ALPHA", false, "Beta"}, {"beta", true, "beta"}, {"Gamma", true, "Gamma"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // The recorder is shared by all cases; without this a box from the first would be counted
        // in the next.
        m_boxes.boxes.clear();
        GroupDialog d(beta, nullptr);
        EXPECT_EQ(d.windowTitle(), "Group");
        EXPECT_EQ(child<QLineEdit>(d, "name")->text().toStdString(), beta.name);
        child<QLineEdit>(d, "name")->setText(QString::fromLatin1(c.typed));
        child<QPushButton>(d, "ok")->click();
        // The dialog is not run with exec(). A refused click leaves result() at its initial 0,
        // which equals QDialog::Rejected.
        EXPECT_EQ(d.result() == QDialog::Accepted, c.accepted);
        EXPECT_EQ(beta.name, c.nameAfter);
        EXPECT_EQ(m_boxes.texts(), c.accepted ? std::vector<std::string>{} : std::vector<std::string>{"Duplicate name"});
    }
    EXPECT_EQ(parent.groups[0]->name, "Alpha");
}

// Each case types the same new name before its button is pressed, which shows that only Rename
// carries it back and that the others leave "CAN_Tag1" in place.
TEST_F(SmallDialogsTest, CopyingTagButtonsChooseAndRenameTakesTheTypedName) {
    struct Case {
        const char* button;
        PasteChoice choice;
        const char* nameAfter;
    };
    const Case cases[] = {{"rename", PasteChoice::Rename, "CAN_Tag9"},
                          {"overwrite", PasteChoice::Overwrite, "CAN_Tag1"},
                          {"skip", PasteChoice::Skip, "CAN_Tag1"},
                          {"cancel", PasteChoice::Cancel, "CAN_Tag1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Built anew for each case, since Rename changes the name in it.
        CopyingTag texts{"CAN_Tag1", "CAN_Tag1 already exists.", "Current tag is a CAN In (Ch No. 0 ) with no scaling",
                         "  New  tag  is a CAN Out (Ch No. 0 ) with no scaling"};
        CopyingTagDialog d(texts, nullptr);
        EXPECT_EQ(d.windowTitle(), "Copying Tag");
        std::vector<std::string> shown;
        for (const QLabel* label : d.findChildren<QLabel*>()) shown.push_back(label->text().toStdString());
        EXPECT_EQ(shown, (std::vector<std::string>{texts.existsText, texts.currentText, texts.newText}));
        EXPECT_EQ(child<QLineEdit>(d, "name")->text(), "CAN_Tag1");
        child<QLineEdit>(d, "name")->setText("CAN_Tag9");
        child<QPushButton>(d, c.button)->click();
        EXPECT_EQ(d.choice(), c.choice);
        EXPECT_EQ(texts.name, c.nameAfter);
    }
}

TEST_F(SmallDialogsTest, RunCopyingTagDialogAnswersWithTheButtonPressed) {
    CopyingTag texts{"CAN_Tag1", "CAN_Tag1 already exists.", "", ""};
    // The timer must be set before the call below, which blocks. It fires inside the event loop of
    // exec(), when the dialog is the active modal widget.
    QTimer::singleShot(0, [] {
        QWidget* modal = QApplication::activeModalWidget();
        ASSERT_NE(modal, nullptr);
        child<QLineEdit>(*modal, "name")->setText("CAN_Tag2");
        child<QPushButton>(*modal, "rename")->click();
    });
    EXPECT_EQ(RunCopyingTagDialog(texts, nullptr), PasteChoice::Rename);
    EXPECT_EQ(texts.name, "CAN_Tag2");

    // Closing the window presses no button; it reaches the dialog through reject() and must answer
    // Cancel.
    QTimer::singleShot(0, [] {
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    EXPECT_EQ(RunCopyingTagDialog(texts, nullptr), PasteChoice::Cancel);
}

TEST(DialogTexts, BytesThatAreNotUtf8StayAsTheyAreUnlessEdited) {
    // The literal is split because a hexadecimal escape takes every digit that follows, and C is
    // one. The byte B0 cannot start a UTF-8 sequence, so the text falls back to Windows-1252,
    // where 80 is the euro sign.
    const std::string latin = "Temp\xB0" "C\x80";
    EXPECT_EQ(TextFromBytes(latin), QString::fromUtf8("Temp°C€"));
    EXPECT_EQ(BytesFromText(TextFromBytes(latin), latin), latin);
    // After an edit the degree sign is stored as the two UTF-8 bytes C2 B0 and no longer as the
    // single byte B0.
    EXPECT_EQ(BytesFromText(QString::fromUtf8("Temp°F"), latin), "Temp\xC2\xB0" "F");
    EXPECT_EQ(TextFromBytes("Grüße"), QString::fromUtf8("Grüße"));
}

}  // namespace
}  // namespace loomcan::opc::ui
