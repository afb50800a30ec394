// The engine against baselines measured in the same run:
//  1. frame text per frame: BuildFrameText and ParseFrameText against the plain way of
//     writing the same text with snprintf and reading it back with strtoul;
//  2. processor use of the engine with 50 framework workers idle in their polling loops,
//     waiting for a port setting (state 10) and opened with nothing to do (state 20),
//     headless and with the window (Qt's offscreen platform), as percent of one core from
//     getrusage over a few seconds; against 50 threads doing nothing but the same 1 ms
//     sleep, which is what an idle worker's cycle is built around.
// Run through bench/run.sh, which gives the run a hub of its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/engine/engine_core.h"
#include "loomcan/engine/globals.h"
#include "loomcan/engine/gui/main_window.h"
#include "loomcan/engine/worker.h"

namespace {

using namespace loomcan::engine;
using Clock = std::chrono::steady_clock;

struct Frame {
    std::uint32_t id;
    std::uint8_t mode, rtr, length;
    std::uint8_t data[8];
};
const Frame kFrames[] = {
    {0x123, 0, 0, 2, {0xAB, 0x01}},
    {0x1ABCDEF0, 1, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
    {0x7FF, 0, 1, 4, {}},
    {0x00000100, 1, 1, 0, {}},
};
constexpr std::size_t kFrameCount = sizeof kFrames / sizeof kFrames[0];

// The plain way: one snprintf for the head, one per data byte.
std::uint16_t plainBuild(char* buffer, const Frame& f) {
    const char letter = f.mode ? (f.rtr ? 'E' : 'e') : (f.rtr ? 'T' : 't');
    const std::uint8_t length = f.length > 8 ? 8 : f.length;
    int n = f.mode ? std::snprintf(buffer, kFrameTextBufferBytes, "%c%08X%u", letter, f.id, length)
                   : std::snprintf(buffer, kFrameTextBufferBytes, "%c%03X%u", letter, f.id, length);
    if (!f.rtr)
        for (int i = 0; i < length; ++i)
            n += std::snprintf(buffer + n, kFrameTextBufferBytes - static_cast<std::size_t>(n), "%02X", f.data[i]);
    buffer[n++] = '\r';
    buffer[n] = '\0';
    return static_cast<std::uint16_t>(n + 1);
}

// The plain way back: strtoul on copies of each field.
void plainParse(const char* text, std::size_t size, Frame& f) {
    if (size < 1) return;
    const char c = text[0];
    f.mode = (c == 'e' || c == 'E') ? 1 : 0;
    f.rtr = (c == 'T' || c == 'E') ? 1 : 0;
    const std::size_t idDigits = f.mode ? 8 : 3;
    if (size < 2 + idDigits) return;
    char field[9];
    std::memcpy(field, text + 1, idDigits);
    field[idDigits] = '\0';
    f.id = static_cast<std::uint32_t>(std::strtoul(field, nullptr, 16));
    const char lengthText[2] = {text[1 + idDigits], '\0'};
    const unsigned long length = std::strtoul(lengthText, nullptr, 16);
    f.length = static_cast<std::uint8_t>(length > 8 ? 8 : length);
    if (f.rtr) return;
    for (std::size_t i = 0; i < f.length && 2 + idDigits + 2 * i + 1 < size; ++i) {
        const char pair[3] = {text[2 + idDigits + 2 * i], text[3 + idDigits + 2 * i], '\0'};
        f.data[i] = static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16));
    }
}

void BM_BuildFrameText(benchmark::State& state) {
    char buffer[kFrameTextBufferBytes];
    std::size_t i = 0;
    for (auto _ : state) {
        const Frame& f = kFrames[i++ % kFrameCount];
        std::uint16_t count = 0;
        BuildFrameText(buffer, count, f.id, f.mode, f.rtr, f.length, f.data);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_BuildFrameText);

void BM_BuildFrameTextSnprintfBaseline(benchmark::State& state) {
    char buffer[kFrameTextBufferBytes];
    std::size_t i = 0;
    for (auto _ : state) {
        std::uint16_t count = plainBuild(buffer, kFrames[i++ % kFrameCount]);
        benchmark::DoNotOptimize(buffer);
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_BuildFrameTextSnprintfBaseline);

std::vector<std::string> frameTexts() {
    std::vector<std::string> texts;
    for (const Frame& f : kFrames) {
        char buffer[kFrameTextBufferBytes];
        std::uint16_t count = 0;
        BuildFrameText(buffer, count, f.id, f.mode, f.rtr, f.length, f.data);
        texts.emplace_back(buffer);
    }
    return texts;
}

void BM_ParseFrameText(benchmark::State& state) {
    const auto texts = frameTexts();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& t = texts[i++ % kFrameCount];
        std::uint32_t id = 0;
        std::uint8_t mode = 0, rtr = 0, length = 0, data[8] = {};
        ParseFrameText(t.data(), t.size(), id, mode, rtr, length, data);
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_ParseFrameText);

void BM_ParseFrameTextStrtoulBaseline(benchmark::State& state) {
    const auto texts = frameTexts();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& t = texts[i++ % kFrameCount];
        Frame f{};
        plainParse(t.data(), t.size(), f);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_ParseFrameTextStrtoulBaseline);

class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Processor time: steadier than wall time on a machine shared with other work.
        for (const auto& r : runs) nsPerIteration[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nsPerIteration;
};

// ---- Idle engine --------------------------------------------------------------------

constexpr int kWorkers = 50;
constexpr double kMeasureSeconds = 3.0;
const WorkerFamily kBenchFamily{"Bench", 4000, 4100, 10};

// The smallest worker: waits for its port setting (state 10), then opens and polls its
// CAN Out ring (state 20); idle steps sleep 1 ms, as every family's do.
class IdleWorker final : public TWorkerBase {
public:
    explicit IdleWorker(EngineContext& context) : TWorkerBase(context, kBenchFamily) {}
    std::atomic<std::uint64_t> cycles{0};

protected:
    void step() override {
        cycles.fetch_add(1, std::memory_order_relaxed);
        if (state() == 10) {
            if (!readPortSetting()) {
                writeStatus(kStatusNoSetting);
                sleepMs(1);
                return;
            }
            ShowPortActive();
            writeStatus(kStatusWorking);
            setState(20);
            return;
        }
        if (sendFromCanOut([](const CanMessageStruct&) { return std::string(); },
                           [](const CanMessageStruct&) { return true; }) == 0)
            sleepMs(1);
    }
    void hardwareClose() override {}
};

double processSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Load {
    double percentOfCore = 0;
    double cyclesPerWorkerPerSecond = 0;
};

// Serves the event loop for `ms` (a local loop: quitting the application would close
// its windows).
void runEventLoop(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop for the measuring time and reports the process's processor use.
Load measure(const std::function<std::uint64_t()>& totalCycles) {
    runEventLoop(500);  // start-up settles first
    const std::uint64_t cyclesBefore = totalCycles();
    const double cpuBefore = processSeconds();
    const auto wallBefore = Clock::now();
    runEventLoop(static_cast<int>(kMeasureSeconds * 1000));
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    Load load;
    load.percentOfCore = 100.0 * (processSeconds() - cpuBefore) / wall;
    load.cyclesPerWorkerPerSecond = static_cast<double>(totalCycles() - cyclesBefore) / wall / kWorkers;
    return load;
}

Load sleepersBaseline() {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> cycles{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i)
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                cycles.fetch_add(1, std::memory_order_relaxed);
            }
        });
    const Load load = measure([&] { return cycles.load(); });
    stop = true;
    for (auto& t : threads) t.join();
    return load;
}

// 50 workers in an engine, headless or with one page each in the window.
Load idleEngine(bool withWindow, bool opened) {
    for (std::uint32_t port = 0; port < kWorkers; ++port) {
        if (opened)
            BOBN_WriteLoomCANSetting(port, 6, 0, 0xFFFFFFFF);
        else
            BOBN_ClearLoomCANSetting(port);
        BOBN_ClearCAN_Out(port);
    }
    EngineCore core;
    core.context().mainThread.setWake([&core] {
        QMetaObject::invokeMethod(qApp, [&core] { core.context().mainThread.drain(); }, Qt::QueuedConnection);
    });
    core.create();  // the workers below are the whole mapping: no search, no file
    std::unique_ptr<gui::TForm_Main_Spindle> window;
    if (withWindow) {
        window = std::make_unique<gui::TForm_Main_Spindle>(core);
        window->show();
    }
    std::vector<IdleWorker*> workers;
    for (int i = 0; i < kWorkers; ++i) {
        auto worker = std::make_unique<IdleWorker>(core.context());
        const std::string caption = std::to_string(i) + ". Bench";
        worker->BuildPortPanel(static_cast<std::uint8_t>(i), caption,
                               window ? window->addPortPage(*worker, QString::fromStdString(caption)) : nullptr);
        workers.push_back(worker.get());
        core.gannetWorkers()[static_cast<std::size_t>(i)] = std::move(worker);
    }
    for (auto* w : workers) w->start();
    const Load load = measure([&] {
        std::uint64_t sum = 0;
        for (auto* w : workers) sum += w->cycles.load(std::memory_order_relaxed);
        return sum;
    });
    if (window)
        window->close();
    else
        core.close();
    core.context().mainThread.setWake(nullptr);
    return load;
}

void printLoad(const char* what, const Load& load, const Load& baseline) {
    std::printf("  %-44s %6.1f %% of one core, %6.0f cycles/s per worker, ratio to sleepers %.2f\n", what,
                load.percentOfCore, load.cyclesPerWorkerPerSecond,
                baseline.percentOfCore > 0 ? load.percentOfCore / baseline.percentOfCore : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    const auto ratio = [&](const char* ours, const char* base) {
        const double a = recorder.nsPerIteration[ours], b = recorder.nsPerIteration[base];
        std::printf("  %-18s %6.1f ns/frame (processor time), baseline %6.1f ns/frame, ratio %.2f\n", ours + 3, a, b,
                    b > 0 ? a / b : 0.0);
    };
    std::printf("\nframe text, %zu frames in turn (standard, extended, both remote):\n", kFrameCount);
    ratio("BM_BuildFrameText", "BM_BuildFrameTextSnprintfBaseline");
    ratio("BM_ParseFrameText", "BM_ParseFrameTextStrtoulBaseline");

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);  // each window run ends with a close
    std::printf("\nidle engine, %d workers, %.0f s each (goal headless: <= 10 %% of one core):\n", kWorkers,
                kMeasureSeconds);
    const Load sleepers = sleepersBaseline();
    printLoad("baseline: 50 threads sleeping 1 ms in a loop", sleepers, sleepers);
    printLoad("headless, waiting for a port setting", idleEngine(false, false), sleepers);
    printLoad("headless, opened and idle", idleEngine(false, true), sleepers);
    printLoad("window, waiting for a port setting", idleEngine(true, false), sleepers);
    printLoad("window, opened and idle", idleEngine(true, true), sleepers);
    return 0;
}
