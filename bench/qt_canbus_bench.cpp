// Frames per second from one LoomCAN port to another on one simulated bus at 1 Mbit/s,
// end to end: through the Qt Serial Bus plugin (two QCanBusDevice objects, loaded by
// QCanBus as every Qt program loads it), and, as the baseline in the same run, through the
// client API (LoomCAN_SendWait on one port, the other port's tap). Both receive from the
// tap, as the plugin does. Ports 0 and 1 are the two ports of a Corvina-B2 board on a paced
// bus; spindle and loomcan-sim run as child processes on this process's hub.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtSerialBus/QCanBus>
#include <QtSerialBus/QCanBusDevice>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "loomcan/loomcan.h"
#include "plant_harness.h"

namespace {

using namespace std::chrono_literals;
using namespace loomcan::bench;
using Clock = std::chrono::steady_clock;

constexpr const char* kPlant = R"(# qt_canbus_bench: a two-port board, both ports on one paced bus
bus b
board cv2 vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 ports=2 bus=b
)";
constexpr std::uint32_t kBitRate = 1'000'000;
constexpr std::uint8_t kCode1M = 8;
constexpr std::uint32_t kFrames = 30'000;  // about 4 s of the bus
// Frames the Qt sender keeps handed to the device ahead of what it wrote.
constexpr qint64 kQtAhead = 2000;

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Arrivals at the receiver: rate from the first to the last, and what never came.
struct Arrivals {
    std::uint32_t received = 0, lost = 0, next = 0;
    std::uint64_t firstNs = 0, lastNs = 0;
    void see(std::uint32_t sequence) {
        const std::uint64_t t = nowNs();
        if (received == 0) firstNs = t;
        lastNs = t;
        if (sequence > next) lost += sequence - next;
        if (sequence >= next) next = sequence + 1;
        ++received;
    }
    double rate() const { return received > 1 && lastNs > firstNs ? (received - 1) / ((lastNs - firstNs) / 1e9) : 0; }
};

Arrivals clientApiRun() {
    LoomCAN_TapCursor tap;
    LoomCAN_TapOpen(1, &tap);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (std::uint32_t s = 0; s < kFrames && !done; ++s) {
            const auto f = sequenceFrame(s);
            while (LoomCAN_SendWait(0, f.id, 0, 0, f.length, f.data, 200) == BOBN_WAIT_TIMED_OUT && !done) {
            }
        }
    });
    Arrivals a;
    LoomCAN_TapFrame f;
    while (a.next < kFrames && LoomCAN_TapRead(&tap, 2000, &f) == BOBN_OK)
        if (f.direction == BOBN_TAP_RECEIVED && f.identifier == kStreamId) a.see(sequenceOf(f.data));
    done = true;
    sender.join();
    a.lost += kFrames - a.next;
    return a;
}

Arrivals pluginRun() {
    QString error;
    std::unique_ptr<QCanBusDevice> tx(QCanBus::instance()->createDevice("loomcan", "loomcan0", &error));
    std::unique_ptr<QCanBusDevice> rx(QCanBus::instance()->createDevice("loomcan", "loomcan1", &error));
    Arrivals a;
    if (!tx || !rx) {
        std::fprintf(stderr, "qt_canbus_bench: no loomcan device: %s\n", qPrintable(error));
        return a;
    }
    for (auto* d : {tx.get(), rx.get()}) {
        d->setConfigurationParameter(QCanBusDevice::BitRateKey, kBitRate);
        if (!d->connectDevice()) {
            std::fprintf(stderr, "qt_canbus_bench: %s\n", qPrintable(d->errorString()));
            return a;
        }
    }
    std::uint32_t sequence = 0;
    const auto topUp = [&] {
        while (sequence < kFrames && tx->framesToWrite() < kQtAhead) {
            const auto f = sequenceFrame(sequence);
            QCanBusFrame frame(kStreamId, QByteArray(reinterpret_cast<const char*>(f.data), f.length));
            if (!tx->writeFrame(frame)) {
                std::fprintf(stderr, "qt_canbus_bench: writeFrame: %s\n", qPrintable(tx->errorString()));
                sequence = kFrames;
                return;
            }
            ++sequence;
        }
    };
    QTimer quiet;
    quiet.setSingleShot(true);
    quiet.setInterval(2000);
    QObject::connect(&quiet, &QTimer::timeout, qApp, &QCoreApplication::quit);
    QObject::connect(tx.get(), &QCanBusDevice::framesWritten, qApp, topUp);
    QObject::connect(rx.get(), &QCanBusDevice::framesReceived, qApp, [&] {
        for (const auto& frame : rx->readAllFrames())
            if (frame.frameId() == kStreamId && frame.payload().size() == 8)
                a.see(sequenceOf(reinterpret_cast<const std::uint8_t*>(frame.payload().constData())));
        quiet.start();
        if (a.next >= kFrames) QCoreApplication::quit();
    });
    quiet.start();
    QTimer::singleShot(0, qApp, topUp);
    QCoreApplication::exec();
    a.lost += kFrames - a.next;
    return a;
}

void report(const char* name, const Arrivals& a, const CpuMeter& cpu, double limit, double baseline) {
    std::printf("  %-28s %7.0f frames/s  %.3f of the bus limit", name, a.rate(), a.rate() / limit);
    if (baseline > 0) std::printf(", %.3f of the client API", a.rate() / baseline);
    std::printf("; %u received, %u lost\n      processor: %s\n", a.received, a.lost, cpu.describe().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    std::string binDir(self, static_cast<std::size_t>(n));
    binDir.erase(binDir.rfind('/'));
    // The plugin from this build unless the caller points Qt elsewhere.
    if (qEnvironmentVariableIsEmpty("QT_PLUGIN_PATH")) qputenv("QT_PLUGIN_PATH", QByteArray(LOOMCAN_BENCH_QT_PLUGIN_PATH));
    QCoreApplication app(argc, argv);

    std::string scratch;
    if (const char* s = std::getenv("LOOMCAN_TEST_SCRATCH"); s != nullptr && *s != '\0') {
        scratch = s;
    } else {
        char pattern[] = "/tmp/qt-canbus-bench.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return 1;
        scratch = pattern;
    }
    // The board library without the trace library beside it: the engine traces nothing.
    const std::string driverDir = scratch + "/drivers";
    ::mkdir(driverDir.c_str(), 0700);
    const std::string library = driverDir + "/libCORVINA.so";
    ::unlink(library.c_str());
    if (::symlink((binDir + "/../lib/loomcan/drivers/libCORVINA.so").c_str(), library.c_str()) != 0) return 1;

    PlantProcess plant;
    EngineProcess engine;
    if (!plant.start(binDir, scratch, kPlant, driverDir)) {
        std::fprintf(stderr, "qt_canbus_bench: the plant did not start\n");
        return 1;
    }
    if (!engine.start(binDir, plant.env(), scratch + "/data", scratch + "/engine.log") || engine.waitReady(60s) < 0) {
        std::fprintf(stderr, "qt_canbus_bench: the engine did not publish its mapping (%s/engine.log)\n", scratch.c_str());
        return 1;
    }
    // Both ports at 1 Mbit/s; a probe from port 0 must reach port 1.
    LoomCAN_OpenCAN(0, kCode1M);
    LoomCAN_OpenCAN(1, kCode1M);
    LoomCAN_TapCursor tap;
    LoomCAN_TapOpen(1, &tap);
    bool through = false;
    for (int attempt = 0; attempt < 40 && !through; ++attempt) {
        const std::uint8_t none[1] = {0};
        LoomCAN_Send(0, 0x7E0, 0, 0, 0, none);
        LoomCAN_TapFrame f;
        while (LoomCAN_TapRead(&tap, 500, &f) == BOBN_OK) through = through || f.identifier == 0x7E0;
    }
    if (!through) {
        std::fprintf(stderr, "qt_canbus_bench: no frame passed from port 0 to port 1\n");
        return 1;
    }

    const double limit = busLimit(kBitRate);
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("qt_canbus_bench: %u frames of 8 bytes, port 0 -> port 1 of one bus at 1 Mbit/s; bus limit %.0f "
                "frames/s (%.1f bits a frame); %u cores, load average %.2f\n",
                kFrames, limit, meanFrameBits(), coreCount(), load[0]);
    const auto meter = [&] {
        CpuMeter cpu;
        cpu.add("spindle", engine.pid());
        cpu.add("loomcan-sim", plant.pid());
        cpu.add("qt_canbus_bench", 0);
        return cpu;
    };
    CpuMeter apiCpu = meter();
    apiCpu.begin();
    const Arrivals api = clientApiRun();
    apiCpu.end();
    report("client API (baseline)", api, apiCpu, limit, 0);
    CpuMeter qtCpu = meter();
    qtCpu.begin();
    const Arrivals qt = pluginRun();
    qtCpu.end();
    report("Qt plugin (QCanBusDevice)", qt, qtCpu, limit, api.rate());
    std::printf("  goal: the plugin carries at least 0.9 of the bus limit end to end: %s\n",
                qt.rate() >= 0.9 * limit ? "met" : "NOT met");
    engine.stop();
    plant.stop();
    return 0;
}
