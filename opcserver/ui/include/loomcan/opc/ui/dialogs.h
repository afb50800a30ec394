#pragma once
// The server's property dialogs: the device dialog (new and edit), the tag property sheet
// with its settings page, the group dialog and the "Copying Tag" dialog of a paste. The
// window and the document call the Run* functions; tests may build the dialog classes
// directly and drive their controls (every control has an object name).
#include <cstdint>
#include <functional>
#include <vector>

#include <QString>

#include "loomcan/opc/document/doc.h"

class QWidget;

namespace loomcan::opc::ui {

// One port as the engine reports it (LoomCAN_TotalCANPort).
struct PortInfo {
    std::uint32_t type = 0;  // device type code: 1000 Gannet ... 2007 Skelda-4
    std::uint32_t id = 0;    // device identifier (an IPv4 address for code 1000)
    std::uint8_t hwPort = 0; // the port's number on its device
};

// Asks the client library for every port it can report.
std::vector<PortInfo> QueryPorts();

// The process-wide reservation table: a port chosen for a new device is not offered again
// for new devices while the program runs.
bool PortReserved(int port);
void ReservePort(int port);
void ClearPortReservationsForTest();

enum class DeviceDialogMode { New = 10, Edit = 20 };

// Device dialog: true on OK with the device's fields set (new mode: name, port, baud,
// acceptance bytes, simulate, nID and deviceKind; the port reserved). Edit mode also shows
// the restart message.
bool RunDeviceDialog(tagdb::OLoomCANDevice& device, document::CDoc& doc, DeviceDialogMode mode,
                     const std::vector<PortInfo>& ports, QWidget* parent);

// The tag property sheet ("Tag Properties" for a new tag, "CAN Tag Properties" for an
// existing one): true on OK with the page copied into the tag. `applied` runs after each
// Apply that changed the tag (the window lists the tags again).
bool RunTagSheet(tagdb::OLoomCANTag& tag, document::CDoc& doc, const QString& title, QWidget* parent,
                 const std::function<void()>& applied = {});

// The group dialog: true on OK with the group renamed (a name another group of the same
// parent has is refused with "Duplicate name" and the dialog stays open).
bool RunGroupDialog(tagdb::OTagGroup& group, QWidget* parent);

// The "Copying Tag" dialog of a paste whose tag name exists; Rename leaves the typed name in
// `dialog.name`.
document::PasteChoice RunCopyingTagDialog(document::CopyingTag& dialog, QWidget* parent);

}  // namespace loomcan::opc::ui
