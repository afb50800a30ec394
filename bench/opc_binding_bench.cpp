// OPC server binding figures against baselines measured in the same run:
//  1. a binding pass over a port with 1000 queued messages and one "CAN In" tag: messages
//     drained per second against a plain loop of LoomCAN_Receive calls draining the same
//     queue (goal: ratio >= 0.8);
//  2. the document's monitor on one device of 10 tags with no traffic: processor use of
//     the process, in percent of one core (goal: <= 5%).
// Each drain figure is the median of several rounds. Runs on a hub of its own (bench/run.sh).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/loomcan.h"
#include "loomcan/opc/binding/loomcan_binding.h"
#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/tagdb/ranges.h"

using namespace loomcan::opc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kPort = 0;
constexpr int kMessages = 1000;
constexpr int kRounds = 31;

bool fill() {
    std::uint8_t record[32] = {};
    for (int i = 0; i < kMessages; ++i) {
        record[9] = static_cast<std::uint8_t>(i);
        record[10] = static_cast<std::uint8_t>(i >> 8);
        record[14] = 8;
        for (int b = 0; b < 8; ++b) record[15 + b] = static_cast<std::uint8_t>(i + b);
        if (BOBN_WriteCAN_In(kPort, 32, record) != BOBN_OK) return false;
    }
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
    // 1. Drain.
    tagdb::OLoomCANDevice device;
    device.portNo = kPort;
    device.params.nID = tagdb::kLoomCANDeviceId;
    device.params.deviceKind = tagdb::kLoomCANDeviceKind;
    tagdb::OLoomCANTag tag;
    tag.m_CANCH = tagdb::kRangeCanIn;
    const binding::TagList list{&tag};

    // The pass and the plain loop take turns at going first, so neither always finds the
    // ring just written.
    const auto timePass = [&] {
        const auto t0 = Clock::now();
        binding::UpdateLoomCANTags(device, list, 0);
        return seconds(Clock::now() - t0);
    };
    const auto timeLoop = [] {
        const auto t0 = Clock::now();
        std::uint16_t count = 0;
        LoomCAN_RxMsgCount(kPort, &count);
        for (std::uint16_t i = 0; i < count; ++i) {
            std::uint32_t id = 0;
            std::uint8_t mode = 0, rtr = 0, length = 0, data[8];
            std::uint64_t stamp = 0;
            LoomCAN_Receive(kPort, &id, &mode, &rtr, &length, data, &stamp);
        }
        return seconds(Clock::now() - t0);
    };
    std::vector<double> passTimes, loopTimes;
    LoomCAN_ClearRxBuffer(kPort);
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            if (!fill()) {
                std::fprintf(stderr, "opc_binding_bench: cannot fill the ring\n");
                return 1;
            }
            if ((turn == 0) == (round % 2 == 0))
                passTimes.push_back(timePass());
            else
                loopTimes.push_back(timeLoop());
        }
    }
    std::uint16_t left = 0;
    LoomCAN_RxMsgCount(kPort, &left);
    // The fixed part of a pass: the pass lock, the tag lock, the count, the time stamp.
    std::vector<double> emptyTimes;
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = Clock::now();
        binding::UpdateLoomCANTags(device, list, 0);
        emptyTimes.push_back(seconds(Clock::now() - t0));
    }
    const double pass = median(passTimes), loop = median(loopTimes);
    const double passRate = kMessages / pass, loopRate = kMessages / loop;
    std::printf("drain: pass %8.1f us  %10.0f msg/s   plain LoomCAN_Receive loop %8.1f us  %10.0f msg/s   "
                "ratio %.2f (goal >= 0.8)\n       pass over an empty queue %.1f us; last value %s",
                pass * 1e6, passRate, loop * 1e6, loopRate, passRate / loopRate, median(emptyTimes) * 1e6,
                tag.value.bstr().toUtf8().c_str());
    if (left != 0) std::printf("warning: %u messages left\n", left);

    // 2. Monitor.
    document::CDoc doc;
    doc.NewDocument();
    auto monitored = std::make_unique<tagdb::OLoomCANDevice>();
    monitored->name = "LoomCAN_Port_01";
    monitored->portNo = 1;
    monitored->params.nID = tagdb::kLoomCANDeviceId;
    monitored->params.deviceKind = tagdb::kLoomCANDeviceKind;
    monitored->parent = &doc.root;
    for (int i = 0; i < 10; ++i) {
        auto t = std::make_unique<tagdb::OLoomCANTag>();
        t->name = "CAN_Tag" + std::to_string(i + 1);
        t->m_CANCH = i < 5 ? tagdb::kRangeCanIn : tagdb::kRangeCanOut;
        t->strRange = t->strRange2 = std::string(tagdb::RangeName(t->m_CANCH));
        t->LoomCANPortNo = 1;
        t->pGroup = monitored.get();
        monitored->tags.push_back(std::move(t));
    }
    tagdb::OTagGroup* selected = monitored.get();
    doc.root.groups.push_back(std::move(monitored));
    doc.SelectDevice(selected);
    doc.OnMonitor();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle
    const double cpu0 = processCpuSeconds();
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu = processCpuSeconds() - cpu0;
    const double wall = seconds(Clock::now() - wall0);
    const auto& first = *static_cast<tagdb::OLoomCANDevice*>(selected)->tags.front();
    doc.OnMonitor();
    std::printf("monitor: 1 device x 10 tags, no traffic: %.2f%% of one core over %.1f s (goal <= 5%%), "
                "tag quality 0x%X\n",
                100.0 * cpu / wall, wall, first.quality);
    return 0;
}
