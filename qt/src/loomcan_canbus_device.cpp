/*
 * Presents one port of the LoomCAN hub, which other programs may share, as a Qt CAN device.
 * Opening checks the engine, opens the port and its tap and starts two threads: a reader that
 * filters tap entries, and a writer that stores frames which found the transmit ring full. The
 * threads leave their results in members guarded by m_lock and post a call to the device's own
 * thread, which alone works on Qt's queues, state and errors. Both threads must be joined before
 * the members they use are reset or destroyed.
 */
#include "loomcan_canbus_device.h"

#include <unistd.h>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtCore/QVariant>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "loomcan/tools/engine_link.h"
#include "loomcan/tools/port_info.h"

namespace loomcan::qt {

namespace {

// The index is the port's bit rate code: 500'000 stands at index 6, so its code is 6. The order
// must therefore stay, and codeOfBitRate's loop bound must match the length.
constexpr std::uint32_t kBitRates[9] = {10'000, 20'000, 50'000, 100'000, 125'000, 250'000, 500'000, 800'000, 1'000'000};
// Tap entries the reader takes before it hands them on and looks at the engine again.
constexpr int kReadBatch = 256;

// Tags other programs' tools leave at 0; each device of this process gets one of its own.
std::uint32_t nextDeviceTag() {
    // Atomic, as devices may be created on several threads; relaxed order is enough because
    // nothing but the number's uniqueness matters. Each process counts from the same start, so two
    // programs can hold equal tags, and the reader compares the process id as well.
    static std::atomic<std::uint32_t> next{0};
    return 0x51430000u + next.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t monotonicUs() {
    // The steady clock does not jump when the wall clock is set, so the check times in readLoop()
    // stay valid.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

QString bitRateList() {
    QStringList rates;
    for (const auto r : kBitRates) rates << QString::number(r);
    return rates.join(QLatin1String(", "));
}

// Takes exact rates, with no rounding: 250000 gives code 5, while 250001 or a value that is not a
// number gives nullopt.
std::optional<std::uint8_t> codeOfBitRate(const QVariant& value) {
    bool ok = false;
    const qulonglong rate = value.toULongLong(&ok);
    if (!ok) return std::nullopt;
    for (std::uint8_t code = 0; code < 9; ++code)
        if (kBitRates[code] == rate) return code;
    return std::nullopt;
}

// Only the boards report bus errors and losses; the converters and the Tarrock modules
// report neither.
bool reportsBusErrors(std::int32_t typeCode) { return typeCode >= 2000 && typeCode <= 2007; }

FrameContent contentOf(const QCanBusFrame& frame) {
    FrameContent c;
    c.identifier = frame.frameId();
    c.extended = frame.hasExtendedFrameFormat();
    c.remote = frame.frameType() == QCanBusFrame::RemoteRequestFrame;
    const QByteArray payload = frame.payload();
    // The caller must have limited the payload to 8 bytes, the size of data; writeFrame() refuses
    // longer ones before they get here.
    c.length = static_cast<std::uint8_t>(payload.size());
    if (!c.remote) std::memcpy(c.data, payload.constData(), c.length);
    return c;
}

FrameContent contentOf(const LoomCAN_TapFrame& f) {
    FrameContent c;
    c.identifier = f.identifier;
    c.extended = f.mode != 0;
    c.remote = f.rtr != 0;
    // The clamp keeps the copy below within the 8 bytes of data, whatever length the entry states.
    c.length = f.length > 8 ? 8 : f.length;
    if (!c.remote) std::memcpy(c.data, f.data, c.length);
    return c;
}

// A tap entry as Qt's frame. A remote frame's payload is as long as the length it asks for
// (zero bytes), as Qt gives remote frames their data length code. Entries without a time
// stamp are stamped now, on the same clock.
QCanBusFrame toQtFrame(const LoomCAN_TapFrame& f) {
    const FrameContent c = contentOf(f);
    QCanBusFrame frame(c.remote ? QCanBusFrame::RemoteRequestFrame : QCanBusFrame::DataFrame);
    frame.setExtendedFrameFormat(c.extended);
    frame.setFrameId(c.identifier);
    frame.setPayload(c.remote ? QByteArray(c.length, '\0') : QByteArray(reinterpret_cast<const char*>(c.data), c.length));
    const std::uint64_t stamp = f.timestamp != 0 ? f.timestamp : monotonicUs();
    frame.setTimeStamp(QCanBusFrame::TimeStamp::fromMicroSeconds(static_cast<qint64>(stamp)));
    return frame;
}

QCanBusFrame errorFrame(QCanBusFrame::FrameError error) {
    QCanBusFrame frame(QCanBusFrame::ErrorFrame);
    frame.setError(error);
    frame.setTimeStamp(QCanBusFrame::TimeStamp::fromMicroSeconds(static_cast<qint64>(monotonicUs())));
    return frame;
}

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

int portOfInterface(const QString& name) {
    // Both tests are needed: a name that parsePort takes but that does not begin with the plugin's
    // name gives -1 as well.
    auto port = tools::parsePort(name.toStdString());
    return port && name.startsWith(QLatin1String(kPluginName)) ? static_cast<int>(*port) : -1;
}

LoomcanCanBusDevice::LoomcanCanBusDevice(int port, QObject* parent)
    : QCanBusDevice(parent), m_port(static_cast<std::uint32_t>(port)), m_tag(nextDeviceTag()) {}

// The threads use this object's members, and destroying a std::thread that is still joinable would
// end the program.
LoomcanCanBusDevice::~LoomcanCanBusDevice() { stopThreads(); }

// An empty string means the engine is ready. The reader and writer threads call this too, so it
// must not touch members that need m_lock or belong to the device's own thread.
QString LoomcanCanBusDevice::engineProblem() const {
    std::uint32_t status = 0;
    if (const auto r = LoomCAN_EngineStatus(&status); r != BOBN_OK)
        return tr("the LoomCAN hub cannot be used: %1").arg(fromStd(tools::hubResultText(r)));
    if (status == LOOMCAN_ENGINE_READY) return {};
    return tr("the LoomCAN engine is not running (status word %1, %2): start spindle")
        .arg(status)
        .arg(fromStd(tools::engineStatusText(status)));
}

// Without reopen this merely validates the value, and open() applies the stored one later. With it
// the port is opened again at the new rate, and a failure there counts as a refusal.
bool LoomcanCanBusDevice::applyBitRate(const QVariant& value, bool reopen) {
    const auto code = codeOfBitRate(value);
    if (!code) {
        setError(tr("bit rate %1 is not one a LoomCAN port takes (%2 bit/s)").arg(value.toString(), bitRateList()),
                 ConfigurationError);
        return false;
    }
    if (reopen) {
        tools::OpenRequest request;
        request.baudRateCode = *code;
        if (const auto s = tools::openPort(m_port, request); !s) {
            setError(fromStd(s.error().what), ConfigurationError);
            return false;
        }
    }
    return true;
}

// Each value is checked and put into effect first and reaches the base class last, so a refused
// one sets an error and leaves the stored parameter as it was. configurationParameter(), which
// open() reads, thus holds values that passed these checks.
void LoomcanCanBusDevice::setConfigurationParameter(ConfigurationKey key, const QVariant& value) {
    const bool connected = state() == ConnectedState;
    if (!value.isValid()) {
        // No value: the key's default again (a bit rate already set on the port stays).
        {
            std::lock_guard guard(m_lock);
            // Takes the defaults from Selection's own initializers, so they are written down in
            // one place.
            const Selection defaults;
            if (key == RawFilterKey) m_selection.filters = defaults.filters;
            if (key == ErrorFilterKey) m_selection.errorFilter = defaults.errorFilter;
            if (key == LoopbackKey) m_selection.loopback = defaults.loopback;
            if (key == ReceiveOwnKey) m_selection.receiveOwn = defaults.receiveOwn;
            if (key == UserKey) m_queueLimit = kDefaultReceiveQueue;
        }
        QCanBusDevice::setConfigurationParameter(key, value);
        return;
    }
    switch (key) {
        case BitRateKey:
            if (!applyBitRate(value, connected)) return;
            break;
        case CanFdKey:
            if (value.toBool()) {
                setError(tr("LoomCAN ports carry classic CAN frames only: CAN FD cannot be switched on"),
                         ConfigurationError);
                return;
            }
            break;
        case DataBitRateKey:
            setError(tr("LoomCAN ports carry classic CAN frames only: there is no CAN FD data bit rate"),
                     ConfigurationError);
            return;
        case RawFilterKey: {
            if (!value.canConvert<QList<Filter>>()) {
                setError(tr("the raw filter must be a list of QCanBusDevice::Filter"), ConfigurationError);
                return;
            }
            const auto filters = value.value<QList<Filter>>();
            // Error frames do not go through the raw filters: readLoop() adds them after
            // filtering, by the error filter alone, so a filter for them could have no effect.
            for (const auto& f : filters)
                if (f.type == QCanBusFrame::UnknownFrame || f.type == QCanBusFrame::ErrorFrame) {
                    setError(tr("a raw filter takes data or remote frames (or InvalidFrame for both)"),
                             ConfigurationError);
                    return;
                }
            // Held until the case ends. The reader copies the selection under the same lock once
            // per pass, so a new filter applies from its next copy on.
            std::lock_guard guard(m_lock);
            m_selection.filters = filters;
            break;
        }
        case ErrorFilterKey: {
            const auto errors = value.value<QCanBusFrame::FrameErrors>();
            if (errors != QCanBusFrame::NoError) {
                std::uint8_t count = 0;
                std::int32_t types[BOBN_PORT_COUNT] = {}, ids[BOBN_PORT_COUNT] = {};
                std::uint8_t locals[BOBN_PORT_COUNT] = {};
                // The hardware can be asked only while the engine runs; otherwise the value is
                // accepted here and open() repeats the test. The comparison with count keeps the
                // index within the entries filled in.
                if (engineProblem().isEmpty() && LoomCAN_TotalCANPort(&count, types, ids, locals) == BOBN_OK &&
                    m_port < count && !reportsBusErrors(types[m_port])) {
                    setError(tr("port %1's hardware (%2) reports no bus errors")
                                 .arg(m_port)
                                 .arg(fromStd(tools::deviceName(types[m_port]))),
                             ConfigurationError);
                    return;
                }
            }
            std::lock_guard guard(m_lock);
            m_selection.errorFilter = errors;
            break;
        }
        case LoopbackKey: {
            std::lock_guard guard(m_lock);
            m_selection.loopback = value.toBool();
            break;
        }
        case ReceiveOwnKey: {
            std::lock_guard guard(m_lock);
            m_selection.receiveOwn = value.toBool();
            break;
        }
        case UserKey: {
            bool ok = false;
            const qlonglong limit = value.toLongLong(&ok);
            // A limit below 1 would leave no room for any frame; text that is not a number fails
            // through ok.
            if (!ok || limit < 1 || limit > kMaxReceiveQueue) {
                setError(tr("the receive queue limit (UserKey) must be 1 to %1 frames").arg(kMaxReceiveQueue),
                         ConfigurationError);
                return;
            }
            std::lock_guard guard(m_lock);
            m_queueLimit = static_cast<qsizetype>(limit);
            break;
        }
        default:
            setError(tr("LoomCAN ports have no setting %1").arg(static_cast<int>(key)), ConfigurationError);
            return;
    }
    QCanBusDevice::setConfigurationParameter(key, value);
}

// The steps go from the engine to the port to the tap, and the threads start last, when nothing
// can fail by returning false any more. Each failure before that sets an error and leaves no
// thread running.
bool LoomcanCanBusDevice::open() {
    if (const QString problem = engineProblem(); !problem.isEmpty()) {
        setError(problem, ConnectionError);
        return false;
    }
    auto engine = tools::readEngineState();
    if (!engine) {
        setError(fromStd(engine.error().what), ConnectionError);
        return false;
    }
    if (const auto s = tools::requirePortMapped(*engine, m_port); !s) {
        setError(fromStd(s.error().what), ConnectionError);
        return false;
    }
    // Tested again because the engine may have been out of reach when the parameter was set. The
    // port is known to be mapped by now, so its type can be looked up.
    const auto errors = configurationParameter(ErrorFilterKey).value<QCanBusFrame::FrameErrors>();
    if (errors != QCanBusFrame::NoError && !reportsBusErrors(engine->ports[m_port].typeCode)) {
        setError(tr("port %1's hardware (%2) reports no bus errors")
                     .arg(m_port)
                     .arg(fromStd(tools::deviceName(engine->ports[m_port].typeCode))),
                 ConfigurationError);
        return false;
    }
    // A bit rate set opens the port at it; without one a port another program has open keeps
    // its setting, and one nobody has open is opened at 500 kbit/s. The acceptance filter is
    // always left as it is.
    tools::OpenRequest request;
    if (const QVariant rate = configurationParameter(BitRateKey); rate.isValid()) request.baudRateCode = codeOfBitRate(rate);
    if (const auto s = tools::openPort(m_port, request); !s) {
        setError(fromStd(s.error().what), ConnectionError);
        return false;
    }
    if (const auto r = LoomCAN_TapOpen(m_port, &m_tap); r != BOBN_OK) {
        setError(tr("port %1's tap cannot be opened: %2").arg(m_port).arg(fromStd(tools::hubResultText(r))),
                 ConnectionError);
        return false;
    }
    // The count at opening is the baseline for busStatus(), so errors from before this session do
    // not make the bus look bad.
    BOBN_PortCounters counters{};
    LoomCAN_PortCounters(m_port, &counters);
    m_busErrorsAtStart = counters.busErrors;
    {
        // Clears what an earlier session left. If m_deliveryPosted stayed true, the reader would
        // take a delivery to be under way and not post its first one.
        std::lock_guard guard(m_lock);
        m_collected.clear();
        m_droppedCollected = m_missed = 0;
        m_deliveryPosted = false;
        m_pending.clear();
        m_storedByWriter = 0;
        m_writerFailure.clear();
    }
    m_written = 0;
    // Must come before the threads start, or they would see the old stop request and return at
    // once.
    m_stop = false;
    m_reader = std::thread([this] { readLoop(); });
    m_writer = std::thread([this] { writeLoop(); });
    setState(ConnectedState);
    return true;
}

// Stops and joins both threads; it has to run on another thread than these two, since a thread
// cannot join itself.
void LoomcanCanBusDevice::stopThreads() {
    // Makes a second call harmless, such as the destructor's after close().
    if (!m_reader.joinable() && !m_writer.joinable()) return;
    m_stop = true;
    bool writerWaits = false;
    {
        // Taking the lock after setting m_stop also closes a gap: the writer has either yet to
        // test its condition, and will see the stop, or is already waiting, and gets the
        // notification below.
        std::lock_guard guard(m_lock);
        writerWaits = !m_pending.empty();
    }
    m_pendingAdded.notify_all();
    // Wake the threads from their doorbells; other waiters merely look again.
    BOBN_RingBell(m_port, BOBN_BELL_TAP);
    // The writer sleeps on this doorbell just while it has a frame to store; otherwise it waits on
    // m_pendingAdded.
    if (writerWaits) BOBN_RingBell(m_port, BOBN_BELL_CANOUT);
    if (m_reader.joinable()) m_reader.join();
    if (m_writer.joinable()) m_writer.join();
}

void LoomcanCanBusDevice::close() {
    // Joined first, so that neither thread can add frames or results while the queues are emptied.
    stopThreads();
    // Frames still waiting for room in the transmit ring are dropped, as on a closed socket.
    {
        std::lock_guard guard(m_lock);
        m_pending.clear();
    }
    while (hasOutgoingFrames()) dequeueOutgoingFrame();
    // Calls the threads posted earlier may still arrive after this; deliver() and writerProgress()
    // then find the device not connected and discard what they took.
    setState(UnconnectedState);
}

// Each pass notes the doorbell, reads a batch from the tap, filters it, checks the engine when
// that is due and hands the result over. It then sleeps unless the batch was full. A failing tap
// or a stopped engine ends the loop through a posted call.
void LoomcanCanBusDevice::readLoop() {
    BOBN_PortCounters last{};
    // Starts from the present counts, so errors and losses from before the loop are not reported
    // as new.
    LoomCAN_PortCounters(m_port, &last);
    // Zero makes the first pass check the engine at once.
    std::uint64_t nextCheckUs = 0;
    std::vector<LoomCAN_TapFrame> raw(kReadBatch);
    std::vector<BOBN_Sender> senders(kReadBatch);
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<QCanBusFrame> frames;
    while (!m_stop) {
        // Read before the tap and passed to the wait at the end, so that an entry arriving between
        // the two is not slept through.
        std::uint32_t seen = 0;
        if (const auto r = BOBN_BellSequence(m_port, BOBN_BELL_TAP, &seen); r != BOBN_OK) {
            postEngineStopped(tr("port %1's tap failed: %2").arg(m_port).arg(fromStd(tools::hubResultText(r))));
            return;
        }
        std::uint32_t taken = 0;
        const std::uint32_t r = LoomCAN_TapReadMany(&m_tap, 0, raw.data(), senders.data(), kReadBatch, &taken);
        // An empty tap is a normal result: the pass goes on with nothing taken and still makes its
        // periodic checks.
        if (r != BOBN_OK && r != BOBN_CANIN_EMPTY) {
            postEngineStopped(tr("port %1's tap failed: %2").arg(m_port).arg(fromStd(tools::hubResultText(r))));
            return;
        }
        Selection selection;
        {
            std::lock_guard guard(m_lock);
            // One copy per batch: the frames are filtered without holding the lock, and the whole
            // batch is judged by the same settings.
            selection = m_selection;
        }
        frames.clear();
        std::uint64_t missed = 0;
        for (std::uint32_t i = 0; i < taken; ++i) {
            // Added before any filter is applied, so entries this device would not have wanted
            // count too.
            missed += raw[i].missed;
            // This device's own frames are those its process sent with its tag (the tap names
            // every sent frame's sender), whatever another program sends alike.
            const bool own = raw[i].direction == BOBN_TAP_SENT && senders[i].pid == self && senders[i].tag == m_tag;
            // With the defaults (loopback on, receiveOwn off) a frame sent by another program goes
            // on to the filters and one of this device's own is dropped. Entries that are not sent
            // frames skip this test.
            if (raw[i].direction == BOBN_TAP_SENT && !(own ? selection.receiveOwn : selection.loopback)) continue;
            QCanBusFrame frame = toQtFrame(raw[i]);
            if (!passesFilters(selection.filters, frame)) continue;
            // Lets the application tell its own frames coming back from the others.
            frame.setLocalEcho(own);
            frames.push_back(std::move(frame));
        }
        // The engine and the counters: at least every wait slice, also under load.
        const std::uint64_t now = monotonicUs();
        if (now >= nextCheckUs) {
            nextCheckUs = now + kWaitSliceUs;
            if (const QString problem = engineProblem(); !problem.isEmpty()) {
                postEngineStopped(problem);
                return;
            }
            BOBN_PortCounters c{};
            if (LoomCAN_PortCounters(m_port, &c) == BOBN_OK) {
                // However far the count has risen, one error frame stands for it: from 3 to 7
                // gives a single frame, not four.
                if (c.busErrors > last.busErrors && (selection.errorFilter & QCanBusFrame::BusError))
                    frames.push_back(errorFrame(QCanBusFrame::BusError));
                if (c.hardwareLost > last.hardwareLost && (selection.errorFilter & QCanBusFrame::ControllerError))
                    frames.push_back(errorFrame(QCanBusFrame::ControllerError));
                // Moved on even when the error filter wants nothing, so switching it on later does
                // not report old errors. A failed read keeps the previous values for the next
                // comparison.
                last = c;
            }
        }
        // Missed entries alone are reason enough to deliver, because the application must hear of
        // them even if no frame passed.
        if (!frames.empty() || missed != 0) {
            bool post = false;
            {
                std::lock_guard guard(m_lock);
                for (auto& frame : frames) m_collected.push_back(std::move(frame));
                // Bounds memory while the device's thread is busy, at the cost of the oldest
                // frames: with a limit of 100, 90 held and 30 new make 120, so 20 go.
                while (static_cast<qsizetype>(m_collected.size()) > m_queueLimit) {
                    m_collected.pop_front();
                    ++m_droppedCollected;
                }
                m_missed += missed;
                // At most one delivery is under way. deliver() clears the flag under the same lock
                // that takes the frames, so whatever is added later posts a new call and is not
                // stranded.
                post = !m_deliveryPosted;
                m_deliveryPosted = true;
            }
            if (post) QMetaObject::invokeMethod(this, [this] { deliver(); }, Qt::QueuedConnection);
        }
        // A full batch suggests that more is waiting, so the tap is read again without sleeping.
        if (taken == static_cast<std::uint32_t>(kReadBatch)) continue;
        // The wait is limited to one slice so that a stop request and the engine check are not put
        // off on a silent bus.
        BOBN_WaitBell(m_port, BOBN_BELL_TAP, seen, kWaitSliceUs);
    }
}

// Runs on the device's own thread and moves what the reader collected into Qt's receive queue,
// then reports losses.
void LoomcanCanBusDevice::deliver() {
    std::deque<QCanBusFrame> frames;
    std::uint64_t dropped = 0, missed = 0;
    qsizetype limit = 0;
    {
        std::lock_guard guard(m_lock);
        // Takes everything in one short step. The lock must be free again before frames are queued
        // or errors set: those emit signals, and a slot that changes a parameter would need the
        // same lock.
        frames.swap(m_collected);
        dropped = std::exchange(m_droppedCollected, 0);
        missed = std::exchange(m_missed, 0);
        m_deliveryPosted = false;
        limit = m_queueLimit;
    }
    if (state() != ConnectedState) return;
    // Qt's queue keeps at most `limit` frames: the oldest the application has not read go.
    const qsizetype over = framesAvailable() + static_cast<qsizetype>(frames.size()) - limit;
    // With 90 frames unread, 30 new and a limit of 100, 20 must go. They come from Qt's queue
    // first, where the older ones are, and from the front of the new ones once that is empty. A
    // negative excess skips the loop.
    for (qsizetype i = 0; i < over; ++i) {
        if (framesAvailable() > 0) {
            static_cast<void>(readFrame());
        } else {
            frames.pop_front();
        }
        ++dropped;
    }
    if (!frames.empty()) enqueueReceivedFrames(QList<QCanBusFrame>(frames.begin(), frames.end()));
    // Set after the frames are queued and once per delivery, with the total, so a flood of losses
    // does not become a flood of errors.
    if (dropped != 0)
        setError(tr("%1 received frames dropped: the application did not read them (the device keeps %2)")
                     .arg(dropped)
                     .arg(limit),
                 ReadError);
    if (missed != 0)
        setError(tr("%1 frames missed: port %2's tap overwrote them before this device read them").arg(missed).arg(m_port),
                 ReadError);
}

// For the reader and writer threads: engineStopped() closes the device and so joins them, which
// they cannot do themselves. The text is captured by value because the caller's string is gone
// when the call runs.
void LoomcanCanBusDevice::postEngineStopped(const QString& why) {
    QMetaObject::invokeMethod(this, [this, why] { engineStopped(why); }, Qt::QueuedConnection);
}

void LoomcanCanBusDevice::engineStopped(const QString& why) {
    // Both threads may report the same stop; the first call closes the device and the second ends
    // here.
    if (state() == UnconnectedState) return;
    setError(why, ConnectionError);
    setState(ClosingState);
    close();
}

// Used with timeout 0 by writeFrame(), which must not hold up the application, and with a wait
// slice by the writer. The tag is what lets readLoop() know the frame again as this device's own.
std::uint32_t LoomcanCanBusDevice::store(const QCanBusFrame& frame, std::int32_t timeoutMs) {
    const FrameContent c = contentOf(frame);
    return LoomCAN_SendWaitAs(m_port, m_tag, c.identifier, c.extended ? 1 : 0, c.remote ? 1 : 0, c.length, c.data,
                              timeoutMs);
}

// True means the frame was accepted: it is either in the transmit ring already or queued for the
// writer thread. A later failure there is reported through writerProgress().
bool LoomcanCanBusDevice::writeFrame(const QCanBusFrame& frame) {
    if (state() != ConnectedState) {
        setError(tr("cannot write: the device is not connected"), WriteError);
        return false;
    }
    if (frame.hasFlexibleDataRateFormat()) {
        setError(tr("LoomCAN ports carry classic CAN frames only: CAN FD frames are refused"), WriteError);
        return false;
    }
    if (!frame.isValid() ||
        (frame.frameType() != QCanBusFrame::DataFrame && frame.frameType() != QCanBusFrame::RemoteRequestFrame) ||
        frame.payload().size() > 8) {
        setError(tr("cannot write: only valid classic data and remote frames of 0-8 bytes can be sent"), WriteError);
        return false;
    }
    // Straight into the transmit ring while nothing waits before it.
    if (!hasOutgoingFrames()) {
        // Frames must keep their order, so this shortcut is taken while Qt's outgoing queue is
        // empty. That queue is the stricter test: the writer takes a frame off m_pending first,
        // and writerProgress() removes it from Qt's queue later.
        const std::uint32_t r = store(frame, 0);
        if (r == BOBN_OK) {
            reportWritten(1);
            return true;
        }
        if (r == LOOMCAN_ENGINE_NOT_RUNNING) {
            // Called directly, not posted, because this already runs on the device's own thread.
            engineStopped(engineProblem());
            return false;
        }
        // A timeout alone means a full ring and leads on to the queue below; other results are
        // final for this frame.
        if (r != BOBN_WAIT_TIMED_OUT) {
            setError(tr("sending on port %1 failed: %2").arg(m_port).arg(fromStd(tools::hubResultText(r))), WriteError);
            return false;
        }
    }
    // The ring is full: the writer thread stores the frame once there is room. Qt's outgoing
    // queue holds the same frames, so framesToWrite() counts what waits.
    if (framesToWrite() >= kMaxWaitingToSend) {
        setError(tr("cannot write: %1 frames already wait for room in port %2's transmit ring")
                     .arg(kMaxWaitingToSend)
                     .arg(m_port),
                 WriteError);
        return false;
    }
    enqueueOutgoingFrame(frame);
    {
        std::lock_guard guard(m_lock);
        m_pending.push_back(frame);
    }
    m_pendingAdded.notify_all();
    return true;
}

// Stores the waiting frames one at a time, in order. A frame stays at the front of m_pending until
// its attempt has ended, so a timed-out one is simply tried again.
void LoomcanCanBusDevice::writeLoop() {
    while (!m_stop) {
        QCanBusFrame frame;
        {
            std::unique_lock lock(m_lock);
            m_pendingAdded.wait_for(lock, std::chrono::microseconds(kWaitSliceUs),
                                    [this] { return m_stop || !m_pending.empty(); });
            if (m_stop) return;
            if (m_pending.empty()) continue;
            // Copied so that the lock is not held during the wait for room, when the application
            // may add more frames.
            frame = m_pending.front();
        }
        // Sleeps on the transmit ring's doorbell until there is room (in slices, so a stop is
        // noticed); looks at the engine before storing.
        const std::uint32_t r = store(frame, kWaitSliceUs / 1000);
        // Goes round again for the same frame, after a fresh look at m_stop.
        if (r == BOBN_WAIT_TIMED_OUT) continue;
        if (r == LOOMCAN_ENGINE_NOT_RUNNING) {
            postEngineStopped(engineProblem());
            return;
        }
        bool post = false;
        {
            std::lock_guard guard(m_lock);
            // Still the frame copied above: writeFrame() adds at the back, and close() clears the
            // queue after this thread has been joined.
            m_pending.pop_front();
            // Must be worked out before the two members change. If either already holds something,
            // a call to writerProgress() is on its way and will pick up this result as well.
            post = m_storedByWriter == 0 && m_writerFailure.isEmpty();
            if (r != BOBN_OK)
                m_writerFailure = tr("sending on port %1 failed: %2").arg(m_port).arg(fromStd(tools::hubResultText(r)));
            ++m_storedByWriter;  // a refused frame leaves Qt's queue all the same
        }
        if (post) QMetaObject::invokeMethod(this, [this] { writerProgress(); }, Qt::QueuedConnection);
    }
}

// Runs on the device's own thread and brings Qt's outgoing queue into line with what the writer
// has finished with.
void LoomcanCanBusDevice::writerProgress() {
    qint64 done = 0;
    QString failure;
    {
        std::lock_guard guard(m_lock);
        // Count and failure are reset together under the lock, which is how writeLoop() knows that
        // it has to post again.
        done = std::exchange(m_storedByWriter, 0);
        failure = std::exchange(m_writerFailure, QString());
    }
    if (state() != ConnectedState) return;
    // Takes as many frames off Qt's queue as the writer took off m_pending, and stops early if the
    // queue is empty.
    for (qint64 i = 0; i < done && hasOutgoingFrames(); ++i) dequeueOutgoingFrame();
    if (!failure.isEmpty()) setError(failure, WriteError);
    reportWritten(done);
}

// Gathers counts into one signal: three frames written in a row post a single call, which emits
// framesWritten(3). The signal is queued because, emitted inside writeFrame(), it would let a slot
// that writes the next frame call back into it again and again. m_written needs no lock, as the
// device's own thread alone uses it.
void LoomcanCanBusDevice::reportWritten(qint64 count) {
    if (count == 0) return;
    const bool post = m_written == 0;
    m_written += count;
    if (post)
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Set back to zero before the signal, so a slot that writes more starts a new
                // count. A call left over from before open() reset the count finds 0 and stays
                // silent.
                if (const qint64 n = std::exchange(m_written, 0); n != 0) emit framesWritten(n);
            },
            Qt::QueuedConnection);
}

// Puts into words the two errors that readLoop() creates; with both set the texts are joined by a
// semicolon, and other error kinds give an empty string.
QString LoomcanCanBusDevice::interpretErrorFrame(const QCanBusFrame& errorFrame) {
    if (errorFrame.frameType() != QCanBusFrame::ErrorFrame) return {};
    QStringList parts;
    if (errorFrame.error() & QCanBusFrame::BusError) parts << tr("the port's hardware reported a bus error");
    if (errorFrame.error() & QCanBusFrame::ControllerError)
        parts << tr("the port's hardware lost received frames (overrun)");
    return parts.join(QLatin1String("; "));
}

void LoomcanCanBusDevice::resetController() {
    const std::uint32_t r = LoomCAN_ResetCAN(m_port);
    if (r != BOBN_OK) {
        setError(tr("resetting port %1 failed: %2").arg(m_port).arg(fromStd(tools::hubResultText(r))), OperationError);
        return;
    }
    BOBN_PortCounters counters{};
    // A new baseline, so busStatus() no longer warns of errors from before the reset. If the
    // counters cannot be read, the old one stays.
    if (LoomCAN_PortCounters(m_port, &counters) == BOBN_OK) m_busErrorsAtStart = counters.busErrors;
}

// The worst answer comes first: Unknown when the engine or port cannot be asked, Error for a
// nonzero hardware status, then Warning if bus errors were added since the baseline. With a
// baseline of 5, a count of 7 gives Warning and 5 gives Good.
QCanBusDevice::CanBusStatus LoomcanCanBusDevice::busStatus() {
    if (!engineProblem().isEmpty()) return CanBusStatus::Unknown;
    std::int32_t hardware = 0;
    if (BOBN_ReadHWStatus(m_port, &hardware) != BOBN_OK) return CanBusStatus::Unknown;
    if (hardware != 0) return CanBusStatus::Error;
    BOBN_PortCounters counters{};
    if (LoomCAN_PortCounters(m_port, &counters) != BOBN_OK) return CanBusStatus::Unknown;
    return counters.busErrors > m_busErrorsAtStart ? CanBusStatus::Warning : CanBusStatus::Good;
}

QCanBusDeviceInfo LoomcanCanBusDevice::deviceInfo() const {
    QString ignored;
    // Looks the port up in the current mapping to get its description and channel. When the engine
    // is not ready or the port is not mapped, the bare name is returned instead.
    for (const auto& info : mappedPorts(&ignored))
        if (info.name() == QStringLiteral("loomcan%1").arg(m_port)) return info;
    return createDeviceInfo(QLatin1String(kPluginName), QStringLiteral("loomcan%1").arg(m_port), false, false);
}

// An empty list with a message means that the engine is not ready; an empty list without one, that
// no port is mapped. The message pointer may be null.
QList<QCanBusDeviceInfo> mappedPorts(QString* errorMessage) {
    QList<QCanBusDeviceInfo> list;
    auto engine = tools::requireEngineReady();
    if (!engine) {
        if (errorMessage != nullptr) *errorMessage = fromStd(engine.error().what);
        return list;
    }
    for (std::size_t p = 0; p < engine->ports.size(); ++p) {
        const auto& m = engine->ports[p];
        const QString description = QStringLiteral("%1 %2, CAN port %3")
                                        .arg(fromStd(tools::deviceName(m.typeCode)))
                                        .arg(fromStd(tools::deviceIdText(m.typeCode, m.id)))
                                        .arg(m.localPort);
        // The name carries the hub's port number, the channel the port's number on its own device:
        // these can differ when several devices are mapped.
        list.append(LoomcanCanBusDevice::info(QStringLiteral("loomcan%1").arg(p), description, m.localPort));
    }
    return list;
}

// createDeviceInfo is a protected member of QCanBusDevice, so the free function mappedPorts()
// reaches it through this one. The last two arguments say that the port is neither virtual nor
// capable of CAN FD.
QCanBusDeviceInfo LoomcanCanBusDevice::info(const QString& name, const QString& description, int channel) {
    return createDeviceInfo(QLatin1String(kPluginName), name, QString(), description, QString(), channel, false, false);
}

}  // namespace loomcan::qt
