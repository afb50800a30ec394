"""python-can and the tools against the real engine on the simulated plant: a two-port
board on one paced 1 Mbit/s bus (ports 0 and 1) and one on a bus that takes no time for a
frame (ports 2 and 3), spindle running headless on it. What the fake engine of
the other tests cannot show: the hardware's time stamps, sent frames on the taps, and what
users see once the engine stops."""

import os
import random
import signal
import subprocess
import sys
import threading
import time
import unittest
from multiprocessing.dummy import Pool as ThreadPool

import can
from loomcan_can import _library as lib

BIN = sys.argv.pop(1)  # directory of spindle, loomcan-sim and the tools
SCRATCH = os.environ.get("LOOMCAN_TEST_SCRATCH") or "/tmp"
FRAME_SECONDS = 111e-6  # an 8-byte frame with an 11-bit identifier at 1 Mbit/s, no stuff bits

plant = {}


def start(args, log, env=None):
    with open(log, "ab") as out:
        return subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_for(condition, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def logs():
    text = ""
    for name in ("sim.log", "spindle.log"):
        with open(os.path.join(SCRATCH, name), errors="replace") as f:
            text += f.read()
    return text


def setUpModule():
    plant_file, env_file = os.path.join(SCRATCH, "two-ports.plant"), os.path.join(SCRATCH, "sim.env")
    with open(plant_file, "w") as f:
        f.write("bus line\n"
                "bus fast pacing=off\n"
                "board b2 vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 ports=2 bus=line\n"
                "board b3 vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 ports=2 bus=fast\n")
    plant["sim"] = start([os.path.join(BIN, "loomcan-sim"), "--plant", plant_file, "--env-file", env_file,
                          "--no-stdin"], os.path.join(SCRATCH, "sim.log"))
    if not wait_for(lambda: os.path.exists(env_file) and os.path.getsize(env_file) > 0, 15):
        raise RuntimeError("the plant did not start\n" + logs())
    env = dict(os.environ)
    with open(env_file) as f:
        lines = f.readlines()
    for line in lines:
        if line.startswith("export ") and "=" in line:
            key, value = line[7:].rstrip("\n").split("=", 1)
            env[key] = value.replace("'\\''", "'").replace("'", "")
    plant["engine"] = start([os.path.join(BIN, "spindle"), "--headless"], os.path.join(SCRATCH, "spindle.log"), env)
    if not wait_for(lambda: bool(can.detect_available_configs(interfaces=["loomcan"])), 60):
        raise RuntimeError("the engine did not become ready\n" + logs())


def tearDownModule():
    for name in ("engine", "sim"):
        if name in plant:
            stop(plant[name])


class OnThePlant(unittest.TestCase):
    def bus(self, channel, **kwargs):
        bus = can.Bus(interface="loomcan", channel=channel, bitrate=1000000, **kwargs)
        self.addCleanup(bus.shutdown)
        return bus

    def cross(self, tx, rx):
        """Sends until a frame crosses: the workers set the board's ports up after opening."""
        probe = can.Message(arbitration_id=0x7E0, is_extended_id=False, data=b"")
        for _ in range(100):
            tx.send(probe)
            if rx.recv(0.2) is not None:
                while rx.recv(0.2) is not None:
                    pass
                return
        self.fail(f"no frame crossed from {tx.channel_info} to {rx.channel_info}\n" + logs())

    def test_1_stamps_taps_and_dump_show_the_hardwares_view(self):
        tx, rx = self.bus(0), self.bus(1)
        self.cross(tx, rx)
        own = self.bus(0, receive_own_messages=True)
        # The tap's backlog too, so that a dump slower to start than the frames misses none;
        # the filter leaves the probes out.
        dump = subprocess.Popen([os.path.join(BIN, "loomcan-dump"), "--backlog", "-n", "20", "-T", "10000",
                                 "1,100:7E0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: dump.poll() is None and dump.kill())
        sent_at = time.time()
        for i in range(20):
            tx.send(can.Message(arbitration_id=0x100 + i, is_extended_id=False, data=bytes([i] * 8)))
        time.sleep(0.5)  # read late: the stamps must still tell when the frames arrived

        got = [rx.recv(5) for _ in range(20)]
        self.assertNotIn(None, got)
        self.assertEqual([m.arbitration_id for m in got], [0x100 + i for i in range(20)])
        stamps = [m.timestamp for m in got]
        self.assertEqual(stamps, sorted(stamps))
        # Back to back on the wire: 19 frame times apart at least (the paced bus), not the
        # moments they were read.
        self.assertGreater(stamps[-1] - stamps[0], 0.8 * 19 * FRAME_SECONDS)
        self.assertLess(abs(stamps[0] - sent_at), 0.3, "stamped when read, not when received")

        # The sending port's tap shows its own frames as sent, taking nothing from anyone.
        mine = [own.recv(5) for _ in range(20)]
        self.assertNotIn(None, mine)
        self.assertEqual([(m.arbitration_id, m.is_rx) for m in mine], [(0x100 + i, False) for i in range(20)])

        out, err = dump.communicate(timeout=20)
        self.assertEqual(dump.returncode, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 20, out)
        self.assertIn("100   [8]  00 00 00 00 00 00 00 00", lines[0])

    # The kinds of cases of python-can's own back-to-back suite, on two ports of one bus.
    def test_1a_unique_instances_for_every_bus_and_sent_frames_for_the_others(self):
        bus1, bus2, bus3 = self.bus(0), self.bus(1), self.bus(1, receive_own_messages=True)
        bus3.send(can.Message(arbitration_id=0x300, is_extended_id=False, data=[2, 1, 3]))
        on1, on2, own = bus1.recv(5), bus2.recv(5), bus3.recv(5)
        for m in (on1, on2, own):
            self.assertIsNotNone(m)
            self.assertEqual((m.arbitration_id, bytes(m.data)), (0x300, b"\x02\x01\x03"))
        self.assertEqual((on1.is_rx, on2.is_rx, own.is_rx), (True, False, False))
        on1.data[0] = 4
        self.assertEqual(bytes(on2.data), b"\x02\x01\x03")
        self.assertIsNone(bus2.recv(0.2))
        self.assertIsNone(bus3.recv(0.2))

    def exchange(self, filtered):
        bus1 = can.ThreadSafeBus(interface="loomcan", channel=0, bitrate=1000000)
        bus2 = can.ThreadSafeBus(interface="loomcan", channel=1, bitrate=1000000)
        self.addCleanup(bus1.shutdown)
        self.addCleanup(bus2.shutdown)
        # As received on port 1 (python-can's Message.equals compares the channel too).
        included = can.Message(arbitration_id=0x123, is_extended_id=True, data=[254, 255, 1, 2], channel=1)
        excluded = can.Message(arbitration_id=0x02, is_extended_id=True, data=[1, 2, 3], channel=1)
        workload = 500 * [included] + (500 * [excluded] if filtered else 500 * [included])
        random.shuffle(workload)
        if filtered:
            bus2.set_filters([{"can_id": 0x123, "can_mask": 0xFF, "extended": True}])
        senders, receivers = ThreadPool(100), ThreadPool(100)
        try:
            sent = senders.map_async(bus1.send, [can.Message(arbitration_id=m.arbitration_id, is_extended_id=True,
                                                             data=m.data, channel=0) for m in workload])
            expected = 500 if filtered else 1000
            received = receivers.map(lambda _: bus2.recv(30), expected * [None])
            sent.get(30)
        finally:
            for pool in (senders, receivers):
                pool.close()
                pool.join()
        self.assertEqual(len(received), expected)
        for msg in received:
            self.assertIsNotNone(msg)
            self.assertTrue(included.equals(msg, timestamp_delta=None), msg)
        self.assertIsNone(bus2.recv(0.2))
        self.assertEqual(bus2.counters["tap_missed"], 0)

    def test_1b_concurrent_writes_from_a_hundred_threads_all_arrive(self):
        self.exchange(filtered=False)

    def test_1c_a_filtered_bus_gets_exactly_its_frames(self):
        self.exchange(filtered=True)

    def test_1d_time_stamps_are_absolute_and_their_distances_true(self):
        bus1, bus2 = self.bus(0), self.bus(1)
        bus2.send(can.Message())
        first = bus1.recv(5)
        self.assertAlmostEqual(first.timestamp, time.time(), delta=1.0)
        self.assertIsNone(bus2.recv(0))
        time.sleep(0.5)
        bus2.send(can.Message())
        second = bus1.recv(5)
        self.assertGreaterEqual(second.timestamp - first.timestamp, 0.5)
        self.assertGreater(first.timestamp % 1 + second.timestamp % 1, 0)

    def test_1e_every_logger_on_a_port_logs_every_frame(self):
        tx = self.bus(0)
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        loggers = []
        for n in range(4):
            path = os.path.join(SCRATCH, f"logger{n}.log")
            proc = subprocess.Popen([sys.executable, "-m", "can.logger", "-i", "loomcan", "-c", "1", "-f", path],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
            self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
            loggers.append((proc, path))
        for proc, _ in loggers:  # each prints this once its bus is made
            line = proc.stdout.readline()
            self.assertIn("Connected to", line)
        for burst in range(10):
            for i in range(100):
                n = burst * 100 + i
                tx.send(can.Message(arbitration_id=0x400, is_extended_id=False, data=n.to_bytes(2, "little")))
            time.sleep(0.1)
        rx = self.bus(1)
        tx.send(can.Message(arbitration_id=0x7FF, is_extended_id=False))  # the last frame: all are through
        self.assertIsNotNone(rx.recv(10))
        time.sleep(0.5)
        for proc, path in loggers:
            proc.send_signal(signal.SIGINT)
            proc.communicate(timeout=20)
            with open(path) as f:
                frames = [line.split()[2] for line in f if "#" in line]
            numbers = [int(f.split("#")[1][2:4] + f.split("#")[1][0:2], 16) for f in frames if f.startswith("400#")]
            self.assertEqual(numbers, list(range(1000)), path)

    def test_1f_a_filter_dies_with_its_program(self):
        code = ("import can, time\n"
                "bus = can.Bus(interface='loomcan', channel=1, bitrate=1000000)\n"
                "bus.set_filters([{'can_id': 0x18090000, 'can_mask': 0x1FFFFFFF, 'extended': True}])\n"
                "print('filtered', flush=True)\n"
                "time.sleep(60)\n")
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertEqual(proc.stdout.readline().strip(), "filtered")
        proc.kill()
        proc.communicate()
        tx, rx = self.bus(0), self.bus(1)
        for identifier in (0x123, 0x7FF, 0x001):
            tx.send(can.Message(arbitration_id=identifier, is_extended_id=False))
        self.assertEqual([rx.recv(5).arbitration_id for _ in range(3)], [0x123, 0x7FF, 0x001])

    def test_1g_an_unpaced_burst_keeps_its_order_and_every_loss_is_counted(self):
        # A sender as fast as it can on a bus that takes no time for a frame. Listeners that
        # read as it comes (the receiving port's tap, the sending port's tap) and listeners
        # that read only once the burst is over (a tap and the receive ring, consume=True),
        # which must drop all but the newest frames. None may see a frame before an earlier
        # one or twice, and each accounts for every frame: taken, or counted where it was
        # dropped (a tap entry it missed, a record the full receive ring overwrote).
        count = 2000
        tx, rx = self.bus(2), self.bus(3)
        self.cross(tx, rx)
        listeners = {"tap": rx, "sent, own tap": self.bus(2, receive_own_messages=True),
                     "tap, read late": self.bus(3), "consume, read late": self.bus(3, consume=True)}
        while listeners["consume, read late"].recv(0) is not None:  # what the crossing left in the ring
            pass
        counters = {name: bus.counters for name, bus in listeners.items()}
        numbers = {name: [] for name in listeners}

        def listen(name, quiet):
            bus, got = listeners[name], numbers[name]
            while not got or got[-1] != count - 1:
                msg = bus.recv(quiet)
                if msg is None:
                    break
                if msg.arbitration_id == 0x555:
                    got.append(int.from_bytes(msg.data[:4], "little"))

        threads = [threading.Thread(target=listen, args=(name, 15)) for name in ("tap", "sent, own tap")]
        for t in threads:
            t.start()
        code = ("import can\n"
                "bus = can.Bus(interface='loomcan', channel=2)\n"
                "msg = can.Message(arbitration_id=0x555, is_extended_id=False, data=bytes(8))\n"
                f"for n in range({count}):\n"
                "    msg.data[0:4] = n.to_bytes(4, 'little')\n"
                "    bus.send(msg)\n"
                "bus.shutdown()\n")
        sender = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        self.assertEqual(sender.returncode, 0, sender.stderr)
        for t in threads:
            t.join(60)
        for name in ("tap, read late", "consume, read late"):
            listen(name, 2)
        # A board reports a loss only as a flag: it says that frames were lost, not how many.
        hardware_lost = rx.counters["hardware_lost"] - counters["tap"]["hardware_lost"]
        for name, bus in listeners.items():
            with self.subTest(listener=name):
                got, before, after = numbers[name], counters[name], bus.counters
                self.assertEqual(got, sorted(set(got)), "a frame came before an earlier one, or twice")
                dropped = (after["can_in_overwritten"] - before["can_in_overwritten"] if name.startswith("consume")
                           else after["tap_missed"] - before["tap_missed"])
                if hardware_lost and name != "sent, own tap":
                    self.assertLessEqual(len(got) + dropped, count)
                    continue
                self.assertEqual(len(got) + dropped, count, f"taken {len(got)}, counted drops {dropped}")
                # The full tap and ring drop their oldest entries: the newest are all there.
                if name.endswith("read late"):
                    kept = lib.TAP_ENTRIES if name.startswith("tap") else lib.RING_SLOTS
                    self.assertEqual(got, list(range(count - kept, count)))
                else:
                    self.assertEqual(got[-1:], [count - 1])

    def test_2_a_stopped_engine_is_an_error_for_python_can_and_the_tools(self):
        tx, rx = self.bus(0), self.bus(1)
        dump = subprocess.Popen([os.path.join(BIN, "loomcan-dump"), "1"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: dump.poll() is None and dump.kill())
        time.sleep(0.3)
        stop(plant.pop("engine"))
        with self.assertRaisesRegex(can.CanOperationError, "the engine is not running"):
            tx.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x01"))
        with self.assertRaisesRegex(can.CanOperationError, "the engine is not running"):
            rx.recv(0.5)
        self.assertEqual(rx.state, can.BusState.ERROR)
        out, err = dump.communicate(timeout=20)
        self.assertEqual(dump.returncode, 1, out + err)
        self.assertIn("engine", err)
        done = subprocess.run([os.path.join(BIN, "loomcan-send"), "0", "123#01"], capture_output=True, text=True,
                              timeout=20)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
