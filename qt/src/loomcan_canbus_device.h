#pragma once
// One LoomCAN port as a QCanBusDevice.
//
// Reception follows the port's tap: every frame the port receives from the bus, and every
// frame it sends (this device's own with ReceiveOwnKey, other programs' with LoopbackKey),
// from the moment the device connects, taking nothing from the port's receive ring. A
// reader thread sleeps on the tap's doorbell and hands frames to the device's thread by a
// queued call; a writer thread sleeps on the transmit ring's doorbell while frames wait for
// room there. Both wake at least every kWaitSliceUs to notice a stopped engine.
#include <QtSerialBus/QCanBusDevice>
#include <QtSerialBus/QCanBusDeviceInfo>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "frame_selection.h"
#include "loomcan/loomcan.h"

namespace loomcan::qt {

inline constexpr const char* kPluginName = "loomcan";

// "loomcan3" -> 3; -1 for anything that is not loomcan0..loomcan49.
int portOfInterface(const QString& name);

// The mapped ports with their hardware ("Corvina-B2 board 0, CAN port 1"), or an error text.
QList<QCanBusDeviceInfo> mappedPorts(QString* errorMessage);

class LoomcanCanBusDevice : public QCanBusDevice {
    Q_OBJECT
public:
    // The received frames a device keeps for its application unless QCanBusDevice::UserKey
    // sets another limit (1..kMaxReceiveQueue); beyond it the oldest go, and the device
    // reports how many.
    static constexpr qsizetype kDefaultReceiveQueue = 65536;
    static constexpr qsizetype kMaxReceiveQueue = 1 << 22;
    // Frames waiting for room in the port's transmit ring; writeFrame refuses more.
    static constexpr qsizetype kMaxWaitingToSend = 16384;
    static constexpr std::int32_t kWaitSliceUs = 200'000;

    LoomcanCanBusDevice(int port, QObject* parent = nullptr);
    ~LoomcanCanBusDevice() override;

    void setConfigurationParameter(ConfigurationKey key, const QVariant& value) override;
    bool writeFrame(const QCanBusFrame& frame) override;
    QString interpretErrorFrame(const QCanBusFrame& errorFrame) override;
    void resetController() override;
    bool hasBusStatus() const override { return true; }
    CanBusStatus busStatus() override;
    QCanBusDeviceInfo deviceInfo() const override;

    static QCanBusDeviceInfo info(const QString& name, const QString& description, int channel);

protected:
    bool open() override;
    void close() override;

private:
    void readLoop();
    void writeLoop();
    void stopThreads();
    // On the device's thread: moves what the reader collected into Qt's queue.
    void deliver();
    void engineStopped(const QString& why);
    // On the device's thread: takes what the writer stored off Qt's outgoing queue.
    void writerProgress();
    // framesWritten comes from the event loop, never from within writeFrame: a program that
    // writes more on framesWritten does not recurse.
    void reportWritten(qint64 count);
    // Stores one frame in the transmit ring, waiting at most timeoutMs for room: 0,
    // BOBN_WAIT_TIMED_OUT (still full), LOOMCAN_ENGINE_NOT_RUNNING or another result.
    std::uint32_t store(const QCanBusFrame& frame, std::int32_t timeoutMs);
    void postEngineStopped(const QString& why);
    bool applyBitRate(const QVariant& value, bool reopen);
    QString engineProblem() const;

    const std::uint32_t m_port;
    // The tag this device's frames carry in the transmit ring, and so on the tap: its own
    // among the devices of this process.
    const std::uint32_t m_tag;
    LoomCAN_TapCursor m_tap{};
    std::uint64_t m_busErrorsAtStart = 0;

    std::thread m_reader, m_writer;
    std::atomic<bool> m_stop{false};

    // Guards everything below it. The reader and writer threads never call out while holding it.
    std::mutex m_lock;
    Selection m_selection;
    qsizetype m_queueLimit = kDefaultReceiveQueue;
    std::deque<QCanBusFrame> m_collected;  // read from the tap, not yet delivered
    std::uint64_t m_droppedCollected = 0;  // oldest collected frames dropped for the limit
    std::uint64_t m_missed = 0;            // tap entries overwritten before they were read
    bool m_deliveryPosted = false;
    // Frames waiting for room in the transmit ring, oldest first: the same as Qt's outgoing
    // queue less what the writer stored and writerProgress has not yet taken off it.
    std::deque<QCanBusFrame> m_pending;
    qint64 m_storedByWriter = 0;
    QString m_writerFailure;
    std::condition_variable m_pendingAdded;

    // Device thread only.
    qint64 m_written = 0;  // stored in the ring, not yet reported by framesWritten
};

}  // namespace loomcan::qt
