// QCanBusDevice objects of the loomcan plugin, loaded by QCanBus as every Qt program loads
// it, on ports 3 and 4 (one bus) of the default simulated plant with spindle running.
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtSerialBus/QCanBus>
#include <QtSerialBus/QCanBusDevice>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <memory>

#include "loomcan/loomcan.h"
#include "plant.h"

namespace {

using Device = std::unique_ptr<QCanBusDevice>;

// The reason for a null device goes to the test log here, so a case needs only to check the
// pointer.
Device create(const QString& interface) {
    QString error;
    Device device(QCanBus::instance()->createDevice(QStringLiteral("loomcan"), interface, &error));
    if (!device) qWarning("createDevice(%s): %s", qPrintable(interface), qPrintable(error));
    return device;
}

// Gives null when either creation or connection fails, so one QVERIFY on the pointer covers both.
// A case that needs to examine a failed connection uses create and calls connectDevice itself.
Device connected(const QString& interface, const QList<QPair<QCanBusDevice::ConfigurationKey, QVariant>>& settings = {}) {
    Device device = create(interface);
    if (!device) return device;
    // The settings go in before connecting, because a device receives from the moment it connects
    // and the first frames must already meet its filters, echo keys and queue limit.
    for (const auto& [key, value] : settings) device->setConfigurationParameter(key, value);
    if (!device->connectDevice()) {
        qWarning("connectDevice(%s): %s", qPrintable(interface), qPrintable(device->errorString()));
        return nullptr;
    }
    return device;
}

QCanBusFrame frame(quint32 id, const QByteArray& data, bool extended = false, bool remote = false) {
    QCanBusFrame f(remote ? QCanBusFrame::RemoteRequestFrame : QCanBusFrame::DataFrame);
    // An identifier such as 0x5 fits both formats, so the format is set explicitly and not left to
    // follow from the identifier's size.
    f.setExtendedFrameFormat(extended);
    f.setFrameId(id);
    f.setPayload(data);
    return f;
}

// Waits (at most 10 s) until `device` holds `count` frames; what it read, in order.
QList<QCanBusFrame> receive(QCanBusDevice& device, qsizetype count) {
    QList<QCanBusFrame> frames;
    // The comma expression reads before it tests, so frames already queued return without a wait.
    // The result can hold more than `count` when several arrive together, and fewer after the
    // deadline, which is why callers compare the size. qWait runs the event loop, without which
    // the reader thread's queued calls would not deliver anything.
    QDeadlineTimer deadline(10'000);
    while ((frames += device.readAllFrames(), frames.size() < count) && !deadline.hasExpired()) QTest::qWait(10);
    return frames;
}

// What arrives in the next `ms` (for "nothing more comes").
QList<QCanBusFrame> settle(QCanBusDevice& device, int ms = 300) {
    // The wait runs the event loop, so a late or unwanted frame gets delivered and shows up in the
    // result. A plain sleep would leave it undelivered and the check would pass for the wrong
    // reason.
    QTest::qWait(ms);
    return device.readAllFrames();
}

}  // namespace

// All cases share one running plant and its ports, and Qt Test runs the slots in the order
// declared. A case that changes a port's settings or stops the engine therefore affects those
// after it.
class DeviceTest : public QObject {
    Q_OBJECT

private slots:
    // When this fails Qt Test runs none of the cases. The warm-up makes sure that frames pass from
    // port 3 to port 4 before a case depends on it.
    void initTestCase() {
        const std::string problem = m_plant.start();
        QVERIFY2(problem.empty(), problem.c_str());
        QVERIFY2(m_plant.warmUp(3, 4), m_plant.logs().c_str());
    }
    void cleanupTestCase() { m_plant.stop(); }

    void listsThePluginAndTheMappedPorts() {
        QVERIFY(QCanBus::instance()->plugins().contains(QStringLiteral("loomcan")));
        QString error;
        const auto devices = QCanBus::instance()->availableDevices(QStringLiteral("loomcan"), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(devices.size(), 12);
        // The list is in port order, so index 3 is loomcan3, while the channel is the CAN port's
        // number on its own board: 1 here, not 3.
        QCOMPARE(devices[3].name(), QStringLiteral("loomcan3"));
        QCOMPARE(devices[3].description(), QStringLiteral("Corvina-B2 board 0, CAN port 1"));
        QCOMPARE(devices[3].channel(), 1);
        QVERIFY(!devices[3].hasFlexibleDataRate());

        // One number past the last interface, a foreign prefix, and the right prefix with no
        // number.
        for (const QString& bad : {QStringLiteral("loomcan50"), QStringLiteral("can0"), QStringLiteral("loomcan")}) {
            Device device(QCanBus::instance()->createDevice(QStringLiteral("loomcan"), bad, &error));
            QVERIFY2(!device, qPrintable(bad));
            QVERIFY2(error.contains(bad), qPrintable(error));
        }
        // A port the engine does not map.
        Device unmapped = create(QStringLiteral("loomcan20"));
        // The name is valid, so creation succeeds and the refusal comes only from connectDevice.
        QVERIFY(unmapped);
        QVERIFY(!unmapped->connectDevice());
        QCOMPARE(unmapped->error(), QCanBusDevice::ConnectionError);
        QVERIFY2(unmapped->errorString().contains(QLatin1String("ports 0-11")), qPrintable(unmapped->errorString()));
    }

    void framesBothWays_data() {
        QTest::addColumn<QCanBusFrame>("sent");
        QTest::newRow("standard, 2 bytes") << frame(0x123, QByteArray::fromHex("AB01"));
        QTest::newRow("standard, no data") << frame(0x7FF, {});
        QTest::newRow("standard, 8 bytes") << frame(0x001, QByteArray::fromHex("0102030405060708"));
        QTest::newRow("extended, 5 bytes") << frame(0x1ABCDEF0, QByteArray::fromHex("1122334455"), true);
        // 0x5 would also fit a standard frame, so this row fails if the format is worked out from
        // the identifier instead of being carried along with the frame.
        QTest::newRow("extended, low identifier") << frame(0x5, QByteArray::fromHex("FF"), true);
        // A remote frame carries no data on the bus; the three zero bytes stand for the length it
        // asks for, and the receiver must show the same payload size.
        QTest::newRow("remote, length 3") << frame(0x321, QByteArray(3, '\0'), false, true);
        QTest::newRow("extended remote, length 0") << frame(0x10000000, {}, true, true);
    }
    void framesBothWays() {
        QFETCH(QCanBusFrame, sent);
        // Both ends connect before anything is written, since a device sees nothing that passed
        // before it connected.
        Device a = connected(QStringLiteral("loomcan3")), b = connected(QStringLiteral("loomcan4"));
        QVERIFY(a && b);
        QSignalSpy written(a.get(), &QCanBusDevice::framesWritten);
        QVERIFY2(a->writeFrame(sent), qPrintable(a->errorString()));
        // No event loop has run since writeFrame, so a signal already in the spy could only have
        // been emitted inside the call. QTRY_COMPARE then runs the loop and lets it arrive.
        QVERIFY2(written.isEmpty(), "framesWritten comes from the event loop, not from within writeFrame");
        QTRY_COMPARE(written.size(), 1);
        QCOMPARE(written[0][0].toLongLong(), 1);
        const auto atB = receive(*b, 1);
        QCOMPARE(atB.size(), 1);
        const QCanBusFrame got = atB[0];
        QCOMPARE(got.frameId(), sent.frameId());
        QCOMPARE(got.hasExtendedFrameFormat(), sent.hasExtendedFrameFormat());
        QCOMPARE(got.frameType(), sent.frameType());
        QCOMPARE(got.payload(), sent.payload());
        QVERIFY(!got.hasLocalEcho());
        QVERIFY2(got.timeStamp().seconds() > 0 || got.timeStamp().microSeconds() > 0, "the hardware's receive time");

        // The same frame goes back the other way, so that each device has both sent and received
        // before the check for echoes below.
        QVERIFY(b->writeFrame(sent));
        const auto atA = receive(*a, 1);
        QCOMPARE(atA.size(), 1);
        QCOMPARE(atA[0].payload(), sent.payload());
        // Neither sees its own frame without ReceiveOwnKey.
        QVERIFY(settle(*a).isEmpty());
        QVERIFY(settle(*b).isEmpty());
    }

    void filtersArePerDeviceAndNeverReachTheHardware() {
        QCanBusDevice::Filter standard100;
        // With mask 0x7F0 the last four bits are ignored: 0x105 and 0x10A both reduce to 0x100 and
        // pass, while 0x205 reduces to 0x200 and does not. The extended 0x105 matches by number
        // but fails on the format.
        standard100.frameId = 0x100;
        standard100.frameIdMask = 0x7F0;
        standard100.format = QCanBusDevice::Filter::MatchBaseFormat;
        // The other fields keep Qt's defaults, an identifier mask of 0 and both formats, so every
        // remote frame passes whatever its identifier.
        QCanBusDevice::Filter remoteOnly;
        remoteOnly.type = QCanBusFrame::RemoteRequestFrame;
        Device a = connected(QStringLiteral("loomcan3"));
        Device narrow = connected(QStringLiteral("loomcan4"), {{QCanBusDevice::RawFilterKey,
                                                                QVariant::fromValue(QList<QCanBusDevice::Filter>{standard100})}});
        Device remote = connected(QStringLiteral("loomcan4"), {{QCanBusDevice::RawFilterKey,
                                                                QVariant::fromValue(QList<QCanBusDevice::Filter>{remoteOnly})}});
        Device all = connected(QStringLiteral("loomcan4"));
        QVERIFY(a && narrow && remote && all);
        std::uint8_t code = 0;
        std::uint32_t acceptance = 0, mask = 0;
        // Read after the filtering devices have connected, when a filter passed on to the port
        // would show in its mask. It would also starve the unfiltered device on the same port.
        QCOMPARE(BOBN_ReadLoomCANSetting(4, &code, &acceptance, &mask), BOBN_OK);
        QCOMPARE(mask, 0xFFFFFFFFu);

        const QList<QCanBusFrame> sent = {frame(0x105, "\x01"), frame(0x205, "\x02"), frame(0x105, "\x03", true),
                                          frame(0x10A, {}, false, true), frame(0x300, {}, true, true)};
        for (const auto& f : sent) QVERIFY(a->writeFrame(f));
        // All five arriving here proves that they crossed the bus, so whatever the other two
        // devices lack was held back by their own filters.
        QCOMPARE(receive(*all, 5).size(), 5);
        // receive is satisfied with two frames; the further wait in settle is what would expose a
        // third that the filter should have stopped.
        const auto narrowGot = receive(*narrow, 2) + settle(*narrow);
        QCOMPARE(narrowGot.size(), 2);
        QCOMPARE(narrowGot[0].payload(), QByteArray("\x01"));
        QCOMPARE(narrowGot[1].frameType(), QCanBusFrame::RemoteRequestFrame);
        const auto remoteGot = receive(*remote, 2) + settle(*remote);
        QCOMPARE(remoteGot.size(), 2);
        QCOMPARE(remoteGot[0].frameId(), 0x10Au);
        QCOMPARE(remoteGot[1].frameId(), 0x300u);
    }

    void ownFramesOnlyWithReceiveOwn() {
        Device own = connected(QStringLiteral("loomcan3"), {{QCanBusDevice::ReceiveOwnKey, true}});
        Device quiet = connected(QStringLiteral("loomcan3"), {{QCanBusDevice::LoopbackKey, false}});
        Device plain = connected(QStringLiteral("loomcan3"));
        Device far = connected(QStringLiteral("loomcan4"));
        QVERIFY(own && quiet && plain && far);

        QVERIFY(own->writeFrame(frame(0x111, "own")));
        QVERIFY(quiet->writeFrame(frame(0x222, "quiet")));
        // Port 4 getting both shows that the echo settings change only what a device reads back,
        // not what it sends.
        QCOMPARE(receive(*far, 2).size(), 2);

        // Its own frame comes back marked as an echo, the other program's as a frame.
        const auto ownGot = receive(*own, 2) + settle(*own);
        QCOMPARE(ownGot.size(), 2);
        // The order follows the writes: this device's 0x111 went into the ring before the other's
        // 0x222.
        QCOMPARE(ownGot[0].frameId(), 0x111u);
        QVERIFY(ownGot[0].hasLocalEcho());
        QCOMPARE(ownGot[1].frameId(), 0x222u);
        QVERIFY(!ownGot[1].hasLocalEcho());
        // Without loopback nothing sent on the port comes back; by default the others' frames do.
        QVERIFY2(settle(*quiet).isEmpty(), "LoopbackKey false");
        const auto plainGot = receive(*plain, 2) + settle(*plain);
        QCOMPARE(plainGot.size(), 2);

        // The same frame from another device of this process is not taken for its own: each
        // device's frames carry a tag of their own through the ring to the tap.
        QVERIFY(plain->writeFrame(frame(0x111, "own")));
        QVERIFY(own->writeFrame(frame(0x111, "own")));
        QCOMPARE(receive(*far, 2).size(), 2);
        const auto twins = receive(*own, 2) + settle(*own);
        QCOMPARE(twins.size(), 2);
        QVERIFY(!twins[0].hasLocalEcho());
        QVERIFY(twins[1].hasLocalEcho());
    }

    void framesBeyondTheTransmitRingWaitAndGoOutInOrder() {
        // About 2000 of these find the ring full and wait, well below the 16384 at which
        // writeFrame starts to refuse.
        constexpr int kSent = 3000;  // three transmit rings' worth
        Device a = connected(QStringLiteral("loomcan3")), b = connected(QStringLiteral("loomcan4"));
        QVERIFY(a && b);
        qint64 written = 0;
        // One signal may report several frames, so the counts are summed and the signals are not
        // counted.
        connect(a.get(), &QCanBusDevice::framesWritten, this, [&written](qint64 n) { written += n; });
        // The payload is the frame's number, at most four digits, which lets the receiving end
        // show a loss, a repeat or a swap.
        for (int i = 0; i < kSent; ++i) QVERIFY2(a->writeFrame(frame(0x500, QByteArray::number(i))), qPrintable(a->errorString()));
        QVERIFY2(a->framesToWrite() > 0, "the ring holds 1000: the rest wait in the outgoing queue");
        QVERIFY(a->waitForFramesWritten(20'000));
        QCOMPARE(a->framesToWrite(), 0);
        const auto got = receive(*b, kSent);
        QCOMPARE(got.size(), kSent);
        for (int i = 0; i < kSent; ++i) QCOMPARE(got[i].payload(), QByteArray::number(i));
        // The signals come from the event loop and may trail the moment when framesToWrite reaches
        // 0, hence the retry.
        QTRY_COMPARE(written, qint64(kSent));
    }

    void aDeviceThatDoesNotReadLosesItsOldestAloneAndIsTold() {
        // With room for 100 of 300 frames the idle device must drop 0 to 199 and keep 200 to 299.
        constexpr int kLimit = 100, kSent = 300;
        Device a = connected(QStringLiteral("loomcan3"));
        Device reader = connected(QStringLiteral("loomcan4"));
        Device idle = connected(QStringLiteral("loomcan4"), {{QCanBusDevice::UserKey, kLimit}});
        QVERIFY(a && reader && idle);
        QSignalSpy errors(idle.get(), &QCanBusDevice::errorOccurred);
        for (int i = 0; i < kSent; ++i) {
            QVERIFY(a->writeFrame(frame(0x400, QByteArray::number(i))));
            // After every twentieth frame the event loop runs for 5 ms, so deliveries to the
            // devices take place during the sending too.
            if (i % 20 == 19) QTest::qWait(5);
        }
        // The second device on the same port gets all 300, so the idle one's limit costs nobody
        // else a frame.
        const auto all = receive(*reader, kSent);
        QCOMPARE(all.size(), kSent);
        for (int i = 0; i < kSent; ++i) QCOMPARE(all[i].payload(), QByteArray::number(i));

        QTRY_COMPARE_WITH_TIMEOUT(idle->framesAvailable(), qint64(kLimit), 10'000);
        // The queue already shows 100 when it first fills, with frames possibly still on the way.
        // The extra wait lets the last ones push out the oldest before the contents are checked.
        QTest::qWait(300);
        // Told before it reads (reading clears a device's error).
        QVERIFY(!errors.isEmpty());
        QCOMPARE(idle->error(), QCanBusDevice::ReadError);
        QVERIFY2(idle->errorString().contains(QLatin1String("dropped")), qPrintable(idle->errorString()));
        const auto kept = idle->readAllFrames();
        QCOMPARE(kept.size(), kLimit);
        QCOMPARE(kept.first().payload(), QByteArray::number(kSent - kLimit));
        QCOMPARE(kept.last().payload(), QByteArray::number(kSent - 1));
        QCOMPARE(reader->error(), QCanBusDevice::NoError);
    }

    void settingsTheHardwareDoesNotTakeAreRefused_data() {
        QTest::addColumn<QString>("interface");
        QTest::addColumn<int>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("bit rate 123456") << "loomcan3" << int(QCanBusDevice::BitRateKey) << QVariant(123456) << "bit rate 123456";
        QTest::newRow("bit rate 0") << "loomcan3" << int(QCanBusDevice::BitRateKey) << QVariant(0) << "1000000";
        QTest::newRow("CAN FD") << "loomcan3" << int(QCanBusDevice::CanFdKey) << QVariant(true) << "CAN FD";
        QTest::newRow("data bit rate") << "loomcan3" << int(QCanBusDevice::DataBitRateKey) << QVariant(2000000) << "CAN FD";
        // The same filter is accepted on loomcan5 in the next case, so the refusal depends on the
        // port's hardware and not on the key.
        QTest::newRow("bus errors on a Tarrock port") << "loomcan9" << int(QCanBusDevice::ErrorFilterKey)
                                                      << QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::BusError))
                                                      << "reports no bus errors";
    }
    void settingsTheHardwareDoesNotTakeAreRefused() {
        QFETCH(QString, interface);
        QFETCH(int, key);
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        // The device is never connected: a bad value has to be refused as it is set, not later by
        // connectDevice.
        Device device = create(interface);
        QVERIFY(device);
        device->setConfigurationParameter(QCanBusDevice::ConfigurationKey(key), value);
        QCOMPARE(device->error(), QCanBusDevice::ConfigurationError);
        QVERIFY2(device->errorString().contains(text), qPrintable(device->errorString()));
        // An invalid QVariant means the refused value was not stored either, so a later connect
        // cannot pick it up.
        QVERIFY(!device->configurationParameter(QCanBusDevice::ConfigurationKey(key)).isValid());
    }

    void bitRateBusErrorsAndCanFdFrames() {
        // A board port takes a bus-error filter, and a bit rate of the nine (port 5: no
        // other case uses it).
        Device board = connected(QStringLiteral("loomcan5"),
                                 {{QCanBusDevice::BitRateKey, 250000},
                                  {QCanBusDevice::ErrorFilterKey, QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::BusError))}});
        QVERIFY(board);
        std::uint8_t code = 0;
        std::uint32_t acceptance = 0, mask = 0;
        QCOMPARE(BOBN_ReadLoomCANSetting(5, &code, &acceptance, &mask), BOBN_OK);
        // Code 5 is 250 kbit/s; code 6, checked further down, is 500 kbit/s.
        QCOMPARE(code, std::uint8_t(5));
        // At 250 kbit/s the port hears the 500 kbit/s traffic as bus errors.
        // Error (the hardware status word) until the worker has set the port up.
        QTRY_COMPARE_WITH_TIMEOUT(board->busStatus(), QCanBusDevice::CanBusStatus::Good, 10'000);
        Device a = connected(QStringLiteral("loomcan3"));
        QVERIFY(a);
        bool reported = false;
        // Bus errors arise only while there is traffic that port 5 cannot decode, so each round
        // sends another frame until an error frame turns up or the time is over.
        for (QDeadlineTimer deadline(10'000); !reported && !deadline.hasExpired();) {
            QVERIFY(a->writeFrame(frame(0x3A0, "e")));
            QTest::qWait(50);
            for (const auto& f : board->readAllFrames())
                reported = reported || (f.frameType() == QCanBusFrame::ErrorFrame && f.error() == QCanBusFrame::BusError &&
                                        !board->interpretErrorFrame(f).isEmpty());
        }
        QVERIFY2(reported, "an error frame for the bus errors");
        QCOMPARE(board->busStatus(), QCanBusDevice::CanBusStatus::Warning);
        // This time the rate changes on a connected device and the port's setting is read back at
        // once, with no reconnect. It also puts port 5 back on the speed of the other traffic.
        board->setConfigurationParameter(QCanBusDevice::BitRateKey, 500000);
        QCOMPARE(BOBN_ReadLoomCANSetting(5, &code, &acceptance, &mask), BOBN_OK);
        QCOMPARE(code, std::uint8_t(6));

        // Twelve data bytes exceed the eight of a classic CAN frame. The device must refuse it in
        // writeFrame itself and not cut it short or queue it.
        QCanBusFrame fd = frame(0x123, QByteArray(12, 'x'));
        fd.setFlexibleDataRateFormat(true);
        QVERIFY(!board->writeFrame(fd));
        QCOMPARE(board->error(), QCanBusDevice::WriteError);
        QVERIFY2(board->errorString().contains(QLatin1String("CAN FD")), qPrintable(board->errorString()));
    }

    void busStatusAndReset() {
        Device a = connected(QStringLiteral("loomcan3")), b = connected(QStringLiteral("loomcan4"));
        QVERIFY(a && b);
        QVERIFY(a->hasBusStatus());
        QCOMPARE(a->busStatus(), QCanBusDevice::CanBusStatus::Good);
        a->resetController();
        QCOMPARE(a->error(), QCanBusDevice::NoError);
        // The port comes back on the bus by itself after the reset.
        bool back = false;
        // A single frame could be lost while the port is off the bus, so a new one is written
        // every round and any arrival at port 4 counts. Each write must still be accepted during
        // the reset.
        for (QDeadlineTimer deadline(20'000); !back && !deadline.hasExpired();) {
            QVERIFY2(a->writeFrame(frame(0x6AA, "r")), qPrintable(a->errorString()));
            QTest::qWait(50);
            back = !b->readAllFrames().isEmpty();
        }
        QVERIFY(back);
        // The status may turn Good a little after the first frame has passed, so it is polled.
        QTRY_COMPARE_WITH_TIMEOUT(a->busStatus(), QCanBusDevice::CanBusStatus::Good, 10'000);
    }

    // Last: the engine goes.
    void aStoppedEngineIsAConnectionError() {
        Device a = connected(QStringLiteral("loomcan3"));
        QVERIFY(a);
        QSignalSpy errors(a.get(), &QCanBusDevice::errorOccurred);
        QCOMPARE(m_plant.stopEngine(), 0);
        // Nothing calls the device here: its threads wake at least every 200 ms, notice the
        // stopped engine by themselves and have the device disconnect, well within the 10 s.
        QTRY_COMPARE_WITH_TIMEOUT(a->state(), QCanBusDevice::UnconnectedState, 10'000);
        QCOMPARE(a->error(), QCanBusDevice::ConnectionError);
        QVERIFY2(a->errorString().contains(QLatin1String("engine is not running")), qPrintable(a->errorString()));
        QVERIFY(!errors.isEmpty());
        QVERIFY(!a->writeFrame(frame(0x1, {})));
        QCOMPARE(a->busStatus(), QCanBusDevice::CanBusStatus::Unknown);

        // Creation still works because it needs only the name; connecting is what needs the
        // engine, and its error tells the user what to start.
        Device later = create(QStringLiteral("loomcan3"));
        QVERIFY(later);
        QVERIFY(!later->connectDevice());
        QCOMPARE(later->error(), QCanBusDevice::ConnectionError);
        QVERIFY2(later->errorString().contains(QLatin1String("start spindle")), qPrintable(later->errorString()));
        QString error;
        // The empty list comes with an error text, which sets a stopped engine apart from one that
        // maps no ports.
        QVERIFY(QCanBus::instance()->availableDevices(QStringLiteral("loomcan"), &error).isEmpty());
        QVERIFY2(error.contains(QLatin1String("not running")), qPrintable(error));
    }

private:
    // Started once in initTestCase and not restarted after the last case stops its engine, so a
    // case added behind that one would find no engine.
    loomcan::qt::testing::Plant m_plant;
};

// The cases need an event loop for timers and queued calls but no display, so a QCoreApplication
// is enough.
QTEST_GUILESS_MAIN(DeviceTest)
#include "device_test.moc"
