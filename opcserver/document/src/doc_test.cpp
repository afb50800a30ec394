/*
 * Drives a document object through its device, tag, clipboard, file, monitor and help commands,
 * and checks the resulting tree, the return values and the hints sent to views. The tests build
 * their trees through the same commands they check: two helpers install a callback in place of a
 * dialog and then issue the command. Order matters, since a new tag goes to the selected device
 * and adding a device selects it. Several tests clear the recorded hints after setup, so that just
 * the steps under test are counted.
 */
#include "loomcan/opc/document/doc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/loomcan.h"
#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/com/memory.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "test_support.h"

namespace loomcan::opc::document {
namespace {

using namespace std::chrono_literals;
using loomcan::testing::waitUntil;

// Stores the object pointers it is handed without owning them, so an entry can outlast the device
// it names. Tests that delete devices therefore compare hint numbers alone.
struct Recorder : DocumentObserver {
    void OnUpdate(int hint, CObject* object) override { hints.emplace_back(hint, object); }
    // Drops the pointers so that a whole run of hints, with its order and repeats, can be compared
    // with one vector.
    std::vector<int> numbers() const {
        std::vector<int> out;
        for (const auto& h : hints) out.push_back(h.first);
        return out;
    }
    std::vector<std::pair<int, CObject*>> hints;
};

// Keeps the stored order, so comparing the result checks the sorting as well as the membership.
std::vector<std::string> names(const std::vector<std::unique_ptr<OTag>>& tags) {
    std::vector<std::string> out;
    for (const auto& t : tags) out.push_back(t->name);
    return out;
}

class Document : public ::testing::Test {
protected:
    // The observer is attached after OnNewDocument, so hints from that first call are not recorded
    // and each test starts with an empty list.
    Document() {
        EXPECT_TRUE(doc.OnNewDocument().done);
        doc.AddObserver(&views);
    }
    // The counter outlives the fixture. A value left above 0 would make OnNewDocument refuse in
    // the next test's constructor.
    ~Document() override { ConnectedServerObjects().store(0); }

    // New Device with the dialog's OK for LoomCAN port `port`.
    OLoomCANDevice* addDevice(std::uint8_t port) {
        doc.deviceDialog = [port](OLoomCANDevice& d) {
            // Ports below 10 are padded to two digits: port 3 gives LoomCAN_Port_03, the spelling
            // the item ids further down rely on.
            d.name = "LoomCAN_Port_" + std::string(port < 10 ? "0" : "") + std::to_string(port);
            d.portNo = port;
            d.baudIndex = 6;
            d.accMask = {0xFF, 0xFF, 0xFF, 0xFF};
            d.params.nID = tagdb::kLoomCANDeviceId;
            d.params.deviceKind = tagdb::kLoomCANDeviceKind;
            return true;
        };
        return doc.OnAddNewdevice();
    }
    // New Tag on the selected device, named `name`, of range `range`.
    OLoomCANTag* addTag(const std::string& name, std::int16_t range = tagdb::kRangeCanIn) {
        doc.tagDialog = [&](OLoomCANTag& t) {
            t.name = name;
            t.m_CANCH = range;
            t.strRange = t.strRange2 = std::string(tagdb::RangeName(range));
            // Tags added here hold text, unlike the unlisted tags FindTag makes, which are
            // expected to be VT_I2.
            t.canonicalType = com::VT_BSTR;
            return true;
        };
        return doc.OnAddNewtag();
    }

    CDoc doc;
    Recorder views;
};

TEST_F(Document, NewDeviceCountsItsNumberAlsoWhenCancelled) {
    std::string offered;
    // Returning false stands for Cancel. The offered device is dropped and the document stays
    // unmodified, yet the number is used up.
    doc.deviceDialog = [&](OLoomCANDevice& d) {
        offered = d.name;
        return false;
    };
    EXPECT_EQ(doc.OnAddNewdevice(), nullptr);
    EXPECT_EQ(offered, "Device1");
    EXPECT_TRUE(doc.root.groups.empty());
    EXPECT_FALSE(doc.IsModified());

    OLoomCANDevice* device = addDevice(3);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->name, "LoomCAN_Port_03");
    EXPECT_EQ(doc.pDevices, device);
    EXPECT_EQ(device->parent, &doc.root);
    ASSERT_EQ(views.hints.size(), 1u);
    EXPECT_EQ(views.hints[0], std::make_pair(kHintAddDevice, static_cast<CObject*>(device)));
    EXPECT_TRUE(doc.IsModified());

    // Reading the counter from a reloaded copy shows that it is saved with the document. It starts
    // at 1 and moves on once per dialog, whatever name the user typed.
    CDoc loaded;
    ASSERT_EQ(tagdb::LoadDocument(loaded, tagdb::SaveDocument(doc)), tagdb::LoadError::None);
    EXPECT_EQ(loaded.nextDeviceNumber, 3);  // Device1 cancelled, Device2 added
}

TEST_F(Document, NewTagsGoInNameOrderWithoutRegardToCase) {
    EXPECT_EQ(addTag("x"), nullptr) << "no LoomCAN device selected";
    OLoomCANDevice* device = addDevice(5);
    // The expectations run inside the callback because they concern the defaults a tag carries
    // before the user edits it: a name from the device's own counter, and the device's port.
    doc.tagDialog = [](OLoomCANTag& t) {
        EXPECT_EQ(t.name, "CAN_Tag1");
        EXPECT_EQ(t.m_CANCH, tagdb::kRangeCanIn);
        EXPECT_EQ(t.strRange2, "CAN In");
        EXPECT_EQ(t.LoomCANPortNo, 5);
        return false;
    };
    EXPECT_EQ(doc.OnAddNewtag(), nullptr);
    EXPECT_EQ(device->nextTagNumber, 2);  // counted on Cancel too

    for (const char* name : {"CAN_Tag2", "CAN_Tag10", "can_tag1", "Zulu"}) ASSERT_NE(addTag(name), nullptr);
    // Names are compared character by character, not by numeric value: CAN_Tag10 comes before
    // CAN_Tag2 because 1 sorts before 2, and can_tag1 comes first as the shorter of two names that
    // otherwise match.
    EXPECT_EQ(names(device->tags), (std::vector<std::string>{"can_tag1", "CAN_Tag10", "CAN_Tag2", "Zulu"}));
    for (const auto& t : device->tags) EXPECT_EQ(t->pGroup, device);
    // One cancelled dialog and four accepted ones take the counter from 1 to 6.
    EXPECT_EQ(device->nextTagNumber, 6);
}

TEST_F(Document, PollListsPutCanInBeforeCanOutAndTheLastInsertedFirst) {
    addDevice(1);
    OLoomCANTag* t1 = addTag("CAN_Tag1", tagdb::kRangeCanIn);
    OLoomCANTag* t2 = addTag("CAN_Tag2", tagdb::kRangeCanOut);
    OLoomCANTag* t3 = addTag("CAN_Tag3", tagdb::kRangeCanIn);
    binding::TagList list;
    // Traced: t1 gives {t1}; t2 is CAN Out and goes behind it; t3 is CAN In and goes ahead of t1,
    // giving {t3, t1, t2}.
    for (OTag* t : {static_cast<OTag*>(t1), static_cast<OTag*>(t2), static_cast<OTag*>(t3)}) LoomCAN_InsertByAddress(t, list);
    EXPECT_EQ(list, (binding::TagList{t3, t1, t2}));
}

TEST_F(Document, FindTagResolvesItemIds) {
    OLoomCANDevice* device = addDevice(3);
    OLoomCANTag* tag = addTag("CAN_Tag1");
    // A legacy module device with a sub-device, as older files hold them.
    auto legacy = std::make_unique<tagdb::ODevice>();
    legacy->name = "Module";
    auto sub = std::make_unique<OTagGroup>();
    sub->name = "Slot1";
    auto legacyTag = std::make_unique<OTag>();
    legacyTag->name = "AI0";
    // Raw pointers are taken before ownership moves into the tree, because the unique_ptr is empty
    // afterwards and the lookups below compare addresses.
    OTag* legacyTagPtr = legacyTag.get();
    sub->tags.push_back(std::move(legacyTag));
    OTagGroup* subPtr = sub.get();
    // This branch is built without the document's commands, so the links back to the parents have
    // to be set by hand.
    sub->parent = legacy.get();
    legacy->groups.push_back(std::move(sub));
    legacy->parent = &doc.root;
    doc.root.groups.push_back(std::move(legacy));

    struct Case {
        const char* id;
        OTag* tag;
        OTagGroup* device;
    };
    // Each id appears in its stored spelling and in lower case, so case must be ignored at each
    // level. For the three-part id the reported device is the innermost group, Slot1, and not
    // Module.
    const Case found[] = {
        {"LoomCAN_Port_03.CAN_Tag1", tag, device},
        {"loomcan_port_03.can_tag1", tag, device},
        {"Module.Slot1.AI0", legacyTagPtr, subPtr},
        {"module.slot1.ai0", legacyTagPtr, subPtr},
    };
    for (const auto& c : found) {
        SCOPED_TRACE(c.id);
        OTagGroup* where = nullptr;
        const TagRef ref = doc.FindTag(c.id, &where);
        EXPECT_EQ(ref.get(), c.tag);
        EXPECT_EQ(where, c.device);
    }
    // These are an unknown device, a device with no tag part, an empty device name, an empty id,
    // and a tag that sits one level deeper than the id says. The second argument is left out here,
    // so FindTag must work without it.
    for (const char* id : {"NoSuchDevice.CAN_Tag1", "LoomCAN_Port_03", ".x", "", "Module.AI0"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(doc.FindTag(id), nullptr);
    }

    // A known device and an unknown tag: a new, unlisted "CAN In" tag that lives as long as
    // whoever holds it.
    std::weak_ptr<OTag> watch;
    {
        OTagGroup* where = nullptr;
        const TagRef made = doc.FindTag("LoomCAN_Port_03.CAN_Tag9", &where);
        ASSERT_NE(made, nullptr);
        // A weak pointer does not keep the tag alive, so it can show the moment when the last
        // holder is gone.
        watch = made;
        EXPECT_EQ(where, device);
        const auto* t = tagdb::DynamicDowncast<OLoomCANTag>(made.get());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->name, "CAN_Tag9");
        EXPECT_EQ(t->m_CANCH, tagdb::kRangeCanIn);
        EXPECT_EQ(t->strRange, "CAN In");
        EXPECT_EQ(t->strRange2, "CAN In");
        EXPECT_EQ(t->canonicalType, com::VT_I2);
        // The value must already have the canonical type, although no data has arrived for this
        // tag.
        EXPECT_EQ(t->value.vt(), com::VT_I2);
        EXPECT_EQ(t->pGroup, device);
        // Still just the tag from addTag: the one made by the lookup was not put in the device's
        // list.
        EXPECT_EQ(device->tags.size(), 1u);
        const TagRef second = made;  // a second OPC item on the same tag
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    // Tree tags are not freed by their references.
    { const TagRef ref = doc.FindTag("LoomCAN_Port_03.CAN_Tag1"); }
    EXPECT_EQ(device->tags.front()->name, "CAN_Tag1");
}

TEST_F(Document, PasteAsksForEveryNameThatExists) {
    OLoomCANDevice* source = addDevice(1);
    // The description marks where a tag came from. A name cannot show that once tags are renamed
    // or overwritten.
    for (const char* name : {"A", "B", "C", "D"}) addTag(name)->description = std::string("pasted ") + name;
    std::vector<OTag*> copied;
    for (auto& t : source->tags) copied.push_back(t.get());
    const auto clipboard = doc.CopyTags(copied);

    // Adding this device selects it, which makes it the destination of the paste.
    OLoomCANDevice* target = addDevice(2);
    // The lower-case name clashes with the clipboard's A only when case is ignored. E makes the
    // first rename clash again, and D is left out so that one pasted tag meets no clash.
    for (const char* name : {"a", "B", "C", "E"}) addTag(name)->description = "kept";
    views.hints.clear();

    std::vector<std::string> asked;
    int renames = 0;
    // The dialog's name works in both directions: it brings in the clashing name and takes back
    // the new one. It is logged before being changed, so `asked` holds the names as they were
    // offered.
    const auto chooser = [&](CopyingTag& dialog) {
        asked.push_back(dialog.name);
        if (dialog.name == "A") {
            EXPECT_EQ(dialog.existsText, "A already exists.");
            EXPECT_EQ(dialog.currentText, "Current tag is a CAN In (Ch No. 0 ) with no scaling");
            EXPECT_EQ(dialog.newText, "  New  tag  is a CAN In (Ch No. 0 ) with no scaling");
            dialog.name = "E";  // exists too: asked again
            return PasteChoice::Rename;
        }
        if (dialog.name == "E") {
            dialog.name = "A2";
            ++renames;
            return PasteChoice::Rename;
        }
        return dialog.name == "B" ? PasteChoice::Overwrite : PasteChoice::Skip;
    };
    const Outcome pasted = doc.OnEditPaste(clipboard, chooser);
    EXPECT_TRUE(pasted.done);
    // D is absent because it clashed with nothing. E is present because a new name goes through
    // the same check as the original one.
    EXPECT_EQ(asked, (std::vector<std::string>{"A", "E", "B", "C"}));
    EXPECT_EQ(renames, 1);
    EXPECT_EQ(names(target->tags), (std::vector<std::string>{"a", "A2", "B", "C", "D", "E"}));
    for (const auto& t : target->tags) {
        SCOPED_TRACE(t->name);
        const bool fromClipboard = t->name == "A2" || t->name == "B" || t->name == "D";
        // Renaming changes the name alone, so A2 still says "pasted A". B took the clipboard's
        // text, while a, C and E keep theirs.
        EXPECT_EQ(t->description, fromClipboard ? "pasted " + std::string(t->name == "A2" ? "A" : t->name) : "kept");
        EXPECT_EQ(t->pGroup, target);
    }
    // Three tags came in from the clipboard, but the views get one hint for the whole paste.
    EXPECT_EQ(views.numbers(), (std::vector<int>{kHintUpdateTags}));

    // Cancel: that tag and every later one are dropped; those before stay.
    const std::size_t before = target->tags.size();
    OLoomCANDevice* third = addDevice(3);
    addTag("B");
    // A has no clash here and goes in. B asks and is cancelled, so C and D never arrive. The
    // outcome still counts as done.
    ASSERT_TRUE(doc.OnEditPaste(clipboard, [](CopyingTag&) { return PasteChoice::Cancel; }).done);
    EXPECT_EQ(names(third->tags), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(target->tags.size(), before);

    // Content that does not read adds nothing.
    const std::vector<std::uint8_t> garbage = {0x02, 0x00, 0x34, 0x12};
    const Outcome refused = doc.OnEditPaste(garbage, chooser);
    EXPECT_FALSE(refused.done);
    EXPECT_EQ(refused.message, "Unexpected file format.");
    EXPECT_EQ(names(third->tags), (std::vector<std::string>{"A", "B"}));
}

TEST_F(Document, TheClipboardFormatIsTrellis) {
    // The number itself is not fixed. What matters is that it lies in the registered range and
    // that registering the name again returns the same one.
    const std::uint32_t format = CDoc::ClipboardFormat();
    EXPECT_GE(format, com::kFirstRegisteredClipboardFormat);
    EXPECT_EQ(com::RegisterClipboardFormat("Trellis"), format);
}

TEST_F(Document, CutTakesTheTagsAwayUnlessTheyAreInUse) {
    OLoomCANDevice* device = addDevice(1);
    OLoomCANTag* a = addTag("A");
    OLoomCANTag* b = addTag("B");
    a->AddUsage();
    // One tag in use refuses the whole cut, so B stays as well although nothing uses it.
    EXPECT_FALSE(doc.CutTags({a, b}).has_value());
    EXPECT_EQ(device->tags.size(), 2u);
    a->ReleaseUsage();
    const auto bytes = doc.CutTags({a});
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(names(device->tags), (std::vector<std::string>{"B"}));
    // A has left the list, so no name clashes and the null chooser is not needed.
    ASSERT_TRUE(doc.OnEditPaste(*bytes, nullptr).done);
    EXPECT_EQ(names(device->tags), (std::vector<std::string>{"A", "B"}));
}

TEST_F(Document, DeleteIsRefusedWhileTheDeviceIsInUseOrMonitored) {
    OLoomCANDevice* first = addDevice(1);
    OLoomCANDevice* second = addDevice(2);
    // This tag belongs to the second device, which is the selected one and so the one
    // DeleteCurrent acts on.
    OLoomCANTag* tag = addTag("CAN_Tag1");
    views.hints.clear();

    tag->AddUsage();  // an OPC item on one of its tags
    EXPECT_FALSE(doc.DeleteCurrent());
    tag->ReleaseUsage();

    // OnMonitor is a toggle: this call starts the monitor, and the one after the two refusals
    // stops it.
    doc.OnMonitor();
    EXPECT_FALSE(doc.DeleteCurrent());
    EXPECT_FALSE(doc.DeleteTags({tag}));
    doc.OnMonitor();
    EXPECT_EQ(doc.root.groups.size(), 2u);

    // The second device goes together with its tag, so `tag` must not be used from here on.
    EXPECT_TRUE(doc.DeleteCurrent());
    EXPECT_EQ(doc.root.groups.size(), 1u);
    EXPECT_EQ(doc.pDevices, first);  // the device before it
    EXPECT_TRUE(doc.DeleteCurrent());
    EXPECT_EQ(doc.pDevices, nullptr);
    EXPECT_FALSE(doc.DeleteCurrent());
    // The first hint comes from stopping the monitor and the other two from the successful
    // deletions. Refused deletions send none.
    EXPECT_EQ(views.numbers(), (std::vector<int>{kHintUpdateTags, kHintRebuild, kHintRebuild}));
    (void)second;
}

TEST_F(Document, NewAndOpenAreRefusedWhileClientsAreConnected) {
    addDevice(4);
    addTag("CAN_Tag1");
    const std::string path = loomcan::testing::scratchDirectory() + "/plant.tdb";
    ASSERT_TRUE(doc.OnSaveDocument(path).done);
    EXPECT_EQ(doc.GetPathName(), path);
    // Added after saving, so the file holds one device and memory holds two. The group counts
    // below thus tell whether the file was read.
    addDevice(5);

    ConnectedServerObjects().store(1);
    for (const Outcome& o : {doc.OnOpenDocument(path), doc.OnNewDocument()}) {
        EXPECT_FALSE(o.done);
        EXPECT_EQ(o.message, "Cannot change files while OPC Clients are connected to this server.");
    }
    EXPECT_EQ(doc.root.groups.size(), 2u);

    ConnectedServerObjects().store(0);
    // This observer is local to the test while the document outlives it, so it has to be removed
    // before the test ends.
    PortOpener ports(doc.root);
    doc.AddObserver(&ports);
    views.hints.clear();
    const Outcome opened = doc.OnOpenDocument(path);
    EXPECT_TRUE(opened.done) << opened.message;
    ASSERT_EQ(doc.root.groups.size(), 1u);
    EXPECT_EQ(doc.pDevices, doc.root.groups.front().get());
    EXPECT_EQ(views.numbers(), (std::vector<int>{kHintClearAll, kHintRebuild}));
    // The views open the ports of the devices on hint 0.
    std::uint8_t baud = 0;
    std::uint32_t code = 0, mask = 0;
    // The all-ones mask is the one addDevice gave the device on port 4, so it came back through
    // the file. Port 5 has no setting because its device was never saved.
    EXPECT_EQ(BOBN_ReadLoomCANSetting(4, &baud, &code, &mask), BOBN_OK);
    EXPECT_EQ(mask, 0xFFFFFFFFu);
    EXPECT_EQ(BOBN_ReadLoomCANSetting(5, &baud, &code, &mask), BOBN_NO_SETTING);

    // A failed open is not without effect: the tree loaded before is gone by the time the failure
    // is reported.
    const Outcome broken = doc.OnOpenDocument(path + ".missing");
    EXPECT_FALSE(broken.done);
    EXPECT_EQ(broken.message, "Failed to open document.");
    EXPECT_TRUE(doc.root.groups.empty());
    doc.RemoveObserver(&ports);

    // A new document also resets what the tree does not show: device numbering starts at 1 again
    // and the path of the last file is dropped.
    EXPECT_TRUE(doc.OnNewDocument().done);
    EXPECT_EQ(doc.ports.size(), 9u);
    EXPECT_EQ(doc.nextDeviceNumber, 1);
    EXPECT_TRUE(doc.GetPathName().empty());
}

TEST_F(Document, TheMonitorKeepsTheSelectedDevicesTagsCurrent) {
    OLoomCANDevice* device = addDevice(4);
    OLoomCANTag* in = addTag("CAN_Tag1");
    LoomCAN_ClearRxBuffer(4);
    views.hints.clear();
    doc.OnMonitor();
    ASSERT_TRUE(doc.MonitorRunning());
    EXPECT_EQ(doc.run.load(), 1);
    // The monitor works on its own thread, so its hold on the device appears with a delay. The
    // waits poll for up to 5 seconds instead of assuming a moment.
    EXPECT_TRUE(waitUntil([&] { return device->usageCount.load() == 1; }, 5s));

    std::uint8_t record[32] = {};
    // 0x23 and 0x01, low byte first, make 0x123, which is the 123 in the text awaited below.
    record[9] = 0x23;
    record[10] = 0x01;
    record[14] = 0;
    ASSERT_EQ(BOBN_WriteCAN_In(4, 32, record), BOBN_OK);
    const auto value = [&] {
        // The monitor's thread writes this value, so it is read under the lock and returned as a
        // copy. The lock is dropped between polls, which lets the monitor in.
        std::lock_guard guard(TagDataLock());
        return in->value.bstr().toUtf8();
    };
    EXPECT_TRUE(waitUntil([&] { return value() == "t1230" + std::string(16, '0') + "\n"; }, 5s)) << value();

    // Another selection: the old device is released, the new one counted.
    OLoomCANDevice* other = addDevice(6);  // selects it
    EXPECT_TRUE(waitUntil([&] { return device->usageCount.load() == 0 && other->usageCount.load() == 1; }, 5s));

    doc.OnMonitor();
    EXPECT_FALSE(doc.MonitorRunning());
    EXPECT_EQ(doc.run.load(), 0);
    // No wait is needed here: once the stopping call has returned normally, the device has already
    // been released.
    EXPECT_EQ(other->usageCount.load(), 0);
    EXPECT_EQ(views.hints.back().first, kHintUpdateTags);
}

TEST_F(Document, AMonitorThatDoesNotEndInTimeIsGivenUp) {
    OLoomCANDevice* device = addDevice(4);
    addTag("CAN_Tag1");
    // Shortens the wait for the thread, which this test makes run out on purpose.
    doc.monitorGiveUp = 100ms;
    doc.OnMonitor();
    // The monitor must hold the device before the mutex is taken, or the count checked below could
    // still be 0.
    ASSERT_TRUE(waitUntil([&] { return device->usageCount.load() == 1; }, 5s));
    PassMutex().lock();  // the monitor's next pass waits for it
    doc.OnMonitor();
    EXPECT_FALSE(doc.MonitorRunning());
    EXPECT_EQ(device->usageCount.load(), 1) << "the given-up thread still holds the device";
    // The document no longer reports a running monitor, yet the remaining usage must keep the
    // device from being deleted under the thread.
    EXPECT_FALSE(doc.DeleteCurrent());
    // This has to come before OnNewDocument. That call waits for the thread, which in turn waits
    // for this mutex.
    PassMutex().unlock();
    EXPECT_TRUE(waitUntil([&] { return device->usageCount.load() == 0; }, 5s));
    EXPECT_TRUE(doc.OnNewDocument().done);  // waits for the given-up thread before clearing
}

TEST_F(Document, HelpCommandsOpenTheirTargetsWithTheDesktop) {
    EXPECT_FALSE(doc.OnHelpManual()) << "no desktop handler";
    std::vector<std::string> opened;
    doc.openWithDesktop = [&](const std::string& target) {
        opened.push_back(target);
        return true;
    };
    doc.help.manualPath = "/opt/manual.pdf";
    doc.help.webAddress = "https://example.org/";
    doc.help.mailAddress = "help@example.org";
    EXPECT_TRUE(doc.OnHelpManual());
    EXPECT_TRUE(doc.OnHelpOnline());
    EXPECT_TRUE(doc.OnHelpMail());
    // The manual path and the web address are passed on unchanged, while the mail address is
    // stored bare and gets its scheme from the command.
    EXPECT_EQ(opened, (std::vector<std::string>{"/opt/manual.pdf", "https://example.org/", "mailto:help@example.org"}));
}

}  // namespace
}  // namespace loomcan::opc::document
