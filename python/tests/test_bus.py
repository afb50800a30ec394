"""The LoomCAN python-can interface through python-can's own API, against a hub of the
test's own where the test plays the engine."""

import ctypes
import logging
import os
import threading
import time
import unittest

import can
import loomcan_can

from hub_engine import HubEngine

engine = HubEngine()


class BusTest(unittest.TestCase):
    def setUp(self):
        engine.stop_relay()
        engine.reset()
        engine.publish(4)

    def bus(self, channel=3, **kwargs):
        bus = can.Bus(interface="loomcan", channel=channel, **kwargs)
        self.addCleanup(bus.shutdown)
        return bus

    def test_registered_interface_opens_the_port_at_the_bit_rates_code(self):
        rates = {10000: 0, 20000: 1, 50000: 2, 100000: 3, 125000: 4, 250000: 5, 500000: 6, 800000: 7, 1000000: 8}
        for bitrate, code in rates.items():
            with self.subTest(bitrate=bitrate):
                bus = self.bus(channel=3, bitrate=bitrate)
                self.assertEqual(type(bus).__name__, "LoomCANBus")
                self.assertEqual(engine.setting(3), (code, 0, 0xFFFFFFFF))
        for bitrate in (0, 33333, 2000000):
            with self.subTest(bitrate=bitrate), self.assertRaises(ValueError):
                can.Bus(interface="loomcan", channel=3, bitrate=bitrate)

    def test_without_a_bit_rate_an_open_port_keeps_its_setting(self):
        engine.lib.BOBN_WriteLoomCANSetting(2, 3, 0, 0xFFFFFFFF)
        self.bus(channel="loomcan2")
        self.assertEqual(engine.setting(2), (3, 0, 0xFFFFFFFF))
        self.bus(channel=1)  # nobody had it open: 500 kbit/s
        self.assertEqual(engine.setting(1), (6, 0, 0xFFFFFFFF))

    def test_refuses_channels_it_cannot_use_and_a_stopped_engine(self):
        for channel in (50, "can0", "loomcan", -1):
            with self.subTest(channel=channel), self.assertRaises(ValueError):
                can.Bus(interface="loomcan", channel=channel, bitrate=500000)
        with self.assertRaisesRegex(can.CanInitializationError, "port 4 has no hardware: the engine maps ports 0-3"):
            can.Bus(interface="loomcan", channel=4, bitrate=500000)
        engine.publish(4, status=10000)
        with self.assertRaisesRegex(can.CanInitializationError, r"engine is not running \(status word 10000\)"):
            can.Bus(interface="loomcan", channel=3, bitrate=500000)
        self.assertIsNone(engine.setting(3))

    def test_send_stores_each_kind_of_frame(self):
        bus = self.bus(bitrate=500000)
        cases = [
            (can.Message(arbitration_id=0x123, data=[0xAB, 0x01], is_extended_id=False),
             (0x123, False, False, 2, bytes([0xAB, 0x01]) + bytes(6))),
            (can.Message(arbitration_id=0x1ABCDEF0, data=[0x11], is_extended_id=True),
             (0x1ABCDEF0, True, False, 1, bytes([0x11]) + bytes(7))),
            (can.Message(arbitration_id=0x123, is_remote_frame=True, dlc=4, is_extended_id=False),
             (0x123, False, True, 4, bytes(8))),
            (can.Message(arbitration_id=0x7FF, data=range(8), is_extended_id=False),
             (0x7FF, False, False, 8, bytes(range(8)))),
        ]
        for msg, record in cases:
            with self.subTest(msg=str(msg)):
                bus.send(msg)
                self.assertEqual(engine.take_sent(3), [record])
        with self.assertRaises(can.CanOperationError):
            bus.send(can.Message(arbitration_id=1, is_fd=True, data=bytes(12)))
        self.assertEqual(engine.take_sent(3), [])

    def test_send_waits_while_the_transmit_ring_is_full_and_never_overwrites(self):
        bus = self.bus(bitrate=500000)
        for i in range(1000):
            bus.send(can.Message(arbitration_id=i & 0x7FF, is_extended_id=False))
        started = time.monotonic()
        with self.assertRaisesRegex(can.CanOperationError, "transmit ring is full"):
            bus.send(can.Message(arbitration_id=0x7FF, is_extended_id=False), timeout=0.05)
        self.assertGreaterEqual(time.monotonic() - started, 0.05)
        # The engine takes one frame a little later: the waiting send goes into its slot.
        threading.Timer(0.1, engine.take_one, (3,)).start()
        bus.send(can.Message(arbitration_id=0x555, is_extended_id=False), timeout=5)
        sent = engine.take_sent(3)
        self.assertEqual(len(sent), 1000)
        self.assertEqual(sent[0][0], 1)  # only the frame the engine took is gone
        self.assertEqual(sent[-1][0], 0x555)

    def test_recv_returns_frames_and_none_after_its_time_out(self):
        bus = self.bus(bitrate=500000)
        self.assertIsNone(bus.recv(timeout=0))
        started = time.monotonic()
        self.assertIsNone(bus.recv(timeout=0.1))
        self.assertGreaterEqual(time.monotonic() - started, 0.1)

        engine.deliver(3, 0x123, data=b"\xab\x01")
        engine.deliver(3, 0x1ABCDEF0, extended=True, data=b"\x11")
        engine.deliver(3, 0x7FF, remote=True, length=4)
        threading.Timer(0.05, engine.deliver, (3, 0x100), {"data": b"\x01\x02\x03"}).start()
        expected = [(0x123, False, False, 2, b"\xab\x01"), (0x1ABCDEF0, True, False, 1, b"\x11"),
                    (0x7FF, False, True, 4, b""), (0x100, False, False, 3, b"\x01\x02\x03")]
        for identifier, extended, remote, dlc, data in expected:
            msg = bus.recv(timeout=5)
            self.assertIsNotNone(msg)
            self.assertEqual((msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, msg.dlc, bytes(msg.data)),
                             (identifier, extended, remote, dlc, data))
            self.assertEqual(msg.channel, 3)
            self.assertAlmostEqual(msg.timestamp, time.time(), delta=5)

    def test_filters_belong_to_one_bus_and_never_reach_the_hardware(self):
        wide = self.bus(bitrate=250000)
        narrow = self.bus(can_filters=[{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}])
        extended = self.bus()
        extended.set_filters([{"can_id": 0x123, "can_mask": 0xFF, "extended": True}])
        self.assertEqual(engine.setting(3), (5, 0, 0xFFFFFFFF))
        for identifier, ext in ((0x124, False), (0x123, True), (0x123, False), (0x5123, True)):
            engine.deliver(3, identifier, extended=ext)
        ids = lambda bus: [(m.arbitration_id, m.is_extended_id) for m in iter(lambda: bus.recv(0.05), None)]
        cases = [(wide, [(0x124, False), (0x123, True), (0x123, False), (0x5123, True)]),
                 (narrow, [(0x123, False)]), (extended, [(0x123, True), (0x5123, True)])]
        for bus, expected in cases:
            with self.subTest(filters=bus.filters):
                self.assertEqual(ids(bus), expected)

        # A filtering bus that goes away leaves nothing behind: the next bus hears everything.
        narrow.shutdown()
        after = self.bus()
        engine.deliver(3, 0x200)
        self.assertEqual(after.recv(1).arbitration_id, 0x200)
        self.assertEqual(engine.setting(3), (5, 0, 0xFFFFFFFF))

    def test_the_hardware_filter_only_through_the_acceptance_keyword(self):
        self.bus(bitrate=250000, acceptance=(0x00006024, 0xFFFF1F00))
        self.assertEqual(engine.setting(3), (5, 0x00006024, 0xFFFF1F00))
        self.bus()  # keeps what the port has
        self.assertEqual(engine.setting(3), (5, 0x00006024, 0xFFFF1F00))
        self.bus(bitrate=500000)  # a new bit rate keeps the filter too
        self.assertEqual(engine.setting(3), (6, 0x00006024, 0xFFFF1F00))
        self.bus(acceptance=(0, 0xFFFFFFFF))
        self.assertEqual(engine.setting(3), (6, 0, 0xFFFFFFFF))
        for bad in ((1,), (-1, 0), (0, 1 << 32), "ab"):
            with self.subTest(acceptance=bad), self.assertRaises(ValueError):
                can.Bus(interface="loomcan", channel=3, acceptance=bad)
        # What python-can filters need of the hardware, for those who want it there.
        cases = [
            ([{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}], (0x00006024, 0xFFFF1F00)),
            ([{"can_id": 0x120, "can_mask": 0x7FF, "extended": False},
              {"can_id": 0x121, "can_mask": 0x7FF, "extended": False}], (0x00000024, 0xFFFF3F00)),
            ([{"can_id": 0x1ABCDEF0, "can_mask": 0x1FFFFFFF, "extended": True}], (0x80F7E6D5, 0x07000000)),
            ([{"can_id": 0x123, "can_mask": 0x7FF}], (0, 0xFFFFFFFF)),  # either format: not expressible
            ([{"can_id": 0x123, "can_mask": 0x7FF, "extended": False},
              {"can_id": 0x123, "can_mask": 0x7FF, "extended": True}], (0, 0xFFFFFFFF)),
            ([{"can_id": 0x100, "can_mask": 0x100, "extended": False},
              {"can_id": 0x000, "can_mask": 0x100, "extended": False}], (0, 0xFFFFFFFF)),
        ]
        for filters, expected in cases:
            with self.subTest(filters=filters):
                self.assertEqual(loomcan_can.acceptance_filter(filters), expected)

    def test_a_bus_hears_from_the_moment_it_is_made_every_frame_but_its_own(self):
        engine.deliver(3, 0x100)  # before: never handed out
        mine, other, own = self.bus(bitrate=500000), self.bus(), self.bus(receive_own_messages=True)
        engine.deliver(3, 0x101)
        mine.send(can.Message(arbitration_id=0x102, is_extended_id=False))
        own.send(can.Message(arbitration_id=0x103, is_extended_id=False))
        plain = ctypes.CDLL(os.environ["LOOMCAN_LIBRARY"])
        plain.LoomCAN_Send(3, 0x104, 0, 0, 0, None)
        self.assertEqual([r[0] for r in engine.transmit(3)], [0x102, 0x103, 0x104])
        heard = lambda bus: [(m.arbitration_id, m.is_rx) for m in iter(lambda: bus.recv(0.05), None)]
        self.assertEqual(heard(mine), [(0x101, True), (0x103, False), (0x104, False)])
        self.assertEqual(heard(other), [(0x101, True), (0x102, False), (0x103, False), (0x104, False)])
        self.assertEqual(heard(own), [(0x101, True), (0x102, False), (0x103, False), (0x104, False)])
        # The receive ring is left to the programs that consume it.
        count = ctypes.c_uint16()
        engine.lib.BOBN_GetCAN_In_TotalCount(ctypes.c_uint32(3), ctypes.byref(count))
        self.assertEqual(count.value, 2)

    def test_consume_takes_from_the_receive_ring_as_before(self):
        engine.deliver(3, 0x100)
        bus = self.bus(bitrate=500000, consume=True)
        bus.send(can.Message(arbitration_id=0x102, is_extended_id=False))
        engine.transmit(3)
        self.assertEqual([m.arbitration_id for m in iter(lambda: bus.recv(0.05), None)], [0x100])
        count = ctypes.c_uint16()
        engine.lib.BOBN_GetCAN_In_TotalCount(ctypes.c_uint32(3), ctypes.byref(count))
        self.assertEqual(count.value, 0)
        with self.assertRaises(ValueError):
            can.Bus(interface="loomcan", channel=3, consume=True, receive_own_messages=True)

    def test_a_bus_that_falls_behind_counts_what_it_missed_and_says_so_once(self):
        stalled, keeps_up = self.bus(bitrate=500000), self.bus()
        number = lambda m: int.from_bytes(m.data, "little")
        got = []
        with self.assertLogs("can.loomcan", level="WARNING") as logged:
            for i in range(3000):
                engine.deliver(3, 0x100, data=i.to_bytes(2, "little"))
                if i % 100 == 99:
                    got += [number(m) for m in iter(lambda: keeps_up.recv(0), None)]
            # The stalled bus goes on at the oldest frame the tap still holds.
            self.assertEqual(number(stalled.recv(0)), 3000 - 1024)
            while stalled.recv(0) is not None:
                pass
            for i in range(1100):
                engine.deliver(3, 0x100, data=i.to_bytes(2, "little"))
            self.assertEqual(number(stalled.recv(0)), 1100 - 1024)
        self.assertEqual(len(logged.records), 1, logged.output)
        self.assertEqual(stalled.counters["tap_missed"], 3000 - 1024 + 1100 - 1024)
        # The bus that kept up beside it lost nothing.
        self.assertEqual(got, list(range(3000)))
        self.assertEqual(keeps_up.counters["tap_missed"], 0)

    def test_counters_show_what_the_worker_reported(self):
        bus = self.bus()
        before = bus.counters
        add = engine.lib
        add.BOBN_AddPortCounts.argtypes = [ctypes.c_uint32] * 3
        add.BOBN_AddDroppedLines.argtypes = [ctypes.c_uint32] * 2
        self.assertEqual(add.BOBN_AddPortCounts(3, 5, 7), 0)
        self.assertEqual(add.BOBN_AddDroppedLines(3, 11), 0)
        after = bus.counters
        self.assertEqual(
            {k: after[k] - before[k] for k in ("hardware_lost", "bus_errors", "lines_dropped", "can_in_overwritten")},
            {"hardware_lost": 5, "bus_errors": 7, "lines_dropped": 11, "can_in_overwritten": 0})

    def test_notifier_with_a_buffered_reader_receives_everything_in_order(self):
        bus = self.bus(bitrate=500000)
        reader = can.BufferedReader()
        notifier = can.Notifier(bus, [reader], timeout=0.05)
        try:
            def engine_delivers():
                for i in range(50):
                    engine.deliver(3, 0x200 + i, data=bytes([i]))
                    if i % 10 == 0:
                        time.sleep(0.01)

            delivering = threading.Thread(target=engine_delivers)
            delivering.start()
            self.addCleanup(delivering.join, 5)
            received = []
            while len(received) < 50:
                msg = reader.get_message(timeout=5)
                self.assertIsNotNone(msg, f"only {len(received)} of 50 frames arrived")
                received.append((msg.arbitration_id, bytes(msg.data)))
            self.assertEqual(received, [(0x200 + i, bytes([i])) for i in range(50)])
        finally:
            notifier.stop()
        self.assertIsNone(reader.get_message(timeout=0))

    def test_notifier_with_an_asyncio_loop_reads_through_fileno_without_a_thread(self):
        import asyncio

        bus = self.bus(bitrate=500000, consume=True)
        self.assertGreaterEqual(bus.fileno(), 0)
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        reader = can.AsyncBufferedReader()
        notifier = can.Notifier(bus, [reader], loop=loop)
        try:
            self.assertFalse([t for t in threading.enumerate() if t.name.startswith("can.notifier")])

            def engine_delivers():
                for i in range(30):
                    engine.deliver(3, 0x300 + i, data=bytes([i]))
                    if i % 10 == 0:
                        time.sleep(0.01)

            delivering = threading.Thread(target=engine_delivers)
            delivering.start()
            self.addCleanup(delivering.join, 5)

            async def take(n):
                out = []
                for _ in range(n):
                    msg = await asyncio.wait_for(reader.get_message(), 5)
                    out.append((msg.arbitration_id, bytes(msg.data)))
                return out

            received = loop.run_until_complete(take(30))
            self.assertEqual(received, [(0x300 + i, bytes([i])) for i in range(30)])
        finally:
            notifier.stop()

    def test_shutdown_ends_use_of_the_bus_but_leaves_the_port_open(self):
        bus = self.bus(bitrate=500000)
        bus.send(can.Message(arbitration_id=0x123, is_extended_id=False))
        bus.shutdown()
        bus.shutdown()  # twice is fine
        with self.assertRaises(can.CanOperationError):
            bus.send(can.Message(arbitration_id=0x124, is_extended_id=False))
        with self.assertRaises(can.CanOperationError):
            bus.recv(timeout=0)
        # The frame still waiting goes out: the port stays open.
        self.assertEqual(engine.setting(3), (6, 0, 0xFFFFFFFF))
        self.assertEqual(len(engine.take_sent(3)), 1)

    def test_refuses_identifiers_out_of_range_and_can_fd(self):
        bus = self.bus(bitrate=500000)
        for identifier, extended in ((0x800, False), (0x20000000, True), (-1, False)):
            with self.subTest(identifier=identifier), self.assertRaises(ValueError):
                bus.send(can.Message(arbitration_id=identifier, is_extended_id=extended, check=False))
        bus.send(can.Message(arbitration_id=0x7FF, is_extended_id=False))
        bus.send(can.Message(arbitration_id=0x1FFFFFFF, is_extended_id=True))
        self.assertEqual([(i, x) for i, x, _, _, _ in engine.take_sent(3)], [(0x7FF, False), (0x1FFFFFFF, True)])
        with self.assertRaises(can.CanInterfaceNotImplementedError):
            can.Bus(interface="loomcan", channel=3, bitrate=500000, fd=True)

    def test_a_stopped_engine_makes_send_and_recv_fail_and_the_state_error(self):
        for consume in (False, True):
            with self.subTest(consume=consume):
                engine.publish(4)
                bus = self.bus(bitrate=500000, consume=consume)
                self.assertEqual(bus.state, can.BusState.ACTIVE)
                engine.publish(4, status=10000)  # what the hub reports once the engine is gone
                with self.assertRaisesRegex(can.CanOperationError, "the engine is not running"):
                    bus.send(can.Message(arbitration_id=0x123, is_extended_id=False))
                started = time.monotonic()
                with self.assertRaisesRegex(can.CanOperationError, "the engine is not running"):
                    bus.recv(timeout=5)
                self.assertLess(time.monotonic() - started, 1.0)
                self.assertEqual(bus.state, can.BusState.ERROR)
                self.assertEqual(engine.take_sent(3), [])

    def test_state_follows_the_hardware_status_word(self):
        bus = self.bus(bitrate=500000)
        cases = [(0, can.BusState.ACTIVE), (1997100, can.BusState.ACTIVE),  # working; not yet configured
                 (1997507, can.BusState.ERROR), (1997410, can.BusState.ERROR),  # board, USB converter bus-off
                 (1997301, can.BusState.PASSIVE), (1997215, can.BusState.PASSIVE)]  # connection lost, time-out
        for word, state in cases:
            with self.subTest(word=word):
                engine.lib.BOBN_WriteHWStatus(3, word)
                self.assertEqual(bus.state, state)
        engine.lib.BOBN_WriteHWStatus(3, 0)
        bus.state = can.BusState.ACTIVE  # what can.logger --active does: nothing to change
        for state in (can.BusState.PASSIVE, can.BusState.ERROR):
            with self.subTest(state=state), self.assertRaises(NotImplementedError):
                bus.state = state

    def test_a_bus_returns_once_its_port_is_ready_or_says_it_is_not(self):
        # An engine whose workers report readiness: the port is configuring until the
        # worker has set its hardware up with the newest setting.
        engine.lib.BOBN_ReportReadiness(1)
        self.addCleanup(engine.lib.BOBN_ReportReadiness, 0)
        engine.lib.BOBN_WritePortReadiness(3, 1, 0)

        def worker_configures(after):
            time.sleep(after)
            serial = engine.readiness(3)[0]
            engine.lib.BOBN_WritePortReadiness(3, 2, serial)

        configuring = threading.Thread(target=worker_configures, args=(0.3,))
        started = time.monotonic()
        configuring.start()
        bus = self.bus(bitrate=500000)
        configuring.join()
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertFalse(bus.configuring)
        self.assertEqual(bus.state, can.BusState.ACTIVE)

        # A new bit rate: configuring again, and nobody finishes it.
        with self.assertRaisesRegex(can.CanInitializationError, r"port 3 is still being configured after 0.2 s"):
            can.Bus(interface="loomcan", channel=3, bitrate=250000, ready_timeout=0.2)
        self.assertTrue(bus.configuring)
        self.assertEqual(bus.state, can.BusState.ERROR)
        # The same setting again needs nothing new of the hardware: no write, no wait.
        worker_configures(0)
        serial = engine.readiness(3)[0]
        self.bus(bitrate=250000, ready_timeout=0.2)
        self.assertEqual(engine.readiness(3)[0], serial)

    def test_messages_carry_the_records_time_stamps(self):
        # The hardware (or, on the tap, the engine) stamps in CLOCK_MONOTONIC microseconds,
        # which is Python's time.monotonic().
        bus = self.bus(bitrate=500000)
        now_us = int(time.monotonic() * 1e6)
        engine.deliver(3, 0x101, timestamp=now_us - 3_000_000)  # read late: 3 s old
        engine.deliver(3, 0x102, timestamp=now_us - 1_000_250)
        engine.deliver(3, 0x103)  # a converter that gives no time: stamped as it arrived
        first, second, third = bus.recv(1), bus.recv(1), bus.recv(1)
        self.assertAlmostEqual(second.timestamp - first.timestamp, 1.99975, delta=2e-6)
        self.assertAlmostEqual(first.timestamp, time.time() - 3, delta=0.2)
        self.assertAlmostEqual(third.timestamp, time.time(), delta=0.2)
        # A hardware clock of its own (ahead of ours): distances kept, placed at reading time.
        far = now_us + 10**12
        engine.deliver(3, 0x104, timestamp=far)
        engine.deliver(3, 0x105, timestamp=far + 20_000)
        a, b = bus.recv(1), bus.recv(1)
        self.assertAlmostEqual(b.timestamp - a.timestamp, 0.02, delta=2e-6)
        self.assertAlmostEqual(a.timestamp, time.time(), delta=0.2)
        # The receive ring: converters that give no time leave 0 there, stamped when read.
        ring = self.bus(consume=True)
        while ring.recv(0) is not None:
            pass
        engine.deliver(3, 0x106, timestamp=now_us - 500_000)
        self.assertAlmostEqual(ring.recv(1).timestamp, first.timestamp + 2.5, delta=2e-6 + 0.001)

    def test_detects_the_ports_the_engine_maps(self):
        configs = can.detect_available_configs(interfaces=["loomcan"])
        self.assertEqual([c["channel"] for c in configs], [0, 1, 2, 3])
        engine.publish(4, status=10000)
        self.assertEqual(can.detect_available_configs(interfaces=["loomcan"]), [])


if __name__ == "__main__":
    logging.basicConfig(level=logging.ERROR)
    unittest.main(verbosity=2)
