// The Qt Serial Bus plugin "loomcan": QCanBus::instance()->createDevice("loomcan", "loomcan3").
#include <QtCore/QObject>
#include <QtCore/QtPlugin>
#include <QtSerialBus/QCanBusFactory>

#include "loomcan_canbus_device.h"

namespace loomcan::qt {

// Creating a device and connecting it are separate checks: createDevice judges only the interface
// name, so a well-formed name such as loomcan20 yields a device whether or not that port is
// mapped, and connectDevice reports the problem.
class LoomcanCanBusPlugin : public QObject, public QCanBusFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QCanBusFactory" FILE "loomcan_plugin.json")
    Q_INTERFACES(QCanBusFactory)

public:
    QList<QCanBusDeviceInfo> availableDevices(QString* errorMessage) const override {
        return mappedPorts(errorMessage);
    }

    QCanBusDevice* createDevice(const QString& interfaceName, QString* errorMessage) const override {
        const int port = portOfInterface(interfaceName);
        if (port < 0) {
            // Callers may pass no error string, so the null result alone has to signal the
            // refusal.
            if (errorMessage != nullptr)
                *errorMessage = tr("\"%1\" is not a LoomCAN port: the interfaces are loomcan0 to loomcan49")
                                    .arg(interfaceName);
            return nullptr;
        }
        // The device gets no parent, so the caller owns it.
        return new LoomcanCanBusDevice(port);
    }
};

}  // namespace loomcan::qt

#include "loomcan_canbus_plugin.moc"
