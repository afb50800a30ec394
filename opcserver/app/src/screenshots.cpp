// vestrel-screenshots: shows the server window on the display it is given (an Xvfb server in
// scripts/screenshots.sh) with a configuration built here, and saves into the directory it
// is given:
//   opc-main-window.png     the device tree and the tag list with values while the monitor runs
//   opc-device-dialog.png   New Device on a plant of nine ports
//   opc-device-dialog-48-ports.png  the same on a plant of 48 ports
//   opc-tag-properties.png  the property sheet of a tag
// The engine is not started and no client is served. Exits 0 once all four are saved.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QThread>
#include <cstdio>
#include <mutex>

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "loomcan/opc/ui/dialog_classes.h"
#include "loomcan/opc/ui/engine_calls.h"
#include "loomcan/opc/ui/main_window.h"
#include "loomcan/opc/ui/views.h"

namespace {

using namespace loomcan::opc;
namespace com = loomcan::com;

class NoEngine final : public ui::EngineCalls {
public:
    void ActiveEngine() override {}
    void HideEngine() override {}
    void CloseEngine() override {}
    std::uint32_t EngineStatus() override { return 10002; }
};

tagdb::OLoomCANDevice& addDevice(document::CDoc& doc, const std::string& name, std::uint8_t port) {
    auto device = std::make_unique<tagdb::OLoomCANDevice>();
    device->name = name;
    device->portNo = port;
    device->baudIndex = 6;
    device->accMask = {0xFF, 0xFF, 0xFF, 0xFF};
    device->simulate = 1;
    device->params.nID = tagdb::kLoomCANDeviceId;
    device->params.deviceKind = tagdb::kLoomCANDeviceKind;
    device->parent = &doc.root;
    auto& added = *device;
    doc.root.groups.push_back(std::move(device));
    return added;
}

void addTag(tagdb::OLoomCANDevice& device, const std::string& name, bool out, const std::string& value) {
    auto tag = std::make_unique<tagdb::OLoomCANTag>();
    const std::int16_t range = out ? tagdb::kRangeCanOut : tagdb::kRangeCanIn;
    tag->name = name;
    tag->description = out ? "Command frame" : "Status frame";
    tag->m_CANCH = range;
    tag->strRange = tag->strRange2 = std::string(tagdb::RangeName(range));
    tag->LoomCANPortNo = device.portNo;
    tag->canonicalType = com::VT_BSTR;
    tag->value = com::Variant::text(value);
    tag->quality = com::OPC_QUALITY_GOOD;
    tag->timestamp = com::CoFileTimeNow();
    device.InsertTagByName(std::move(tag));
}

bool save(QWidget& widget, const QString& path) {
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "vestrel-screenshots: could not save %s\n", qPrintable(path));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vestrel-screenshots <output directory>\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(ui::kAppTitle);
    const QString dir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();

    document::CDoc doc;
    doc.OnNewDocument();
    auto& port3 = addDevice(doc, "LoomCAN_Port_03", 3);
    addTag(port3, "Engine_Status", false, "t18FEF1008A5000000000000005A");
    addTag(port3, "Wheel_Speed", false, "t1238112233445566778");
    addTag(port3, "Brake_Command", true, "t1202AB01");
    addTag(port3, "Lamp_Command", true, "t1211FF");
    auto& port4 = addDevice(doc, "LoomCAN_Port_04", 4);
    addTag(port4, "Gateway_Heartbeat", false, "t7001A5");
    doc.pDevices = &port3;

    NoEngine engine;
    ui::WindowOptions options;
    options.engine = &engine;
    options.engineWait = std::chrono::milliseconds(0);
    options.splash = false;
    options.liveObjects = [] { return 2L; };
    ui::CMainFrame window(doc, {}, options);
    window.resize(1180, 640);
    window.show();
    doc.UpdateAllViews(document::kHintRebuild);
    window.trigger(ui::kIdMonitor);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1200) {
        QCoreApplication::processEvents();
        QThread::msleep(20);
    }
    bool ok = save(window, dir + "/opc-main-window.png");
    window.trigger(ui::kIdMonitor);

    // New Device on a plant of a converter of each kind, a four-port board and a USB module.
    const std::vector<ui::PortInfo> ports = {{1000, 0x7F000102u, 1}, {1001, 1, 1}, {1002, 2, 1}, {2001, 0, 1},
                                             {2001, 0, 2}, {2001, 0, 3}, {2001, 0, 4}, {1004, 1, 1}, {1004, 1, 2}};
    {
        tagdb::OLoomCANDevice fresh;
        ui::DeviceDialog dialog(fresh, doc, ui::DeviceDialogMode::New, ports, &window);
        dialog.show();
        ok = save(dialog, dir + "/opc-device-dialog.png") && ok;
    }
    // The same on a plant of 48 ports (ten four-port boards, four two-port USB modules): the
    // dialog keeps its size and the listing scrolls.
    {
        std::vector<ui::PortInfo> many;
        for (std::uint32_t board = 0; board < 10; ++board)
            for (std::uint8_t port = 1; port <= 4; ++port) many.push_back({2001, board, port});
        for (std::uint32_t module = 0; module < 4; ++module)
            for (std::uint8_t port = 1; port <= 2; ++port) many.push_back({1004, module, port});
        tagdb::OLoomCANDevice fresh;
        ui::DeviceDialog dialog(fresh, doc, ui::DeviceDialogMode::New, many, &window);
        dialog.show();
        ok = save(dialog, dir + "/opc-device-dialog-48-ports.png") && ok;
    }
    {
        auto* tag = static_cast<tagdb::OLoomCANTag*>(port3.tags.front().get());
        ui::CMyPropertySheet sheet(*tag, doc, "CAN Tag Properties", &window);
        sheet.show();
        ok = save(sheet, dir + "/opc-tag-properties.png") && ok;
    }
    return ok ? 0 : 1;
}
