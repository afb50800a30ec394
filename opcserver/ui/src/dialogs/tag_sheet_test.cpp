// The tag property sheet on the offscreen platform: what the page shows, the duplicate
// name check against the selected device, what OK and Apply store in the tag.
#include <gtest/gtest.h>

#include <algorithm>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "dialog_test_support.h"
#include "loomcan/opc/binding/trace.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "loomcan/opc/ui/dialog_classes.h"

namespace loomcan::opc::ui {
namespace {

using tagdb::OLoomCANDevice;
using tagdb::OLoomCANTag;

// Builds a document with one selected LoomCAN device on port 3 that holds two tags, one of each
// CAN kind. The tests open sheets on these tags and press the buttons directly, without exec().
class TagSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::application();
        auto device = std::make_unique<OLoomCANDevice>();
        m_device = device.get();
        m_device->name = "LoomCAN_Port_03";
        m_device->portNo = 3;
        // The page asks for the tag kinds by this id, so the type box depends on it.
        m_device->params.nID = tagdb::kLoomCANDeviceId;
        m_device->params.deviceKind = tagdb::kLoomCANDeviceKind;
        m_device->parent = &m_doc.root;
        m_doc.root.groups.push_back(std::move(device));
        // The duplicate check reads the selected device; without this line no name would be
        // refused.
        m_doc.pDevices = m_device;
        m_tag1 = addTag("CAN_Tag1", "CAN In");
        m_tag2 = addTag("CAN_Tag2", "CAN Out");
    }
    // The sink set by a test refers to a local of that test, so it must be gone before the next
    // one traces.
    void TearDown() override { SetTraceSink(nullptr); }

    // Gives the tag an integer value of 5, so a test can tell whether saving turned it into text.
    // The raw pointer stays usable after the move because the device then owns the tag.
    OLoomCANTag* addTag(const char* name, const char* range) {
        auto tag = std::make_unique<OLoomCANTag>();
        tag->name = name;
        tag->description = "first";
        tag->strRange = tag->strRange2 = range;
        tag->m_CANCH = tagdb::GetRangeNum(range);
        tag->canonicalType = com::VT_I2;
        tag->value = com::Variant(std::int16_t{5});
        OLoomCANTag* raw = tag.get();
        // The tag's pGroup is not set here; the page needs it to find the device and its port, so
        // the tests count on the insertion to do it.
        m_device->InsertTagByName(std::move(tag));
        return raw;
    }
    template <class T>
    static T* child(QWidget& w, const char* name) {
        T* c = w.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(c, nullptr) << name;
        return c;
    }

    document::CDoc m_doc;
    OLoomCANDevice* m_device = nullptr;
    OLoomCANTag* m_tag1 = nullptr;
    OLoomCANTag* m_tag2 = nullptr;
    testing::MessageBoxes m_boxes;
};

// Uses the second tag, so that the selected type is not simply the first entry of the box.
TEST_F(TagSheetTest, PageShowsTheTag) {
    CMyPropertySheet sheet(*m_tag2, m_doc, "CAN Tag Properties");
    EXPECT_EQ(sheet.windowTitle(), "CAN Tag Properties");
    EXPECT_EQ(child<QLineEdit>(sheet, "name")->text(), "CAN_Tag2");
    EXPECT_EQ(child<QLineEdit>(sheet, "description")->text(), "first");
    auto* type = child<QComboBox>(sheet, "type");
    // An assertion that ends the test, because the entries are read by index below.
    ASSERT_EQ(type->count(), 2);
    EXPECT_EQ(type->itemText(0), "CAN In");
    EXPECT_EQ(type->itemText(1), "CAN Out");
    EXPECT_EQ(type->currentText(), "CAN Out");
    EXPECT_EQ(child<QLineEdit>(sheet, "portNo")->text(), "3");
    EXPECT_TRUE(child<QLineEdit>(sheet, "portNo")->isReadOnly());
    EXPECT_FALSE(child<QPushButton>(sheet, "apply")->isEnabled());
}

// The name differs from "CAN_Tag2" only in case and must be refused. The description was edited
// too, which shows that a refusal stores nothing at all, not just no name.
TEST_F(TagSheetTest, NameOfAnotherTagOfTheDeviceIsRefused) {
    CMyPropertySheet sheet(*m_tag1, m_doc, "CAN Tag Properties");
    child<QLineEdit>(sheet, "name")->setText("can_TAG2");
    child<QLineEdit>(sheet, "description")->setText("changed");
    child<QPushButton>(sheet, "ok")->click();
    EXPECT_NE(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(m_boxes.texts(), std::vector<std::string>{"Duplicate Tag name"});
    child<QPushButton>(sheet, "cancel")->click();
    EXPECT_EQ(sheet.result(), QDialog::Rejected);
    EXPECT_EQ(m_tag1->name, "CAN_Tag1");
    EXPECT_EQ(m_tag1->description, "first");
    // A save of this "CAN In" tag would have set VT_BSTR, so the old type shows that
    // UpdateLoomCANTag did not run.
    EXPECT_EQ(m_tag1->canonicalType, com::VT_I2);

    // Its own name in another case is no conflict.
    CMyPropertySheet again(*m_tag1, m_doc, "CAN Tag Properties");
    child<QLineEdit>(again, "name")->setText("can_tag1");
    child<QPushButton>(again, "ok")->click();
    EXPECT_EQ(again.result(), QDialog::Accepted);
    EXPECT_EQ(m_tag1->name, "can_tag1");
}

// The new tag is not in the device's list, so no entry is skipped as being itself, and "CAN_TAG1"
// clashes with "CAN_Tag1" even without an edit.
TEST_F(TagSheetTest, NewTagNamedLikeAListedTagIsRefused) {
    OLoomCANTag fresh;
    fresh.name = "CAN_TAG1";
    // Set by hand since the tag is not inserted. Without a device the page would stay unfilled and
    // OK would accept without a check.
    fresh.pGroup = m_device;
    fresh.strRange = fresh.strRange2 = "CAN In";
    CMyPropertySheet sheet(fresh, m_doc, "Tag Properties");
    child<QPushButton>(sheet, "ok")->click();
    EXPECT_NE(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(m_boxes.texts(), std::vector<std::string>{"Duplicate Tag name"});
}

// Follows one change of type through everything it sets: both range texts, the channel, the device
// type, the port and the value, where the integer 5 gives way to an empty string.
TEST_F(TagSheetTest, TypeChangeSetsRangeChannelAndTextType) {
    std::vector<std::string> trace;
    // Installed before the sheet is built; the lines are copied because a string_view does not own
    // its text.
    SetTraceSink([&](std::string_view line) { trace.emplace_back(line); });
    CMyPropertySheet sheet(*m_tag1, m_doc, "CAN Tag Properties");
    child<QComboBox>(sheet, "type")->setCurrentText("CAN Out");
    child<QPushButton>(sheet, "ok")->click();
    ASSERT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(m_tag1->strRange, "CAN Out");
    EXPECT_EQ(m_tag1->strRange2, "CAN Out");
    EXPECT_EQ(m_tag1->m_CANCH, tagdb::kRangeCanOut);
    EXPECT_EQ(m_tag1->_whichDeviceType, 3u);
    EXPECT_EQ(m_tag1->port, 3);
    EXPECT_EQ(m_tag1->canonicalType, com::VT_BSTR);
    EXPECT_EQ(m_tag1->value.vt(), com::VT_BSTR);
    EXPECT_TRUE(m_tag1->value.bstr().empty());
    EXPECT_NE(std::find(trace.begin(), trace.end(), "User Select CAN OUT"), trace.end());
    EXPECT_NE(std::find(trace.begin(), trace.end(), "m_range2[CAN Out] , m_devicetype[3]"), trace.end());
}

// Goes through the states of the Apply button: off after a change of type alone, on after a name
// edit, still on after a refusal, off after a store.
TEST_F(TagSheetTest, ApplyStoresWithoutClosingOnceThePageIsEdited) {
    int applied = 0;
    CMyPropertySheet sheet(*m_tag1, m_doc, "CAN Tag Properties", nullptr, [&] { ++applied; });
    sheet.show();
    auto* apply = child<QPushButton>(sheet, "apply");
    child<QComboBox>(sheet, "type")->setCurrentText("CAN Out");
    EXPECT_FALSE(apply->isEnabled());
    child<QLineEdit>(sheet, "name")->setText("CAN_Tag2");
    ASSERT_TRUE(apply->isEnabled());
    apply->click();
    // The callback stands for a finished store, so a refused name must not run it.
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(m_tag1->name, "CAN_Tag1");
    EXPECT_EQ(m_boxes.texts(), std::vector<std::string>{"Duplicate Tag name"});

    child<QLineEdit>(sheet, "name")->setText("CAN_Tag7");
    child<QLineEdit>(sheet, "description")->setText("second");
    apply->click();
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(m_tag1->name, "CAN_Tag7");
    EXPECT_EQ(m_tag1->description, "second");
    // The type chosen at the start is stored now, together with the name and description, since a
    // store takes all the fields.
    EXPECT_EQ(m_tag1->strRange2, "CAN Out");
    EXPECT_FALSE(apply->isEnabled());
    // Apply stores without accept(), so the sheet is still open and has no accepted result.
    EXPECT_NE(sheet.result(), QDialog::Accepted);
    EXPECT_TRUE(sheet.isVisible());
}

// A plain group fails the cast to a device, so the page stays empty. OK must then close the sheet
// without writing those empty fields over the tag.
TEST_F(TagSheetTest, TagOutsideALoomCANDeviceKeepsItsSettings) {
    tagdb::OTagGroup group;
    OLoomCANTag tag;
    tag.name = "Legacy";
    tag.pGroup = &group;
    CMyPropertySheet sheet(tag, m_doc, "CAN Tag Properties");
    EXPECT_TRUE(child<QLineEdit>(sheet, "name")->text().isEmpty());
    EXPECT_EQ(child<QComboBox>(sheet, "type")->count(), 0);
    child<QPushButton>(sheet, "ok")->click();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(tag.name, "Legacy");
    // A save would have stored 3 here.
    EXPECT_EQ(tag._whichDeviceType, 1u);
}

// The sheet opens with the name field focused and selected, so typing replaces the name.
TEST_F(TagSheetTest, OpensWithTheNameFocused) {
    for (const char* title : {"Tag Properties", "CAN Tag Properties"}) {
        SCOPED_TRACE(title);
        CMyPropertySheet sheet(*m_tag1, m_doc, QString::fromLatin1(title));
        sheet.show();
        sheet.activateWindow();
        // Showing and activating the window give it focus through events, which have to be handled
        // before the focus is checked.
        QCoreApplication::processEvents();
        auto* name = child<QLineEdit>(sheet, "name");
        EXPECT_EQ(sheet.focusWidget(), name);
        EXPECT_EQ(name->selectedText(), "CAN_Tag1");
        sheet.reject();
    }
}

}  // namespace
}  // namespace loomcan::opc::ui
