/*
 * Keeps a group's items, each tied to a tag of a device, and serves the calls that add, remove,
 * read, write and enumerate them. An active item also lists its tag in a topic, one per device;
 * DoUpdateGroup has the source refresh those lists, then compares each tag with what the item last
 * cached to find changes. Removal takes two steps: DoRemoveItems parks items, and the next
 * DoUpdateGroup delists and destroys them. Where locks nest, the order is m_updateLock,
 * m_groupLock, TagDataLock. Results go out per item through errors, and methods that take handles
 * act just on entries holding S_OK.
 */
#include "loomcan/opc/objects/opc_group.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <unordered_map>

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/binding/trace.h"
#include "loomcan/opc/objects/server_globals.h"
#include "loomcan/opc/objects/task_memory.h"
#include "loomcan/opc/tagdb/ranges.h"

namespace loomcan::opc {

using namespace com;
using tagdb::OTag;
using tagdb::OTagGroup;

// --- OPCItem, OTopic ----------------------------------------------------------------------

OPCItem::OPCItem(OTag* t, OTagGroup* d, std::shared_ptr<OTag> owner)
    : cachedTime(CoFileTimeNow()), tag(t), device(d), ref(std::move(owner)) {
    // Pairs with ReleaseUsage in the destructor, so the tag's count covers exactly the item's
    // lifetime, including the time a removed item waits in m_removedItems.
    tag->AddUsage();
}

OPCItem::~OPCItem() { tag->ReleaseUsage(); }

// Holds a usage count on the device for as long as the topic exists, even while its tag list is
// empty.
OTopic::OTopic(OTagGroup* device) : pLoomCANDevice(device) { pLoomCANDevice->AddUsage(); }

OTopic::~OTopic() { pLoomCANDevice->ReleaseUsage(); }

// --- CEnumItemAttributes ------------------------------------------------------------------

// IEnumOPCItemAttributes over the live item map: the position is the last handle returned,
// so items added or removed meanwhile never invalidate it.
class CEnumItemAttributes final : public ComObject<IEnumOPCItemAttributes> {
public:
    // Enumeration begins with the first handle greater than after, so 0 starts at the front and
    // Clone can pass on its current position.
    CEnumItemAttributes(OPCGroup* group, OPCHANDLE after) : m_group(group), m_after(after) {}

    HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override {
        if (ppItemArray == nullptr) return E_INVALIDARG;
        *ppItemArray = nullptr;
        if (pceltFetched) *pceltFetched = 0;
        std::lock_guard lock(m_group->m_groupLock);
        // Looks the position up afresh on each call instead of keeping an iterator. With handles
        // 1, 2 and 5 and m_after at 2, this finds 5, and still does if item 2 has been removed
        // since.
        auto it = m_group->m_itemMap.upper_bound(m_after);
        const std::size_t left = static_cast<std::size_t>(std::distance(it, m_group->m_itemMap.end()));
        const std::size_t n = std::min<std::size_t>(celt, left);
        OPCITEMATTRIBUTES* out = taskNewArray<OPCITEMATTRIBUTES>(n);
        if (out == nullptr) return E_OUTOFMEMORY;
        for (std::size_t i = 0; i < n; ++i, ++it) {
            const OPCItem& item = *it->second;
            OPCITEMATTRIBUTES& a = out[i];
            a.szAccessPath = taskString(u"");
            a.szItemID = taskString(utf8ToUtf16(itemIdOf(*item.tag)));
            a.bActive = item.active ? 1 : 0;
            a.hClient = item.hClient;
            a.hServer = it->first;
            // Bit 1 is readable and bit 2 writable, so 3 is both. The test is the one DoWrite uses
            // before it accepts a value.
            a.dwAccessRights = rangeOf(*item.tag) == tagdb::kRangeCanOut ? 3 : 1;
            a.vtRequestedDataType = item.requestedType;
            {
                // The tag's value can be replaced by an update, so its type is read under the data
                // lock, taken inside the group's lock and held for this one read.
                std::lock_guard data(TagDataLock());
                a.vtCanonicalDataType = item.tag->value.vt();
            }
            if (item.tag->scaled) {
                a.dwEUType = OPC_ANALOG;
                // The range goes out as two doubles, low end first: a tag scaled from 0 to 250
                // gives {0, 250}.
                SafeArray range(VT_R8, 2);
                range.set(0, Variant(item.tag->analog->euLow));
                range.set(1, Variant(item.tag->analog->euHigh));
                a.vEUInfo = Variant(std::move(range));
            } else {
                a.dwEUType = OPC_NOENUM;
            }
            if (a.szAccessPath == nullptr || a.szItemID == nullptr) {
                freeItemAttributes(out, n);
                return E_OUTOFMEMORY;
            }
            m_after = it->first;
        }
        *ppItemArray = out;
        if (pceltFetched) *pceltFetched = static_cast<ULONG>(n);
        // S_FALSE says fewer than celt items were left. Asking for 10 with 3 left returns 3 and
        // S_FALSE; asking for exactly 3 returns S_OK, and the next call returns none with S_FALSE.
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG celt) override {
        std::lock_guard lock(m_group->m_groupLock);
        auto it = m_group->m_itemMap.upper_bound(m_after);
        for (ULONG i = 0; i < celt; ++i, ++it) {
            // Running out leaves the position on the last item, so an item added later under a
            // higher handle is still found by Next.
            if (it == m_group->m_itemMap.end()) return S_FALSE;
            m_after = it->first;
        }
        return S_OK;
    }
    HRESULT Reset() override {
        m_after = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumOPCItemAttributes** ppEnum) override {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = new CEnumItemAttributes(m_group.get(), m_after);
        return S_OK;
    }

private:
    // A counted reference, so the group and its item map outlive the enumerator's use of them.
    ComPtr<OPCGroup> m_group;
    OPCHANDLE m_after;  // item handles start at 1
};

// --- OPCGroup -----------------------------------------------------------------------------

OPCGroup::~OPCGroup() {
    shutdown();
    // Topics list tags by plain pointer, and the items hold the usage counts on those tags, so the
    // lists go before the items do.
    m_topics.clear();
    m_removedItems.clear();
    m_itemMap.clear();
}

// A rate of 0 is stored as 1, so a group set through here never passes 0 to updateTags in
// DoUpdateGroup.
void OPCGroup::DoSetUpdateRate(DWORD rate) { m_updateRate = rate == 0 ? 1 : rate; }

// Finds the device's topic or creates it on first use. Topics are held by unique_ptr, so the
// returned reference stays good when m_topics grows.
OTopic& OPCGroup::topicOf(OTagGroup* device) {
    for (auto& topic : m_topics) {
        if (topic->pLoomCANDevice == device) return *topic;
    }
    m_topics.push_back(std::make_unique<OTopic>(device));
    return *m_topics.back();
}

namespace {

// The poll-list key: "CAN In" lists before "CAN Out" by the range's second text.
std::string_view pollKey(const OTag* tag) {
    // A tag of another type gets the empty key, which sorts ahead of every other. The view points
    // into the tag's own text and must not outlive it.
    const auto* t = tagdb::DynamicDowncast<tagdb::OLoomCANTag>(tag);
    return t != nullptr ? std::string_view(t->strRange2) : std::string_view();
}

}  // namespace

// Call with m_groupLock held and pass only items not yet listed: each item adds one listing, so
// two items on the same tag list it twice. An empty vector changes nothing.
void OPCGroup::addToTopics(const std::vector<OPCItem*>& items) {
    if (items.size() == 1) {
        // One item: the document's own insertion (a source may watch it).
        source().insertByAddress(items[0]->tag, topicOf(items[0]->device).tags);
        return;
    }
    // Many items at once in one merge per topic, as one insertion after another would place
    // them (each before the first listed tag of its key or a later one), in n log n.
    std::map<OTagGroup*, std::vector<OTag*>> byDevice;
    for (OPCItem* item : items) byDevice[item->device].push_back(item->tag);
    std::lock_guard data(TagDataLock());
    for (auto& [device, added] : byDevice) {
        binding::TagList& list = topicOf(device).tags;
        std::reverse(added.begin(), added.end());  // a later insertion goes before an earlier one
        // The sort must be stable to keep the reversed order within a key: tags x then y, added
        // with equal keys, come out as y, x.
        std::stable_sort(added.begin(), added.end(),
                         [](const OTag* a, const OTag* b) { return pollKey(a) < pollKey(b); });
        binding::TagList merged;
        merged.reserve(list.size() + added.size());
        std::merge(added.begin(), added.end(), list.begin(), list.end(), std::back_inserter(merged),
                   [](const OTag* a, const OTag* b) { return pollKey(a) <= pollKey(b); });
        list.swap(merged);
    }
}

// Call with m_groupLock held, for items that are listed at present. Counting per tag matters when
// items share one: if a tag is listed twice and one of its items goes, the count is 1, so the
// first listing is dropped and the second stays for the other item.
void OPCGroup::removeFromTopics(const std::vector<OPCItem*>& items) {
    // Each item takes one listing of its tag out of its device's topic, in one pass per topic.
    std::map<OTagGroup*, std::unordered_map<const OTag*, std::size_t>> byDevice;
    for (const OPCItem* item : items) ++byDevice[item->device][item->tag];
    for (auto& topic : m_topics) {
        const auto found = byDevice.find(topic->pLoomCANDevice);
        if (found == byDevice.end()) continue;
        auto& counts = found->second;
        auto& tags = topic->tags;
        tags.erase(std::remove_if(tags.begin(), tags.end(),
                                  [&counts](const OTag* t) {
                                      const auto it = counts.find(t);
                                      if (it == counts.end() || it->second == 0) return false;
                                      --it->second;
                                      return true;
                                  }),
                   tags.end());
    }
}

// Each definition succeeds or fails by itself, with the outcome in errors[i]; a failed one leaves
// results[i] untouched. Active items are gathered and listed after the loop, so a large batch
// costs one merge per topic.
HRESULT OPCGroup::DoAddItems(DWORD count, const OPCITEMDEF* defs, OPCITEMRESULT* results, HRESULT* errors) {
    std::vector<OPCItem*> activated;
    for (DWORD i = 0; i < count; ++i) {
        const OPCITEMDEF& def = defs[i];
        if (def.szItemID == nullptr) {
            errors[i] = OPC_E_INVALIDITEMID;
            continue;
        }
        std::unique_ptr<OPCItem> item;
        {
            // The tag keeps its usage count from the lookup on, so the tree cannot drop it.
            std::lock_guard doc(DocumentLock());
            TagLookup found = source().findTag(utf8Of(def.szItemID));
            if (found.tag == nullptr || found.device == nullptr) {
                Trace(" (OPCGroup::DoAddItems) --> Unknown item ID");
                errors[i] = OPC_E_UNKNOWNITEMID;
                continue;
            }
            try {
                // The item is built while the document lock is still held, because its constructor
                // takes the usage count. Letting go of the lock first would leave a gap in which
                // the tag is not yet counted.
                item = std::make_unique<OPCItem>(found.tag, found.device, std::move(found.ref));
            } catch (const std::bad_alloc&) {
                errors[i] = E_OUTOFMEMORY;
                continue;
            }
        }
        Trace(" (OPCGroup::DoAddItems) --> Create OPC item OK");
        item->active = def.bActive != 0;
        item->hClient = def.hClient;
        item->requestedType = def.vtRequestedDataType == VT_EMPTY ? item->tag->canonicalType : def.vtRequestedDataType;
        std::unique_ptr<OPCItem> refused;  // let go of after the group's lock (it takes the document's)
        std::lock_guard lock(m_groupLock);
        // Checked for each item, so a batch can be accepted in part: with a limit of 100 and 98
        // items present, a batch of 5 gets 2 in and 3 refused. Items parked in m_removedItems do
        // not count.
        if (m_itemMap.size() >= ItemsPerGroupLimit().load()) {
            refused = std::move(item);
            errors[i] = E_OUTOFMEMORY;
            continue;
        }
        results[i].vtCanonicalDataType = item->tag->canonicalType;
        results[i].dwAccessRights = OPC_READABLE;
        // Handles rise and a freed one is not reused until the counter wraps, which also lets an
        // open enumerator meet new items. After a wrap the search starts at 0, skips it because
        // enumeration starts after handle 0, and passes over handles still in use.
        OPCHANDLE handle = m_nextItemHandle;
        while (handle == 0 || m_itemMap.count(handle)) ++handle;
        m_nextItemHandle = handle + 1;
        item->handle = handle;
        results[i].hServer = handle;
        errors[i] = S_OK;
        if (item->active) activated.push_back(item.get());
        m_itemMap.emplace(handle, std::move(item));
    }
    if (!activated.empty()) {
        std::lock_guard lock(m_groupLock);
        addToTopics(activated);
    }
    return S_OK;
}

// Looks each tag up as DoAddItems does but creates no item, hence the server handle of 0. The tag
// has no usage count here, so it is read entirely under the document lock.
HRESULT OPCGroup::DoValidateItems(DWORD count, const OPCITEMDEF* defs, OPCITEMRESULT* results, HRESULT* errors) {
    for (DWORD i = 0; i < count; ++i) {
        if (defs[i].szItemID == nullptr) {
            errors[i] = OPC_E_INVALIDITEMID;
            continue;
        }
        std::lock_guard doc(DocumentLock());
        const TagLookup found = source().findTag(utf8Of(defs[i].szItemID));
        if (found.tag == nullptr) {
            errors[i] = OPC_E_UNKNOWNITEMID;
            continue;
        }
        results[i].hServer = 0;
        results[i].vtCanonicalDataType = found.tag->canonicalType;
        results[i].dwAccessRights = rangeOf(*found.tag) == tagdb::kRangeCanOut ? 3 : OPC_READABLE;
        errors[i] = S_OK;
    }
    return S_OK;
}

// Takes items out of the map at once, so their handles stop working, but only parks them. Their
// tags remain in the topic lists until DoUpdateGroup takes them out, and a device read in progress
// may still be using the tag pointer.
HRESULT OPCGroup::DoRemoveItems(DWORD count, const OPCHANDLE* handles, HRESULT* errors) {
    std::lock_guard lock(m_groupLock);
    for (DWORD i = 0; i < count; ++i) {
        if (errors[i] != S_OK) continue;
        auto it = m_itemMap.find(handles[i]);
        if (it == m_itemMap.end()) {
            errors[i] = OPC_E_INVALIDHANDLE;  // a handle given twice in one call
            continue;
        }
        m_removedItems.push_back(std::move(it->second));
        m_itemMap.erase(it);
    }
    return S_OK;
}

HRESULT OPCGroup::DoSetActiveState(DWORD count, const OPCHANDLE* handles, bool active, HRESULT* errors) {
    std::lock_guard lock(m_groupLock);
    std::vector<OPCItem*> switched;
    for (DWORD i = 0; i < count; ++i) {
        OPCItem* item = errors[i] == S_OK ? findItem(handles[i]) : nullptr;
        // Only items that really switch go on to the topics. Listing an active item again would
        // poll its tag twice, and delisting an inactive one could take away the listing of another
        // item on the same tag. A handle given twice is switched once.
        if (item == nullptr || item->active == active) continue;
        item->active = active;
        switched.push_back(item);
    }
    if (active) {
        addToTopics(switched);
    } else {
        removeFromTopics(switched);
    }
    return S_OK;
}

HRESULT OPCGroup::DoSetClientHandles(DWORD count, const OPCHANDLE* handles, const OPCHANDLE* clients,
                                     HRESULT* errors) {
    std::lock_guard lock(m_groupLock);
    for (DWORD i = 0; i < count; ++i) {
        if (OPCItem* item = errors[i] == S_OK ? findItem(handles[i]) : nullptr) item->hClient = clients[i];
    }
    return S_OK;
}

// Records the requested type only; the cached value and the tag are not converted here.
HRESULT OPCGroup::DoSetDatatypes(DWORD count, const OPCHANDLE* handles, const VARTYPE* types, HRESULT* errors) {
    std::lock_guard lock(m_groupLock);
    for (DWORD i = 0; i < count; ++i) {
        if (OPCItem* item = errors[i] == S_OK ? findItem(handles[i]) : nullptr)
            item->requestedType = types[i] == VT_EMPTY ? VT_R8 : types[i];
    }
    return S_OK;
}

HRESULT OPCGroup::DoCreateEnumerator(const IID& riid, IUnknown** ppUnk) {
    ComPtr<CEnumItemAttributes> e;
    try {
        e = ComPtr<CEnumItemAttributes>::attach(new CEnumItemAttributes(this, 0));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // QueryInterface takes the caller's own reference. The local one is dropped on return, so an
    // unsupported riid also frees the enumerator.
    return e->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
}

HRESULT OPCGroup::DoRead(DWORD source_, DWORD count, const OPCHANDLE* handles, OPCITEMSTATE* states,
                         HRESULT* errors) {
    OPCGroupBase::DoRead(source_, count, handles, states, errors);
    // A cache read is answered from the tag, not from the item's cached fields. An inactive group
    // or item still returns the tag's value and time, but with out-of-service quality.
    if (source_ == OPC_DS_CACHE) {
        std::lock_guard lock(m_groupLock);
        std::lock_guard data(TagDataLock());
        for (DWORD i = 0; i < count; ++i) {
            const OPCItem* item = errors[i] == S_OK ? findItem(handles[i]) : nullptr;
            if (item == nullptr) continue;
            states[i].hClient = item->hClient;
            states[i].ftTimeStamp = item->tag->timestamp;
            states[i].wQuality = m_active && item->active ? item->tag->quality : OPC_QUALITY_OUT_OF_SERVICE;
            states[i].vDataValue = item->tag->value;
        }
        return S_OK;
    }
    // A device read: UpdateLock keeps removed items alive through the pass, which runs
    // without TagDataLock (the binding takes it itself).
    std::lock_guard update(m_updateLock);
    for (DWORD i = 0; i < count; ++i) {
        if (errors[i] != S_OK) continue;
        OTag* tag = nullptr;
        OTagGroup* device = nullptr;
        {
            // The group lock is held only long enough to copy the pointers; the device update
            // below runs without it.
            std::lock_guard lock(m_groupLock);
            if (const OPCItem* item = findItem(handles[i])) {
                tag = item->tag;
                device = item->device;
            }
        }
        if (tag == nullptr) continue;
        source().updateTags(*device, binding::TagList{tag}, 0);
        std::lock_guard lock(m_groupLock);
        std::lock_guard data(TagDataLock());
        // The item is looked up again because it may have been removed while the group lock was
        // free.
        OPCItem* item = findItem(handles[i]);
        if (item == nullptr) continue;
        // Storing what the client now receives means the next DoUpdateGroup finds no difference
        // and does not flag the same value again.
        item->cachedValue = tag->value;
        item->cachedQuality = tag->quality;
        item->cachedTime = tag->timestamp;
        states[i].hClient = item->hClient;
        states[i].ftTimeStamp = tag->timestamp;
        states[i].wQuality = tag->quality;
        states[i].vDataValue = tag->value;
    }
    return S_OK;
}

// Writes in the order given, with both locks held throughout, so no cache read or comparison sees
// a value that is later rolled back.
HRESULT OPCGroup::DoWrite(DWORD count, const OPCHANDLE* handles, const Variant* values, HRESULT* errors) {
    std::lock_guard lock(m_groupLock);
    std::lock_guard data(TagDataLock());
    for (DWORD i = 0; i < count; ++i) {
        OPCItem* item = errors[i] == S_OK ? findItem(handles[i]) : nullptr;
        if (item == nullptr) continue;
        if (rangeOf(*item->tag) != tagdb::kRangeCanOut) {
            errors[i] = OPC_E_BADRIGHTS;
            continue;
        }
        // The tag takes the value only when it was sent: a refused value (a text that names no
        // frame) leaves the tag as it was and is reported to the client.
        Variant before = std::exchange(item->tag->value, values[i]);
        // writeTag gets the tag and no separate value, so the new value and time have to be in the
        // tag before the call.
        const FILETIME beforeTime = std::exchange(item->tag->timestamp, CoFileTimeNow());
        // Saved although nothing here sets it, so that any change to the quality during writeTag
        // is undone on failure as well.
        const std::uint16_t beforeQuality = item->tag->quality;
        const HRESULT hr = source().writeTag(*item->device, *item->tag);
        errors[i] = SUCCEEDED(hr) ? S_OK : hr;
        if (SUCCEEDED(hr)) {
            // Makes the next DoUpdateGroup report the item even when the written value lies within
            // the deadband of the cached one.
            item->changed = true;
        } else {
            item->tag->value = std::move(before);
            item->tag->timestamp = beforeTime;
            item->tag->quality = beforeQuality;
        }
    }
    return S_OK;
}

// Runs in three stages: destroy parked items, refresh each topic from its device, then compare
// tags with the items' caches. Returns true if any item is flagged as changed. Flags are set here
// but not cleared, so one left from an earlier pass or from DoWrite counts too.
bool OPCGroup::DoUpdateGroup() {
    {
        std::lock_guard lock(m_groupLock);
        std::vector<OPCItem*> removed;
        for (auto& item : m_removedItems) {
            // An inactive item has no listing of its own, so delisting it could hit that of
            // another item on the same tag.
            if (item->active) removed.push_back(item.get());
        }
        // Must come before the clear: it reads the items' tag and device, and the lists must not
        // keep a tag whose usage count the item has given up.
        removeFromTopics(removed);
        m_removedItems.clear();
        if (m_itemMap.empty()) return false;
    }
    // The lock is taken anew for each topic so other calls can get in between devices. They may
    // add topics meanwhile, which an index survives and an iterator might not.
    for (std::size_t i = 0;; ++i) {
        std::lock_guard lock(m_groupLock);
        if (i >= m_topics.size()) break;
        OTopic& topic = *m_topics[i];
        if (topic.tags.empty()) continue;
        source().updateTags(*topic.pLoomCANDevice, topic.tags, m_updateRate);
        // Counts topics refreshed, not calls: a group with tags on three devices adds 3 per
        // update.
        ++m_updatePasses;
    }
    bool result = false;
    std::lock_guard lock(m_groupLock);
    for (auto& [handle, itemPtr] : m_itemMap) {
        OPCItem& item = *itemPtr;
        std::lock_guard data(TagDataLock());
        const OTag& tag = *item.tag;
        const Variant& value = tag.value;
        // 16-bit values compare by payload whatever the cached type, once a value is cached.
        const bool same = value.vt() == VT_I2 && !item.cachedValue.isEmpty() ? item.cachedValue.i2() == value.i2()
                                                                               : item.cachedValue == value;
        if (!same) {
            const double d = tag.analog->deadband;
            // The deadband is a percentage of the engineering range: 2 on a range of 0 to 250
            // gives a band of 5. With 100 cached, 104 is ignored and 106 is taken.
            const double band = d * (tag.analog->euHigh - tag.analog->euLow) * 0.01;
            bool take = true;
            if (d != 0 && tag.scaled) {
                // The band applies only when both values are of the same floating type. In other
                // cases take stays true, so the first value after an empty cache is always
                // accepted.
                if (value.vt() == VT_R8 && item.cachedValue.vt() == VT_R8) {
                    take = std::fabs(value.r8() - item.cachedValue.r8()) > band;
                } else if (value.vt() == VT_R4 && item.cachedValue.vt() == VT_R4) {
                    take = std::fabs(value.r4() - item.cachedValue.r4()) > static_cast<float>(band);
                }
            }
            if (take) {
                // The cache moves only when a value is taken, so slow drift adds up against the
                // last accepted value: with a band of 5, 100, 103, 106 is taken at 106, though
                // each step was only 3.
                item.cachedValue = value;
                item.changed = true;
            }
        }
        // Quality has no deadband: any change flags the item, even when the value was held back.
        if (tag.quality != item.cachedQuality) {
            item.cachedQuality = tag.quality;
            item.changed = true;
        }
        if (item.changed) {
            // A newer timestamp alone does not flag an item; the time is copied only along with
            // some other change.
            item.cachedTime = tag.timestamp;
            result = true;
        }
    }
    return result;
}

}  // namespace loomcan::opc
