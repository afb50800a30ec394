/*
 * Shows the document as a device tree and as a list of the selected device's tags, both kept
 * current as observers of the document. A change arrives in OnUpdate(), which moves the work to
 * the widget's own thread if needed, and handle() turns the hint into a refill, a redraw or a new
 * selection. Tree and list items carry plain addresses of groups and tags that they do not own.
 * DocumentLock is held while groups and tags are walked, TagDataLock while values are read.
 */
#include "loomcan/opc/ui/views.h"

#include <QDateTime>
#include <QHeaderView>
#include <QThread>
#include <mutex>
#include <set>

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/ui/artwork.h"
#include "loomcan/opc/ui/main_window.h"

namespace loomcan::opc::ui {
namespace {

// Qt widgets may be touched only on the thread they live in, so both views ask this before they
// handle a hint directly.
bool onThreadOf(const QObject& object) { return QThread::currentThread() == object.thread(); }

}  // namespace

// ---- Device tree ------------------------------------------------------------------------------

CDeviceView::CDeviceView(document::CDoc& doc, QWidget* parent) : QTreeWidget(parent), m_doc(doc), m_ports(doc.root) {
    setObjectName("deviceView");
    setHeaderHidden(true);
    setColumnCount(1);
    setSelectionMode(QAbstractItemView::SingleSelection);
    connect(this, &QTreeWidget::itemSelectionChanged, this, &CDeviceView::onSelectionChanged);
    m_doc.AddObserver(this);
    rebuild();
}

// Leaving the observer list here keeps the document from calling a view that no longer exists.
CDeviceView::~CDeviceView() { m_doc.RemoveObserver(this); }

void CDeviceView::OnUpdate(int hint, document::CObject* object) {
    // The ports are told at once on the calling thread, with the original hint and object, even
    // when the tree's own update is queued.
    m_ports.OnUpdate(hint, object);
    if (onThreadOf(*this)) {
        handle(hint, object);
        return;
    }
    // The object may be gone by the time the queued call runs: a hint that names one
    // rebuilds the tree instead.
    const int queued = object != nullptr && (hint == document::kHintUpdateDevices || hint == document::kHintAddDevice)
                           ? document::kHintRebuild
                           : hint;
    QMetaObject::invokeMethod(this, [this, queued] { handle(queued, nullptr); }, Qt::QueuedConnection);
}

void CDeviceView::handle(int hint, document::CObject* object) {
    switch (hint) {
        case document::kHintRebuild:
            rebuild();
            break;
        case document::kHintUpdateDevices:
            // A group that has an item only gets its text replaced, which keeps the rest of the
            // tree as it is. A null object, another kind of object or a group without an item ends
            // in a full rebuild.
            if (auto* group = tagdb::DynamicDowncast<tagdb::OTagGroup>(object)) {
                if (QTreeWidgetItem* item = itemOf(group)) {
                    item->setText(0, displayText(group->name));
                    break;
                }
            }
            rebuild();
            break;
        case document::kHintUpdateTags:
            selectCurrent();
            break;
        case document::kHintAddDevice:
            if (auto* group = tagdb::DynamicDowncast<tagdb::OTagGroup>(object)) {
                std::lock_guard guard(DocumentLock());
                // A group whose parent is null or has no item in the tree is added at the top
                // level.
                QTreeWidgetItem* parentItem = group->parent != nullptr ? itemOf(group->parent) : nullptr;
                m_filling = true;
                addGroup(*group, parentItem);
                m_filling = false;
            }
            selectCurrent();
            break;
        case document::kHintClearAll:
            m_filling = true;
            clear();
            m_filling = false;
            break;
        default:
            break;
    }
}

void CDeviceView::rebuild() {
    // While m_filling is set, onSelectionChanged() returns at once. Without it, clearing the tree
    // could tell the document that the user had deselected the device.
    m_filling = true;
    clear();
    {
        // The lock covers only the walk over the groups and is released before selectCurrent()
        // runs.
        std::lock_guard guard(DocumentLock());
        for (auto& group : m_doc.root.groups) addGroup(*group, nullptr);
    }
    m_filling = false;
    selectCurrent();
}

// Adds the group and, by recursion, all its subgroups below it. The callers hold DocumentLock and
// have set m_filling.
QTreeWidgetItem* CDeviceView::addGroup(tagdb::OTagGroup& group, QTreeWidgetItem* parent) {
    auto* item = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
    item->setText(0, displayText(group.name));
    // A group that is its own device gets the device icon; the others are plain groups inside one.
    item->setIcon(0, group.GetDevice() == &group ? deviceIcon() : groupIcon());
    item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(&group)));
    for (auto& sub : group.groups) addGroup(*sub, item);
    item->setExpanded(true);
    return item;
}

// Searches the whole tree by address. Stored addresses are only compared here and not followed, so
// an item whose group is already gone does no harm to the search. The cast is needed because the
// iterator takes a non-const tree.
QTreeWidgetItem* CDeviceView::itemOf(const tagdb::OTagGroup* group) const {
    if (group == nullptr) return nullptr;
    for (QTreeWidgetItemIterator it(const_cast<CDeviceView*>(this)); *it; ++it) {
        if (groupOf(*it) == group) return *it;
    }
    return nullptr;
}

tagdb::OTagGroup* CDeviceView::groupOf(const QTreeWidgetItem* item) {
    return item != nullptr ? reinterpret_cast<tagdb::OTagGroup*>(item->data(0, Qt::UserRole).value<quintptr>()) : nullptr;
}

void CDeviceView::selectCurrent() {
    QTreeWidgetItem* item = itemOf(m_doc.SelectedDevice());
    // Qt keeps the current item and the selected item apart, so an item has to be both before the
    // work can be skipped.
    if (item == currentItem() && (item == nullptr || item->isSelected())) return;
    m_filling = true;
    if (item != nullptr) {
        setCurrentItem(item);
        scrollToItem(item);
    } else {
        clearSelection();
        setCurrentItem(nullptr);
    }
    m_filling = false;
}

// Passes the user's choice on to the document. SelectDevice() is called only for a real change,
// which keeps the view and the document from answering each other endlessly; activated() is
// emitted even if the device stays the same.
void CDeviceView::onSelectionChanged() {
    if (m_filling) return;
    const QList<QTreeWidgetItem*> items = selectedItems();
    tagdb::OTagGroup* group = items.isEmpty() ? nullptr : groupOf(items.front());
    emit activated();
    if (group != m_doc.SelectedDevice()) m_doc.SelectDevice(group);
}

void CDeviceView::focusInEvent(QFocusEvent* event) {
    QTreeWidget::focusInEvent(event);
    emit activated();
}

// ---- Tag list -----------------------------------------------------------------------------------

CTagView::CTagView(document::CDoc& doc, QWidget* parent) : QTreeWidget(parent), m_doc(doc) {
    setObjectName("tagView");
    setColumnCount(kColumnCount);
    setHeaderLabels({"Name", "Type", "Port", "Value", "Quality", "Time Stamp"});
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setAllColumnsShowFocus(true);
    header()->resizeSection(kName, 160);
    header()->resizeSection(kType, 70);
    header()->resizeSection(kPort, 50);
    header()->resizeSection(kValue, 200);
    header()->resizeSection(kQuality, 90);
    connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
        // Losing the selection while the focus is elsewhere does not count as activating the list.
        if (hasFocus() || !selectedItems().isEmpty()) emit activated();
    });
    m_doc.AddObserver(this);
    listTags();
}

CTagView::~CTagView() { m_doc.RemoveObserver(this); }

// The object is not used: the handled hints clear the list or read the current state again, so a
// queued call carries no pointer that could go stale.
void CTagView::OnUpdate(int hint, document::CObject*) {
    if (onThreadOf(*this)) {
        handle(hint);
    } else {
        QMetaObject::invokeMethod(this, [this, hint] { handle(hint); }, Qt::QueuedConnection);
    }
}

void CTagView::handle(int hint) {
    switch (hint) {
        case document::kHintRebuild:
        case document::kHintUpdateDevices:
        case document::kHintUpdateTags:
        case document::kHintAddDevice:
            listTags();
            break;
        case document::kHintUpdateTagValues:
            // New values leave the rows alone, so selection and scroll position survive frequent
            // updates.
            redrawValues();
            break;
        case document::kHintClearAll:
            clear();
            break;
        default:
            break;
    }
}

// Refills the list from the selected device and keeps the selection by tag address. If tags A and
// B were selected and B has been deleted, only A is selected afterwards; with no device the list
// stays empty.
void CTagView::listTags() {
    std::set<const tagdb::OTag*> selected;
    for (auto* tag : selectedTags()) selected.insert(tag);
    // The widget's signals stay blocked until the method returns, so clearing and reselecting do
    // not emit activated().
    const QSignalBlocker block(this);
    clear();
    {
        // This lock is released at the end of the block, before redrawValues() takes TagDataLock,
        // so the two are not nested here.
        std::lock_guard guard(DocumentLock());
        tagdb::OTagGroup* device = m_doc.SelectedDevice();
        if (device != nullptr) {
            QList<QTreeWidgetItem*> items;
            for (auto& tag : device->tags) {
                auto* item = new QTreeWidgetItem;
                item->setText(kName, displayText(tag->name));
                const auto* canTag = tagdb::DynamicDowncast<tagdb::OLoomCANTag>(tag.get());
                item->setIcon(kName, tagIcon(canTag != nullptr && canTag->strRange2 == "CAN Out"));
                item->setText(kType, typeText(tag->canonicalType));
                // The port the tag's device uses, as the tag's sheet shows it (files written
                // by other tools leave the tag's own copy at 0).
                const auto* owner = tagdb::DynamicDowncast<tagdb::OLoomCANDevice>(tag->pGroup);
                // The owning device's port comes first, then the tag's own copy if the owner is
                // not such a device. A tag with neither shows an empty cell.
                item->setText(kPort, owner != nullptr    ? QString::number(owner->portNo)
                                     : canTag != nullptr ? QString::number(canTag->port)
                                                         : QString());
                item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(tag.get())));
                items.push_back(item);
            }
            addTopLevelItems(items);
            // An item can be selected only once it belongs to the tree, so this has to follow
            // addTopLevelItems().
            for (auto* item : items) item->setSelected(selected.count(tagOf(item)) != 0);
        }
    }
    redrawValues();
}

// Fills the value, quality and time cells of the existing rows under one lock, so a row shows
// values that belong together.
void CTagView::redrawValues() {
    std::lock_guard guard(TagDataLock());
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = topLevelItem(i);
        const tagdb::OTag* tag = tagOf(item);
        if (tag == nullptr) continue;
        const QString value = valueText(tag->value), quality = qualityText(tag->quality), time = timeText(tag->timestamp);
        // Only cells whose text differs are set, which spares Qt a change notice and repaint for
        // the unchanged ones.
        if (item->text(kValue) != value) item->setText(kValue, value);
        if (item->text(kQuality) != quality) item->setText(kQuality, quality);
        if (item->text(kTimeStamp) != time) item->setText(kTimeStamp, time);
    }
}

// Returns the tags in row order. The pointers still belong to the document and are valid only as
// long as it keeps the tags.
std::vector<tagdb::OTag*> CTagView::selectedTags() const {
    std::vector<tagdb::OTag*> tags;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        if (topLevelItem(i)->isSelected()) tags.push_back(tagOf(topLevelItem(i)));
    }
    return tags;
}

tagdb::OTag* CTagView::tagOf(const QTreeWidgetItem* item) {
    return item != nullptr ? reinterpret_cast<tagdb::OTag*>(item->data(0, Qt::UserRole).value<quintptr>()) : nullptr;
}

void CTagView::focusInEvent(QFocusEvent* event) {
    QTreeWidget::focusInEvent(event);
    emit activated();
}

QString CTagView::typeText(com::VARTYPE type) {
    QString base;
    // The mask separates the base type from the flags. An array of VT_R8 thus shows as "Double
    // Array", and an unlisted base type 14 as "VT 14".
    switch (type & com::VT_TYPEMASK) {
        case com::VT_EMPTY: base = "Native"; break;
        case com::VT_BOOL: base = "Boolean"; break;
        case com::VT_I1: base = "Char"; break;
        case com::VT_UI1: base = "Byte"; break;
        case com::VT_I2: base = "Short"; break;
        case com::VT_UI2: base = "Word"; break;
        case com::VT_I4: case com::VT_INT: base = "Long"; break;
        case com::VT_UI4: case com::VT_UINT: base = "DWord"; break;
        case com::VT_R4: base = "Float"; break;
        case com::VT_R8: base = "Double"; break;
        case com::VT_BSTR: base = "String"; break;
        case com::VT_DATE: base = "Date"; break;
        default: base = QString("VT %1").arg(type & com::VT_TYPEMASK); break;
    }
    return (type & com::VT_ARRAY) != 0 ? base + " Array" : base;
}

QString CTagView::valueText(const com::Variant& value) {
    if (value.isEmpty()) return {};
    if (value.isArray()) {
        QStringList parts;
        const com::SafeArray& array = value.array();
        // Each element goes through this same method, so three numbers give "[1, 2, 3]" and an
        // empty element leaves a gap, as in "[1, , 3]".
        for (std::size_t i = 0; i < array.size(); ++i) parts << valueText(array.at(i));
        return "[" + parts.join(", ") + "]";
    }
    com::Variant text;
    // VARIANT_ALPHABOOL turns booleans into words instead of -1 and 0. A value that cannot be
    // converted to text shows as "?".
    if (com::FAILED(com::VariantChangeType(text, value, com::VARIANT_ALPHABOOL, com::VT_BSTR))) return "?";
    // A message text ends in a line feed; the cell shows one line without it (the value
    // keeps it).
    QString shown = displayText(text.bstr().toUtf8());
    while (shown.endsWith(QLatin1Char('\n')) || shown.endsWith(QLatin1Char('\r'))) shown.chop(1);
    return shown;
}

// The two major bits decide first: good and uncertain hide their substatus, and only bad goes on
// to the second switch for its reason.
QString CTagView::qualityText(std::uint16_t quality) {
    switch (quality & com::OPC_QUALITY_MASK) {
        case com::OPC_QUALITY_GOOD: return "Good";
        case com::OPC_QUALITY_UNCERTAIN: return "Uncertain";
        case com::OPC_QUALITY_BAD: break;
        // The remaining pattern of the major bits has no name here, so the whole quality is shown
        // in hexadecimal, for example "0x80".
        default: return QString("0x%1").arg(quality, 2, 16, QChar('0'));
    }
    // The mask drops the two lowest bits, which hold the limit status. Quality 0x09 becomes 0x08
    // and reads "Bad: Not Connected"; a substatus not listed reads just "Bad".
    switch (quality & 0xFC) {
        case com::OPC_QUALITY_CONFIG_ERROR: return "Bad: Config Error";
        case com::OPC_QUALITY_NOT_CONNECTED: return "Bad: Not Connected";
        case com::OPC_QUALITY_DEVICE_FAILURE: return "Bad: Device Failure";
        case com::OPC_QUALITY_SENSOR_FAILURE: return "Bad: Sensor Failure";
        case com::OPC_QUALITY_LAST_KNOWN: return "Bad: Last Known";
        case com::OPC_QUALITY_COMM_FAILURE: return "Bad: Comm Failure";
        default: return "Bad";
    }
}

QString CTagView::timeText(com::FILETIME time) {
    // Zero means that no time has been set; the cell stays empty instead of showing a date from
    // 1601.
    if (time.ticks() == 0) return {};
    const auto point = com::systemClockFromFileTime(time);
    // The cast cuts off everything below a millisecond and does not round: 1.2349 seconds become
    // 1234 ms, shown as "01.234".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString("yyyy/MM/dd hh:mm:ss.zzz");
}

}  // namespace loomcan::opc::ui
