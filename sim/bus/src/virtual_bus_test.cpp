/*
 * Exercises the shared-memory bus from outside, through ports joined in this process and in child
 * processes, and reads shared slot state back with inspectBus, errors and pending. Each test joins
 * a bus name no other test uses, so wire occupancy, ports and pacing settings do not carry over.
 * Ports are locals: when they go out of scope the last one removes the bus. With pacing on, a send
 * returns only after the end of its frame, which is why a following pending() or receive(0us)
 * finds the frame without waiting. The timing checks compare stamps taken from CLOCK_MONOTONIC
 * with frameTime and frameBits.
 */
#include "loomcan/sim/virtual_bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bus_region.h"
#include "loomcan/sim/sim_clock.h"
#include "test_support.h"

namespace loomcan::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The identifier is stored unchecked, so a test can build out-of-range frames on purpose. The byte
// list must not exceed the eight data bytes of a frame.
CanFrame dataFrame(std::uint32_t id, std::initializer_list<std::uint8_t> bytes, bool extended = false) {
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.length = static_cast<std::uint8_t>(bytes.size());
    std::size_t i = 0;
    for (auto b : bytes) f.data[i++] = b;
    return f;
}

// ASSERT macros cannot be used in a function that returns a value, so a failed join is recorded
// with ADD_FAILURE and the test carries on with a null port.
std::unique_ptr<BusPort> joinOrDie(const std::string& bus, const std::string& label = "") {
    auto port = joinBus(bus, label);
    if (!port) ADD_FAILURE() << port.error().text();
    return port ? std::move(*port) : nullptr;
}

// busObjectName returns a name with a leading slash, and Linux keeps shm_open objects under
// /dev/shm, so joining the two gives the file path.
bool objectExists(const std::string& bus) {
    struct stat st {};
    return ::stat(("/dev/shm" + *busObjectName(bus)).c_str(), &st) == 0;
}

// Reads the same clock as ReceivedFrame::timestampUs, so the two can be compared directly.
std::uint64_t nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

TEST(VirtualBus, FrameReachesEveryOtherPortNeverTheSender) {
    auto a = joinOrDie("deliver"), b = joinOrDie("deliver"), c = joinOrDie("deliver");
    // A port joins with bit rate 0, at which it neither sends nor hears, so the rates must be set
    // before the first send.
    for (auto* p : {a.get(), b.get(), c.get()}) p->setBitRate(500'000);
    const CanFrame sent = dataFrame(0x123, {0xAB, 0x01});
    ASSERT_TRUE(a->send(sent));
    for (auto* p : {b.get(), c.get()}) {
        auto got = p->receive(100ms);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->frame, sent);
    }
    // Delivery skips the sender's own slot, so its queue stays empty and the receive below runs
    // into its limit.
    EXPECT_EQ(a->pending(), 0U);
    EXPECT_FALSE(a->receive(20ms));
}

TEST(VirtualBus, PortsHearOnlyAtTheSendersBitRate) {
    auto sender = joinOrDie("rates"), same = joinOrDie("rates"), other = joinOrDie("rates"),
         off = joinOrDie("rates");
    // The port named off gets no rate and keeps the initial 0; delivery passes over it before it
    // compares rates.
    sender->setBitRate(500'000);
    same->setBitRate(500'000);
    other->setBitRate(250'000);
    ASSERT_TRUE(sender->send(dataFrame(0x10, {1})));
    ASSERT_TRUE(sender->send(dataFrame(0x11, {2})));
    EXPECT_EQ(same->pending(), 2U);
    EXPECT_EQ(other->pending(), 0U);
    // The listener at the wrong rate counts one error per frame: two frames sent, two errors,
    // nothing queued.
    EXPECT_EQ(other->errors().busErrors, 2U);
    EXPECT_EQ(off->pending(), 0U);
    EXPECT_EQ(off->errors().busErrors, 0U);  // off the bus: sees nothing at all
    EXPECT_EQ(same->errors().busErrors, 0U);
}

TEST(VirtualBus, SendRefusedWithoutBitRateOrWhenBusOff) {
    auto a = joinOrDie("refuse", "a"), b = joinOrDie("refuse", "b");
    b->setBitRate(125'000);
    // No rate has been set on this port yet, so the send is refused before it takes any wire time.
    EXPECT_FALSE(a->send(dataFrame(1, {})));
    a->setBitRate(125'000);
    a->setBusOff(true);
    EXPECT_TRUE(a->errors().busOff);
    EXPECT_FALSE(a->send(dataFrame(1, {})));
    // A bus-off port does not receive either.
    ASSERT_TRUE(b->send(dataFrame(2, {})));
    EXPECT_EQ(a->pending(), 0U);
    a->setBusOff(false);
    EXPECT_TRUE(a->send(dataFrame(3, {})));
    // Only frame 3 counts: frame 2 was b's own and never entered its queue.
    EXPECT_EQ(b->pending(), 1U);
    // Identifiers out of range and lengths above 8 never go on the wire.
    EXPECT_FALSE(a->send(dataFrame(0x800, {})));
    // One above the largest 29-bit identifier, 0x1FFFFFFF, as 0x800 is one above the 11-bit limit
    // 0x7FF.
    EXPECT_FALSE(a->send(dataFrame(0x20000000, {}, true)));
    CanFrame tooLong = dataFrame(5, {});
    tooLong.length = 9;
    EXPECT_FALSE(a->send(tooLong));
}

TEST(VirtualBus, FilterDropsFramesSilently) {
    auto a = joinOrDie("filter"), b = joinOrDie("filter");
    a->setBitRate(1'000'000);
    b->setBitRate(1'000'000);
    // The filter runs when the receiver drains its queue, not when the frame is sent. Frame 0x050
    // therefore still takes wire time and a queue slot until pending() drops it, and no overrun is
    // counted.
    b->setFilter([](const CanFrame& f) { return f.id >= 0x100; });
    ASSERT_TRUE(a->send(dataFrame(0x050, {})));
    ASSERT_TRUE(a->send(dataFrame(0x150, {})));
    ASSERT_EQ(b->pending(), 1U);
    EXPECT_EQ(b->receive(0us)->frame.id, 0x150U);
    EXPECT_EQ(b->errors().overruns, 0U);
}

TEST(VirtualBus, SendOccupiesTheWireAndStampsTheEndOfFrame) {
    auto a = joinOrDie("wire"), b = joinOrDie("wire");
    a->setBitRate(125'000);
    b->setBitRate(125'000);
    const CanFrame f = dataFrame(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8});
    // Eight data bytes make 111 bits unstuffed and at most 135 stuffed, at 8 µs each: 888 to 1080
    // µs.
    const auto wire = frameTime(f, 125'000);  // about a millisecond
    const std::uint64_t before = nowUs();
    const auto t0 = Clock::now();
    ASSERT_TRUE(a->send(f));
    // The bus is fresh, with no earlier frame to follow back to back, so the frame cannot start
    // before the call.
    EXPECT_GE(Clock::now() - t0, wire);
    auto got = b->receive(0us);
    ASSERT_TRUE(got);
    // One microsecond of leeway for cutting the times to whole microseconds. The upper bound holds
    // because send has already slept past the end of the frame.
    EXPECT_GE(got->timestampUs, before + static_cast<std::uint64_t>(wire.count() / 1000) - 1);
    EXPECT_LE(got->timestampUs, nowUs());
}

TEST(VirtualBus, FramesFromSeveralSendersQueueBehindEachOther) {
    auto a = joinOrDie("queue"), b = joinOrDie("queue"), rx = joinOrDie("queue");
    for (auto* p : {a.get(), b.get(), rx.get()}) p->setBitRate(125'000);
    const CanFrame f = dataFrame(0x100, {0, 0, 0, 0});
    const auto start = Clock::now();
    // Each send reserves its wire time under the region lock, starting no earlier than the end of
    // the previous frame, so the two threads' frames line up in whatever order they take the lock.
    std::thread ta([&] {
        for (int i = 0; i < 20; ++i) a->send(f);
    });
    std::thread tb([&] {
        for (int i = 0; i < 20; ++i) b->send(f);
    });
    ta.join();
    tb.join();
    // 40 frames cannot take less than 40 frame times on one wire.
    EXPECT_GE(Clock::now() - start, 40 * frameTime(f, 125'000));
    std::uint64_t last = 0;
    for (int i = 0; i < 40; ++i) {
        auto got = rx->receive(100ms);
        ASSERT_TRUE(got);
        if (i > 0) {
            EXPECT_GE(got->timestampUs - last, static_cast<std::uint64_t>(frameTime(f, 125'000).count() / 1000) - 1);
        }
        last = got->timestampUs;
    }
}

TEST(VirtualBus, SlowReaderOverrunsAndKeepsTheOldestFrames) {
    // The bus does not exist yet: this call creates it, and it goes again on return because no
    // port holds it. The setting survives as a wish in the registry, which the joins below apply
    // to the new bus.
    setBusPacing("overrun", false);
    auto a = joinOrDie("overrun"), b = joinOrDie("overrun");
    a->setBitRate(1'000'000);
    b->setBitRate(1'000'000);
    const std::size_t extra = 10;
    // Nobody drains b meanwhile, so its queue is full after kQueueSlots frames and the last ten
    // are dropped and counted. The sender does not notice: send still returns true. The mask keeps
    // identifiers within 11 bits.
    for (std::size_t i = 0; i < detail::kQueueSlots + extra; ++i)
        ASSERT_TRUE(a->send(dataFrame(static_cast<std::uint32_t>(i & 0x7FF), {})));
    EXPECT_EQ(b->errors().overruns, extra);
    EXPECT_EQ(b->pending(), detail::kQueueSlots);
    EXPECT_EQ(b->receive(0us)->frame.id, 0U);
}

TEST(VirtualBus, CrossProcessDeliveryBothWays) {
    auto local = joinOrDie("xproc", "parent");
    local->setBitRate(250'000);
    // The child leaves through _exit, with a separate code for each failure: 2 for the join, 3 for
    // no frame within five seconds, 4 for a refused reply.
    const pid_t child = testing::startChild([] {
        auto port = joinBus("xproc", "child");
        if (!port) ::_exit(2);
        (*port)->setBitRate(250'000);
        // Echo each frame with the identifier + 1 until a frame with identifier 0x7FF.
        for (;;) {
            auto got = (*port)->receive(5s);
            if (!got) ::_exit(3);
            if (got->frame.id == 0x7FF) ::_exit(0);
            CanFrame reply = got->frame;
            reply.id += 1;
            if (!(*port)->send(reply)) ::_exit(4);
        }
    });
    // A frame sent before the child has joined and set its rate would not be queued for it, and
    // the echo would never come. The rate is set after the join, so the label alone is not enough.
    ASSERT_TRUE(testing::waitUntil([&] {
        auto info = inspectBus("xproc");
        if (!info) return false;
        for (auto& p : info->ports)
            if (p.label == "child" && p.bitRate == 250'000) return true;
        return false;
    }));
    for (std::uint32_t i = 0; i < 50; ++i) {
        // Even identifiers 0 to 98 go out and odd ones 1 to 99 come back, so a reply differs from
        // its request and none hits the stop value 0x7FF.
        const CanFrame f = dataFrame(2 * i, {static_cast<std::uint8_t>(i), 0xEE});
        ASSERT_TRUE(local->send(f));
        auto got = local->receive(2s);
        ASSERT_TRUE(got) << "frame " << i;
        CanFrame expected = f;
        expected.id += 1;
        EXPECT_EQ(got->frame, expected);
    }
    ASSERT_TRUE(local->send(dataFrame(0x7FF, {})));
    EXPECT_EQ(testing::waitChild(child, 10s), 0);
}

TEST(VirtualBus, PortsOfADeadProcessAreReclaimed) {
    auto mine = joinOrDie("reclaim", "survivor");
    const pid_t child = testing::startChild([] {
        std::vector<std::unique_ptr<BusPort>> ports;
        // SIGKILL runs no destructors, so these three slots stay marked active with a dead owner.
        for (int i = 0; i < 3; ++i) ports.push_back(std::move(*joinBus("reclaim", "doomed")));
        ::kill(::getpid(), SIGKILL);  // no chance to leave
    });
    // The child must be reaped before the bus is inspected: signal 0 still succeeds on a zombie,
    // and its ports would count as alive.
    EXPECT_NE(testing::waitChild(child, 10s), 0);
    // inspectBus itself frees slots of dead owners before it lists the ports, so the three doomed
    // ones are gone from the result.
    auto info = inspectBus("reclaim");
    ASSERT_TRUE(info);
    ASSERT_EQ(info->ports.size(), 1U);
    EXPECT_EQ(info->ports[0].label, "survivor");
    // And a full bus takes new ports again once its dead owners are gone.
    const pid_t filler = testing::startChild([] {
        std::vector<std::unique_ptr<BusPort>> ports;
        // Joins until no slot is free. The survivor holds one, so the child takes the remaining
        // kMaxBusPorts - 1.
        for (;;) {
            auto p = joinBus("reclaim", "filler");
            if (!p) break;
            ports.push_back(std::move(*p));
        }
        ::kill(::getpid(), SIGKILL);
    });
    EXPECT_NE(testing::waitChild(filler, 10s), 0);
    // Succeeds only because joinBus reclaims dead slots before it looks for a free one.
    EXPECT_TRUE(joinBus("reclaim", "after"));
}

TEST(VirtualBus, BusOffByLabelFromAnotherProcess) {
    auto target = joinOrDie("faults", "board0/2");
    target->setBitRate(500'000);
    // The bus-off flag lives in the shared slot, so setting it in the child is visible to the
    // port's owner here.
    const int rc = testing::runInChild([] {
        auto changed = setPortBusOff("faults", "board0/2", true);
        return changed && *changed == 1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(target->errors().busOff);
    EXPECT_FALSE(target->send(dataFrame(1, {})));
    ASSERT_TRUE(setPortBusOff("faults", "board0/2", false));
    // No other port listens, yet the send succeeds: a frame needs no receiver.
    EXPECT_TRUE(target->send(dataFrame(1, {})));
    // A label that matches no port is not an error; the count is simply zero.
    EXPECT_EQ(*setPortBusOff("faults", "nobody", true), 0U);
}

TEST(VirtualBus, LastPortOutRemovesTheSharedObject) {
    {
        // The inner scope ends the port's life before the final check that the object is gone.
        auto a = joinOrDie("lifetime");
        EXPECT_TRUE(objectExists("lifetime"));
        const int rc = testing::runInChild([] {
            auto p = BusPort::join("lifetime");
            return p ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(objectExists("lifetime")) << "a child leaving must not remove the bus under its parent";
    }
    EXPECT_FALSE(objectExists("lifetime"));
}

TEST(VirtualBus, RegistryIsReleasedOnlyWithoutAttachmentsAndComesBackOnUse) {
    {
        auto a = joinOrDie("registry");
        EXPECT_FALSE(releaseBusRegistry()) << "a port is still attached";
        auto b = joinOrDie("registry");  // the same attachment, still known
        a->setBitRate(500'000);
        b->setBitRate(500'000);
        ASSERT_TRUE(a->send(dataFrame(0x10, {1})));
        EXPECT_TRUE(b->receive(100ms));
    }
    // The release looks at attachments of every bus, so a port left open by another test would
    // make this fail too.
    EXPECT_TRUE(releaseBusRegistry());
    EXPECT_FALSE(objectExists("registry"));
    // Used again, the bus code starts a fresh record, fork handling included.
    auto c = joinOrDie("registry");
    // The fork handlers are registered once per process and look the registry up at each fork, so
    // they serve the new one as well.
    EXPECT_EQ(testing::runInChild([] { return BusPort::join("registry") ? 0 : 1; }), 0);
    EXPECT_TRUE(objectExists("registry"));
}

TEST(VirtualBus, RejectsBadNames) {
    for (const char* name : {"", ".hidden", "a/b", "sp ace"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(BusPort::join(name));
    }
    // The label is checked before the bus is attached, so no bus is created here. It must be
    // shorter than kLabelBytes.
    EXPECT_FALSE(joinBus("ok", std::string(60, 'x')));
}

// Pacing: delivered frames per second within 5% of the rate the frame's on-wire bits allow.
class BusPacing : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(BusPacing, DeliveredRateMatchesTheWire) {
    const std::uint32_t rate = GetParam();
    const std::string bus = "pacing" + std::to_string(rate);
    auto tx = joinOrDie(bus), rx = joinOrDie(bus);
    tx->setBitRate(rate);
    rx->setBitRate(rate);
    const CanFrame f = dataFrame(0x2A5, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    const double wireRate = static_cast<double>(rate) / frameBits(f);
    // At 125 kbit/s a frame of 111 to 135 bits allows about 926 to 1126 frames a second, hence 370
    // to 450 frames here.
    const int count = static_cast<int>(wireRate * 0.4);  // about 0.4 s of traffic

    std::vector<std::uint64_t> stamps;
    // Only this thread touches stamps until the join below, so no lock is needed. The one-second
    // limit ends the loop if a frame is lost.
    std::thread reader([&] {
        while (static_cast<int>(stamps.size()) < count) {
            auto got = rx->receive(1s);
            if (!got) break;
            stamps.push_back(got->timestampUs);
        }
    });
    // A sender with a full transmit queue, as a converter or board keeps it: the wire must
    // be busy back to back, however late the sending thread runs.
    const auto start = Clock::now();
    // Taken once, before the loop: every frame counts as waiting since then and starts right at
    // the end of the one before, as long as the thread lags by no more than kMaxQueuedBackdate.
    const std::uint64_t queuedAt = monotonicNs();
    for (int i = 0; i < count; ++i) ASSERT_TRUE(tx->sendQueued(f, queuedAt));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    reader.join();
    ASSERT_EQ(static_cast<int>(stamps.size()), count);
    EXPECT_EQ(rx->errors().overruns, 0U);

    // Delivered: end-of-frame stamps, so the machine's scheduling does not enter. Sent: the
    // sender's own clock, which a loaded machine can only slow down.
    const double sentRate = count / seconds;
    // The stamps mark ends of frames, so count of them span only count - 1 frame times.
    const double deliveredRate = (count - 1) / ((stamps.back() - stamps.front()) / 1e6);
    EXPECT_NEAR(deliveredRate / wireRate, 1.0, 0.05) << deliveredRate << " frames/s delivered, wire allows " << wireRate;
    EXPECT_LE(sentRate / wireRate, 1.01) << sentRate << " frames/s sent";
}

TEST(VirtualBus, QueuedFramesNeverStartBeforeTheWireIsFreeOrLongAgo) {
    auto a = joinOrDie("backdate"), b = joinOrDie("backdate"), rx = joinOrDie("backdate");
    for (auto* p : {a.get(), b.get(), rx.get()}) p->setBitRate(125'000);
    const CanFrame f = dataFrame(0x100, {1, 2, 3, 4, 5, 6, 7, 8});
    const std::uint64_t wireUs = static_cast<std::uint64_t>(frameTime(f, 125'000).count() / 1000);
    // Ready a second ago: it goes at most kMaxQueuedBackdate back.
    const std::uint64_t before = monotonicNs();
    ASSERT_TRUE(a->sendQueued(f, before - 1'000'000'000ULL));
    auto first = rx->receive(0us);
    ASSERT_TRUE(first);
    const std::uint64_t backdateUs = static_cast<std::uint64_t>(kMaxQueuedBackdate.count()) * 1000;
    // The backdate is added on the left instead of subtracted on the right, which keeps the
    // unsigned arithmetic from wrapping. The 1 allows for rounding.
    EXPECT_GE(first->timestampUs + backdateUs + 1, before / 1000 + wireUs);
    // Another port's queued frame follows it, not overlapping it.
    ASSERT_TRUE(b->sendQueued(f, before - 1'000'000'000ULL));
    auto second = rx->receive(0us);
    ASSERT_TRUE(second);
    EXPECT_GE(second->timestampUs - first->timestampUs + 1, wireUs);
}

INSTANTIATE_TEST_SUITE_P(Rates, BusPacing, ::testing::Values(125'000U, 1'000'000U));

TEST(VirtualBus, PacingOffPassesFramesAtOnce) {
    setBusPacing("raw", false);
    auto a = joinOrDie("raw"), b = joinOrDie("raw");
    a->setBitRate(10'000);
    b->setBitRate(10'000);
    const CanFrame f = dataFrame(1, {1, 2, 3, 4, 5, 6, 7, 8});
    const auto start = Clock::now();
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(a->send(f));
    // At 10 kbit/s each frame takes at least 11.1 ms, so 500 paced frames would need over 5.5 s; a
    // tenth of that is the limit.
    EXPECT_LT(Clock::now() - start, 500 * frameTime(f, 10'000) / 10);
    // Nothing is read before this point, so kQueueSlots must be at least 500 for the count to
    // hold.
    EXPECT_EQ(b->pending(), 500U);
    auto info = inspectBus("raw");
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->pacing);
    // framesSent goes up once per send, however many ports hear the frame.
    EXPECT_EQ(info->framesSent, 500U);
}

}  // namespace
}  // namespace loomcan::sim
