#pragma once
// The two views of the configuration document: the device tree (left) and the tag list of
// the selected device (right). Both follow the document's update hints. A hint may come
// from any thread, possibly one holding DocumentLock: on the window's thread it is handled
// at once, from another thread it is queued to the window's thread (the caller never waits).
#include <QTreeWidget>
#include <vector>

#include "loomcan/opc/document/doc.h"

namespace loomcan::opc::ui {

class CDeviceView : public QTreeWidget, public document::DocumentObserver {
    Q_OBJECT
public:
    CDeviceView(document::CDoc& doc, QWidget* parent = nullptr);
    ~CDeviceView() override;

    void OnUpdate(int hint, document::CObject* object) override;
    // The tree item of a device or group, or nullptr.
    QTreeWidgetItem* itemOf(const tagdb::OTagGroup* group) const;
    static tagdb::OTagGroup* groupOf(const QTreeWidgetItem* item);

signals:
    void activated();

protected:
    void focusInEvent(QFocusEvent* event) override;

private:
    void handle(int hint, document::CObject* object);
    void rebuild();
    QTreeWidgetItem* addGroup(tagdb::OTagGroup& group, QTreeWidgetItem* parent);
    void selectCurrent();
    void onSelectionChanged();

    document::CDoc& m_doc;
    document::PortOpener m_ports;
    bool m_filling = false;
};

class CTagView : public QTreeWidget, public document::DocumentObserver {
    Q_OBJECT
public:
    enum Column { kName, kType, kPort, kValue, kQuality, kTimeStamp, kColumnCount };

    CTagView(document::CDoc& doc, QWidget* parent = nullptr);
    ~CTagView() override;

    void OnUpdate(int hint, document::CObject* object) override;
    std::vector<tagdb::OTag*> selectedTags() const;
    static tagdb::OTag* tagOf(const QTreeWidgetItem* item);

    // Texts of the value columns.
    static QString typeText(com::VARTYPE type);
    static QString valueText(const com::Variant& value);
    static QString qualityText(std::uint16_t quality);
    static QString timeText(com::FILETIME time);

signals:
    void activated();

protected:
    void focusInEvent(QFocusEvent* event) override;

private:
    void handle(int hint);
    void listTags();
    void redrawValues();

    document::CDoc& m_doc;
};

}  // namespace loomcan::opc::ui
