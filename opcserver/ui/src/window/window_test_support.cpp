/*
 * Gives window tests a shared offscreen Qt application, a way to run its events by hand, and small
 * device trees built in memory or saved to disk. The application must exist before events are
 * pumped; tests then pump until a condition holds, as no exec() loop runs here.
 * writeConfiguration() builds its document through addDevice().
 */
#include "window_test_support.h"

#include <cstdlib>
#include <thread>

#include "loomcan/opc/tagdb/ranges.h"
#include "test_support.h"

namespace loomcan::opc::ui::testing {

QApplication& application() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // The profile (recent files) stays in the scratch directory.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(loomcan::testing::scratchDirectory() + "/config"));
        // QApplication keeps references to argc and argv, so they must outlive it; hence static.
        static int argc = 1;
        static char name[] = "opc_window_test";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents();
        // Objects passed to deleteLater() are normally freed by a running event loop, so their
        // deletion events are sent explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Tested before the deadline, so even a zero limit pumps once and checks once.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void pumpFor(std::chrono::milliseconds time) {
    pumpUntil([] { return false; }, time);
}

tagdb::OLoomCANDevice& addDevice(document::CDoc& doc, const std::string& name, std::uint8_t port,
                                 const std::vector<std::string>& tags) {
    auto device = std::make_unique<tagdb::OLoomCANDevice>();
    device->name = name;
    device->portNo = port;
    device->simulate = 1;
    device->params.nID = tagdb::kLoomCANDeviceId;
    device->params.deviceKind = tagdb::kLoomCANDeviceKind;
    device->parent = &doc.root;
    for (const std::string& tagName : tags) {
        auto tag = std::make_unique<tagdb::OLoomCANTag>();
        tag->name = tagName;
        tag->m_CANCH = tagdb::kRangeCanIn;
        tag->strRange = tag->strRange2 = std::string(tagdb::RangeName(tagdb::kRangeCanIn));
        tag->LoomCANPortNo = port;
        tag->canonicalType = com::VT_BSTR;
        tag->value = com::Variant::text("");
        device->InsertTagByName(std::move(tag));
    }
    // The device stays at its heap address when the pointer moves into the document, so this
    // reference remains valid after the push.
    auto& added = *device;
    doc.root.groups.push_back(std::move(device));
    return added;
}

std::string writeConfiguration(const std::string& path) {
    document::CDoc doc;
    addDevice(doc, "Port1", 1, {"In1", "In2"});
    addDevice(doc, "Port2", 2, {"Out1"});
    tagdb::SaveDocumentFile(doc, path);
    return path;
}

}  // namespace loomcan::opc::ui::testing
