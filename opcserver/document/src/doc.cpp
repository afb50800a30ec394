/*
 * Carries out the user's commands on the tag tree, answers item lookups and runs the monitor
 * thread, and reports changes through UpdateAllViews. Tags and devices are inserted and removed
 * under DocumentLock, which has to be recursive because commands and observers lock it again while
 * it is held. Where TagDataLock is needed as well, it is taken second. The selection is shared
 * with the monitor thread through atomic access, and the monitor marks the group it polls as in
 * use. New, Open and destruction stop and join monitor threads before they clear the tree.
 */
#include "loomcan/opc/document/doc.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "loomcan/loomcan.h"
#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/binding/trace.h"
#include "loomcan/opc/com/memory.h"
#include "loomcan/opc/tagdb/archive.h"
#include "loomcan/opc/tagdb/archive_format.h"
#include "loomcan/opc/tagdb/ranges.h"

namespace loomcan::opc::document {

namespace {

constexpr const char* kClipboardFormatName = "Trellis";

// Device identifiers of the legacy module families whose devices hold sub-devices.
bool legacyFamily(std::uint32_t nID) {
    // The mask drops the low byte and the bits above bit 19, so 0x8412 gives 0x8400 and matches,
    // while 0x18400 stays as it is and does not. 0x8000 is compared whole, so 0x8001 is no match.
    const std::uint32_t family = nID & 0x000FFF00u;
    return nID == 0x8000 || family == 0x8400 || family == 0x8800;
}

std::uint32_t deviceIdOf(const OTagGroup& group) {
    if (const auto* device = tagdb::DynamicDowncast<OLoomCANDevice>(&group)) return device->params.nID;
    if (group.IsKindOf(tagdb::ODevice::kClass)) return 0x8000;  // a legacy module device
    // With 0 legacyFamily answers false, so FindTag searches such a group directly instead of
    // expecting a sub-device name.
    return 0;
}

// Range number and channel (spare 4) of a tag, where its class has them.
struct RangeAndChannel {
    std::string range;
    // A tag of neither class keeps these defaults. As -1 is not in describe's kNoChannel, its text
    // still shows a channel: " (Ch No. 0 ) with no scaling".
    int number = -1;
    std::uint32_t channel = 0;
};
RangeAndChannel rangeOf(const OTag& tag) {
    if (const auto* t = tagdb::DynamicDowncast<OLoomCANTag>(&tag)) return {t->strRange, t->m_CANCH, t->spare4};
    if (const auto* t = tagdb::DynamicDowncast<tagdb::ORS485Tag>(&tag))
        return {t->rangeName, static_cast<int>(t->rangeNumber), t->spare4};
    return {};
}

std::string describe(const OTag& tag) {
    const RangeAndChannel r = rangeOf(tag);
    // For these range numbers the channel is left blank. Channel 5 gives "(Ch No. 5 )" with range
    // number 1 but "(Ch No.  )" with range number 2.
    static constexpr int kNoChannel[] = {2, 3, 8, 9, 10, 11, 15, 16, 19, 21};
    const bool noChannel = std::find(std::begin(kNoChannel), std::end(kNoChannel), r.number) != std::end(kNoChannel);
    const std::string channel = noChannel ? std::string() : std::to_string(r.channel);
    return r.range + " (Ch No. " + channel + (tag.scaled != 0 ? " ) with custom scaling" : " ) with no scaling");
}

OTag* findByName(OTagGroup& group, std::string_view name) {
    for (auto& tag : group.tags) {
        if (tagdb::CompareNoCase(tag->name, name) == 0) return tag.get();
    }
    return nullptr;
}

// The view points into the tag's own string, so it must not outlive the tag or a change of
// strRange2. A tag of another class gives empty text, which sorts before every range name.
std::string_view rangeText2(const OTag* tag) {
    const auto* t = tagdb::DynamicDowncast<OLoomCANTag>(tag);
    return t != nullptr ? std::string_view(t->strRange2) : std::string_view();
}

}  // namespace

std::atomic<int>& ConnectedServerObjects() {
    // A function-local static is initialised on the first call, so callers in other translation
    // units can use the count even during their own static initialisation.
    static std::atomic<int> count{0};
    return count;
}

void PortOpener::OnUpdate(int hint, CObject* object) {
    if (hint == kHintRebuild || (hint == kHintUpdateDevices && object == nullptr)) {
        // The whole tree is walked here, so it must not change meanwhile. OnOpenDocument sends
        // hint 0 with this lock already held, which makes this a nested lock on the same thread.
        std::lock_guard guard(DocumentLock());
        binding::OpenLoomCANPorts(m_root);
    } else if (hint == kHintAddDevice) {
        if (const auto* device = tagdb::DynamicDowncast<OLoomCANDevice>(object)) binding::OpenLoomCANPort(*device);
    }
}

CopyingTag MakeCopyingTag(const OTag& pasted, const OTag& existing) {
    return {pasted.name, pasted.name + " already exists.", "Current tag is a " + describe(existing),
            "  New  tag  is a " + describe(pasted)};
}

CDoc::CDoc() = default;

CDoc::~CDoc() {
    stopMonitor();
    joinGivenUpMonitors();
}

void CDoc::AddObserver(DocumentObserver* observer) {
    std::lock_guard guard(m_observersLock);
    m_observers.push_back(observer);
}

void CDoc::RemoveObserver(DocumentObserver* observer) {
    std::lock_guard guard(m_observersLock);
    std::erase(m_observers, observer);
}

void CDoc::UpdateAllViews(int hint, CObject* object) {
    std::vector<DocumentObserver*> observers;
    {
        std::lock_guard guard(m_observersLock);
        // The callbacks run on a copy with m_observersLock released, so an observer can add or
        // remove observers from within OnUpdate without blocking on this lock.
        observers = m_observers;
    }
    for (DocumentObserver* o : observers) o->OnUpdate(hint, object);
}

// The monitor thread reads pDevices without DocumentLock, so writes go through atomic_ref too; a
// plain write alongside its atomic read would be a data race.
void CDoc::setSelected(OTagGroup* group) { std::atomic_ref<OTagGroup*>(pDevices).store(group); }

OTagGroup* CDoc::SelectedDevice() const {
    // The const_cast is needed because atomic_ref here binds to a non-const object; the call only
    // loads.
    return std::atomic_ref<OTagGroup*>(const_cast<CDoc*>(this)->pDevices).load();
}

void CDoc::SelectDevice(OTagGroup* group) {
    {
        std::lock_guard guard(DocumentLock());
        setSelected(group);
    }
    UpdateAllViews(kHintUpdateTags);
}

// ---- File commands ------------------------------------------------------------------------

Outcome CDoc::OnNewDocument() {
    if (ConnectedServerObjects().load() > 0) return {false, kClientsConnectedMessage};
    stopMonitor();
    // Must come before DocumentLock is taken: a monitor thread locks it when the selection
    // changes, so joining while holding it could wait for ever.
    joinGivenUpMonitors();
    {
        std::lock_guard guard(DocumentLock());
        Clear();
    }
    UpdateAllViews(kHintClearAll);
    {
        std::lock_guard guard(DocumentLock());
        NewDocument();
    }
    m_path.clear();
    m_modified = false;
    return {true, {}};
}

Outcome CDoc::OnOpenDocument(const std::string& path) {
    if (ConnectedServerObjects().load() > 0) return {false, kClientsConnectedMessage};
    stopMonitor();
    joinGivenUpMonitors();
    // Held from clearing to the last hint, so other threads that take the lock, such as FindTag,
    // see the old tree or the result of the load but nothing in between.
    std::lock_guard guard(DocumentLock());
    Clear();
    UpdateAllViews(kHintClearAll);
    const tagdb::LoadError error = tagdb::LoadDocumentFile(*this, path);
    if (error != tagdb::LoadError::None) return {false, tagdb::LoadErrorMessage(error)};
    m_path = path;
    m_modified = false;
    UpdateAllViews(kHintRebuild);
    return {true, {}};
}

Outcome CDoc::OnSaveDocument(const std::string& path) {
    // On failure the path and the modified flag stay untouched, so unsaved changes still count as
    // unsaved.
    if (!tagdb::SaveDocumentFile(*this, path)) return {false, tagdb::format::kFailedToSaveDocument};
    m_path = path;
    m_modified = false;
    return {true, {}};
}

// ---- New device, new tag --------------------------------------------------------------------

OLoomCANDevice* CDoc::OnAddNewdevice() {
    auto device = std::make_unique<OLoomCANDevice>();
    device->simulate = 0;
    {
        std::lock_guard guard(DocumentLock());
        device->name = "Device" + std::to_string(nextDeviceNumber);
        ++nextDeviceNumber;
    }
    // The dialog fills a device that nobody else sees yet, so it runs without the lock:
    // OPC lookups are never held up by a person deciding.
    if (!deviceDialog || !deviceDialog(*device)) return nullptr;
    Trace(" (CDoc::OnAddNewdevice) --> nID[%x]", device->params.nID);
    // The plain pointer is taken before the move below empties `device`. Until that move the
    // unique_ptr owns the device, so Cancel frees it.
    OLoomCANDevice* added = device.get();
    {
        std::lock_guard guard(DocumentLock());
        device->parent = &root;
        root.groups.push_back(std::move(device));
        setSelected(added);
    }
    UpdateAllViews(kHintAddDevice, added);
    SetModifiedFlag();
    return added;
}

OLoomCANTag* CDoc::OnAddNewtag() {
    auto tag = std::make_unique<OLoomCANTag>();
    OLoomCANDevice* device = nullptr;
    {
        std::lock_guard guard(DocumentLock());
        // With no device of this class selected the command ends here, before a tag number is used
        // up. After this point a cancelled dialog leaves a gap: CAN_Tag3 cancelled, the next one
        // is CAN_Tag4.
        device = tagdb::DynamicDowncast<OLoomCANDevice>(SelectedDevice());
        if (device == nullptr) return nullptr;
        tag->name = "CAN_Tag" + std::to_string(device->nextTagNumber);
        ++device->nextTagNumber;
        tag->pGroup = device;
        bool error = false;
        tag->m_CANCH = tagdb::GetTagKind(device->params.nID, 0, error);
        tag->strRange = tag->strRange2 = std::string(tagdb::RangeName(tag->m_CANCH));
        tag->LoomCANPortNo = device->portNo;
        tag->port = 0;
    }
    Trace("pTag->strRange2 = %s", tag->strRange2.c_str());
    if (!tagDialog || !tagDialog(*tag)) return nullptr;
    OLoomCANTag* added = tag.get();
    {
        std::lock_guard guard(DocumentLock());
        LoomCAN_InsertAlphabetically(std::move(tag), device->tags);
    }
    UpdateAllViews(kHintUpdateTags);
    SetModifiedFlag();
    return added;
}

// ---- Clipboard -----------------------------------------------------------------------------

std::uint32_t CDoc::ClipboardFormat() {
    static const std::uint32_t format = com::RegisterClipboardFormat(kClipboardFormatName);
    return format;
}

std::vector<std::uint8_t> CDoc::CopyTags(const std::vector<OTag*>& tags) {
    std::lock_guard guard(DocumentLock());
    tagdb::Archive ar;
    // The count followed by the objects is the layout that ObjectList reads back in OnEditPaste;
    // the two must change together.
    ar.Count(static_cast<std::uint32_t>(tags.size()));
    for (OTag* tag : tags) ar.WriteObject(*tag);
    return ar.takeBytes();
}

std::optional<std::vector<std::uint8_t>> CDoc::CutTags(const std::vector<OTag*>& tags) {
    // Held across both calls so that no other thread changes the tags between the copy and the
    // deletion. Both calls lock again, and DeleteTags sends its hint while this outer lock is
    // still held.
    std::lock_guard guard(DocumentLock());
    auto bytes = CopyTags(tags);
    if (!DeleteTags(tags)) return std::nullopt;
    return bytes;
}

bool CDoc::DeleteTags(const std::vector<OTag*>& tags) {
    {
        std::lock_guard guard(DocumentLock());
        if (MonitorRunning()) return false;
        // All tags are checked before the first is removed. With one loop for both, a used tag in
        // third place would be refused after two were already gone.
        for (OTag* tag : tags) {
            if (tag->usageCount.load() > 0) return false;
        }
        for (OTag* tag : tags) {
            if (tag->pGroup != nullptr) tag->pGroup->RemoveTag(tag);
        }
    }
    UpdateAllViews(kHintUpdateTags);
    SetModifiedFlag();
    return true;
}

Outcome CDoc::OnEditPaste(std::span<const std::uint8_t> clipboard, const PasteChooser& choose) {
    OTagGroup* device = SelectedDevice();
    if (device == nullptr) return {false, {}};
    std::vector<std::unique_ptr<OTag>> pasted;
    try {
        tagdb::Archive ar(clipboard);
        // The objects are read into a private list without the lock. If reading throws halfway,
        // that list is destroyed on return and the device has gained nothing.
        ar.ObjectList(pasted);
    } catch (const tagdb::ArchiveError& e) {
        return {false, e.what()};
    } catch (const std::bad_alloc&) {
        return {false, tagdb::format::kFailedToOpenDocument};
    }
    for (auto& tag : pasted) {
        // Repeats until this tag is settled. Rename comes round again with the new name, so a name
        // that is also taken opens the dialog once more; inserting, overwriting and skipping leave
        // the loop.
        for (;;) {
            OTag* existing = nullptr;
            {
                std::lock_guard guard(DocumentLock());
                // Search and insertion share one lock, so no other thread can add the same name in
                // between. The lock ends before the dialog opens, so lookups do not wait for the
                // user.
                existing = findByName(*device, tag->name);
                if (existing == nullptr) {
                    device->InsertTagByName(std::move(tag));
                    break;
                }
            }
            CopyingTag dialog = MakeCopyingTag(*tag, *existing);
            const PasteChoice choice = choose ? choose(dialog) : PasteChoice::Skip;
            if (choice == PasteChoice::Rename) {
                tag->name = dialog.name;
                continue;
            }
            if (choice == PasteChoice::Overwrite) {
                auto* from = tagdb::DynamicDowncast<OLoomCANTag>(tag.get());
                auto* to = tagdb::DynamicDowncast<OLoomCANTag>(existing);
                if (from != nullptr && to != nullptr) {
                    // Overwrite keeps the existing object and replaces its contents, so pointers
                    // to it stay valid. TagDataLock keeps other holders of that lock out during
                    // the copy.
                    std::lock_guard guard(TagDataLock());
                    to->CopyFrom(*from);
                }
            }
            tag.reset();
            if (choice == PasteChoice::Cancel) {  // the tags not yet handled go with `pasted`
                // Cancel stops the remaining tags but does not undo those already inserted or
                // overwritten, so the views and the modified flag are still updated.
                UpdateAllViews(kHintUpdateTags);
                SetModifiedFlag();
                return {true, {}};
            }
            break;
        }
    }
    UpdateAllViews(kHintUpdateTags);
    SetModifiedFlag();
    return {true, {}};
}

// ---- Delete, find -----------------------------------------------------------------------------

bool CDoc::DeleteCurrent() {
    {
        std::lock_guard guard(DocumentLock());
        OTagGroup* current = SelectedDevice();
        // The monitor adds a usage to the group it polls, so the count also refuses a group still
        // held by a given-up monitor, for which MonitorRunning is already false.
        if (current == nullptr || current->usageCount.load() > 0 || MonitorRunning()) return false;
        OTagGroup* parent = current->parent != nullptr ? current->parent : &root;
        auto& list = parent->groups;
        const auto at = std::find_if(list.begin(), list.end(), [&](const auto& g) { return g.get() == current; });
        if (at == list.end()) return false;
        if (tagdb::DynamicDowncast<OLoomCANDevice>(current) != nullptr) {
            // The selection moves before the erase, so pDevices does not point to a freed device.
            // With A, B, C, deleting B selects A; deleting A selects nothing, although B and C
            // remain.
            setSelected(at == list.begin() ? nullptr : std::prev(at)->get());
        } else {
            setSelected(nullptr);
        }
        list.erase(at);
    }
    UpdateAllViews(kHintRebuild);
    SetModifiedFlag();
    return true;
}

TagRef CDoc::FindTag(std::string_view itemId, OTagGroup** device) {
    std::lock_guard guard(DocumentLock());
    const std::size_t dot = itemId.find('.');
    if (dot == std::string_view::npos || dot == 0) return nullptr;
    const std::string_view deviceName = itemId.substr(0, dot), rest = itemId.substr(dot + 1);
    for (auto& group : root.groups) {
        if (tagdb::CompareNoCase(group->name, deviceName) != 0) {
            // Traced for each group passed over, so it also appears in lookups that succeed
            // further on.
            Trace("Can not find the Group");
            continue;
        }
        // "Dev.T1" gives the device "Dev" and the rest "T1". A legacy device needs one more level:
        // "Rack.Sub.T1" is looked up as "T1" in "Sub", and "Rack.T1" finds nothing. `device` is
        // written only when a group has been settled on.
        if (!legacyFamily(deviceIdOf(*group))) {
            if (device != nullptr) *device = group.get();
            return FindLoomCANTag(*group, rest);
        }
        const std::size_t second = rest.find('.');
        if (second == std::string_view::npos) return nullptr;
        const std::string_view subName = rest.substr(0, second);
        for (auto& sub : group->groups) {
            if (tagdb::CompareNoCase(sub->name, subName) == 0) {
                if (device != nullptr) *device = sub.get();
                return FindLoomCANTag(*sub, rest.substr(second + 1));
            }
        }
    }
    return nullptr;
}

TagRef FindLoomCANTag(OTagGroup& group, std::string_view dottedName) {
    const std::string name(dottedName);
    Trace(" (OTagGroup::FindLoomCANTag) --> target = %s", name.c_str());
    const std::size_t dot = dottedName.find('.');
    if (dot == std::string_view::npos) {
        // Sharing ownership with an empty shared_ptr gives a reference that points to the tag but
        // never deletes it. It tests as non-null although its use count is 0, so use_count cannot
        // tell whether the tag exists.
        if (OTag* tag = findByName(group, dottedName)) return TagRef(std::shared_ptr<void>(), tag);  // not owned
    } else {
        const std::string_view subName = dottedName.substr(0, dot);
        for (auto& sub : group.groups) {
            if (tagdb::CompareNoCase(sub->name, subName) == 0) return FindLoomCANTag(*sub, dottedName.substr(dot + 1));
        }
    }
    auto tag = std::make_shared<OLoomCANTag>();
    // The name is whatever was left at this level. For "Sub.T1" a missing Sub gives a tag "Sub.T1"
    // in this group; if Sub exists without T1, the inner call makes "T1" there. The tag points to
    // its group but is not put in group.tags, so a later lookup makes another one.
    tag->name = name;
    tag->pGroup = &group;
    const OTagGroup* owner = group.GetDevice();
    bool error = false;
    tag->m_CANCH = tagdb::GetTagKind(owner != nullptr ? deviceIdOf(*owner) : 0, 0, error);
    tag->strRange = std::string(tagdb::RangeName(tag->m_CANCH));
    tag->strRange2 = "CAN In";
    tag->canonicalType = com::VT_I2;
    tag->value = com::Variant(std::int16_t{0});
    Trace(" (OTagGroup::FindLoomCANTag) --> can't find any LoomCANTag , Create a new one!");
    return tag;
}

void LoomCAN_InsertAlphabetically(std::unique_ptr<OTag> tag, std::vector<std::unique_ptr<OTag>>& list) {
    std::lock_guard guard(DocumentLock());
    // Stopping only at a greater name puts a tag behind those with an equal name. The position is
    // found before the move, as the comparison still reads tag->name.
    const auto at = std::find_if(list.begin(), list.end(),
                                 [&](const std::unique_ptr<OTag>& t) { return tagdb::CompareNoCase(t->name, tag->name) > 0; });
    list.insert(at, std::move(tag));
}

void LoomCAN_InsertByAddress(OTag* tag, binding::TagList& list) {
    std::lock_guard guard(TagDataLock());
    Trace(" (LoomCAN_InsertByAddress) --> pTag->name = %s", tag->name.c_str());
    const std::string_view range = rangeText2(tag);
    // Because equal text also stops the search, a new tag goes in front of its equals: inserting A
    // (CAN In), B (CAN Out), C (CAN In) gives C, A, B.
    const auto at = std::find_if(list.begin(), list.end(), [&](const OTag* t) { return rangeText2(t) >= range; });
    list.insert(at, tag);
}

// ---- Monitor -------------------------------------------------------------------------------

void CDoc::OnMonitor() {
    if (MonitorRunning()) {
        stopMonitor();
        UpdateAllViews(kHintUpdateTags);
        return;
    }
    run.store(1);
    // Each thread has its own state and holds a share of it. A given-up thread can therefore still
    // read its stop flag after m_monitorState is reset, and starting a new monitor does not set it
    // running again.
    auto state = std::make_shared<MonitorState>();
    try {
        m_monitorThread = std::thread([this, state] {
            try {
                ThreadStud(*state);
            } catch (const std::exception& e) {
                Trace(" (CDoc::ThreadStud) --> %s", e.what());
            }
            // `ended` is set under the lock that stopMonitor waits with, so the wake-up cannot
            // fall between its check and its wait. This also runs after an exception, but the
            // thread counts as running until stopMonitor joins it.
            std::lock_guard guard(m_monitorLock);
            state->ended = true;
            m_monitorEnded.notify_all();
        });
        m_monitorState = std::move(state);
    } catch (const std::system_error& e) {
        run.store(0);
        Trace(" (CDoc::OnMonitor) --> %s", e.what());
    }
}

void CDoc::stopMonitor() {
    if (!m_monitorThread.joinable()) return;
    run.store(0);
    m_monitorState->run.store(false);
    bool ended = false;
    {
        std::unique_lock lock(m_monitorLock);
        ended = m_monitorEnded.wait_for(lock, monitorGiveUp, [&] { return m_monitorState->ended; });
    }
    if (ended) {
        m_monitorThread.join();
    } else {
        Trace(" (CDoc::OnMonitor) --> the monitor did not end in time; left to end by itself");
        // The thread still uses this document, so it is kept for joinGivenUpMonitors rather than
        // detached; destroying a joinable std::thread would terminate the process.
        m_givenUp.push_back(std::move(m_monitorThread));
    }
    m_monitorThread = std::thread();
    m_monitorState.reset();
}

void CDoc::joinGivenUpMonitors() {
    // Waits without a time limit, so the caller must not hold DocumentLock, which the thread may
    // need to finish.
    for (auto& t : m_givenUp) t.join();
    m_givenUp.clear();
}

int CDoc::ThreadStud(MonitorState& state) {
    Trace(" (CDoc::ThreadStud) --> run = %d", state.run.load() ? 1 : 0);
    binding::TagList pollList;
    OTagGroup* monitored = nullptr;
    while (state.run.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A cheap test without the lock on each round. The selection is read again under the lock
        // below, since it may have changed in between and the usage must go to the group whose
        // tags are listed.
        if (SelectedDevice() != monitored) {
            Trace(" (CDoc::ThreadStud) --> Changed in view");
            std::lock_guard guard(DocumentLock());
            if (monitored != nullptr) monitored->ReleaseUsage();
            monitored = SelectedDevice();
            pollList.clear();
            if (monitored != nullptr) {
                for (auto& tag : monitored->tags) LoomCAN_InsertByAddress(tag.get(), pollList);
                monitored->AddUsage();
            }
        }
        // Polling runs after DocumentLock is released, so lookups and commands are not held up by
        // it. With nothing selected, or a group of another class, the round does nothing.
        if (auto* device = tagdb::DynamicDowncast<OLoomCANDevice>(monitored)) binding::UpdateLoomCANTags(*device, pollList, 500);
    }
    if (monitored != nullptr) monitored->ReleaseUsage();
    return 1;
}

// ---- Engine window, help ---------------------------------------------------------------------

void CDoc::OnOPCCDI() {
    // The flag records only what this document last asked for; the engine is not queried.
    if (m_engineShown) {
        LoomCAN_HideEngine();
        m_engineShown = false;
    } else {
        LoomCAN_ShowEngine();
        m_engineShown = true;
    }
}

// The test comes first because calling an empty std::function throws std::bad_function_call.
bool CDoc::OnHelpManual() { return openWithDesktop && openWithDesktop(help.manualPath); }
bool CDoc::OnHelpOnline() { return openWithDesktop && openWithDesktop(help.webAddress); }
bool CDoc::OnHelpMail() { return openWithDesktop && openWithDesktop("mailto:" + help.mailAddress); }

}  // namespace loomcan::opc::document
