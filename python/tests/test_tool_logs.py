"""loomcan-dump's log lines and loomcan-send's frame texts against python-can's reader
and writer of the same log format, the way users combine the tools."""

import ctypes
import glob
import io
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import can

from hub_engine import HubEngine

TOOLS = sys.argv.pop(1)  # directory of loomcan-dump and loomcan-send
engine = HubEngine()

FRAMES = [
    can.Message(arbitration_id=0x123, data=[0xAB, 0x01], is_extended_id=False),
    can.Message(arbitration_id=0x1ABCDEF0, data=[0x11], is_extended_id=True),
    can.Message(arbitration_id=0x123, is_remote_frame=True, dlc=4, is_extended_id=False),
    can.Message(arbitration_id=0x7FF, data=range(8), is_extended_id=False),
    can.Message(arbitration_id=0x5, is_remote_frame=True, dlc=0, is_extended_id=True),
]


def fields(msg):
    return (msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, msg.dlc, bytes(msg.data or b""))


class ToolLogTest(unittest.TestCase):
    def setUp(self):
        engine.reset()
        engine.publish(4)

    def test_python_can_reads_the_dump_log(self):
        for msg in FRAMES:
            engine.deliver(3, msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, bytes(msg.data), msg.dlc)
        done = subprocess.run([os.path.join(TOOLS, "loomcan-dump"), "--consume", "--backlog", "-L", "3", "-n", str(len(FRAMES))],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        with tempfile.NamedTemporaryFile("w", suffix=".log", dir=os.environ.get("LOOMCAN_TEST_SCRATCH")) as log:
            log.write(done.stdout)
            log.flush()
            read = list(can.CanutilsLogReader(log.name))
        self.assertEqual([fields(m) for m in read], [fields(m) for m in FRAMES])
        self.assertEqual({m.channel for m in read}, {"loomcan3"})

    def test_send_takes_the_frames_python_can_writes(self):
        out = io.StringIO()
        writer = can.CanutilsLogWriter(out, channel="loomcan2")
        for msg in FRAMES:
            writer.on_message_received(msg)
        texts = [line.split()[2] for line in out.getvalue().splitlines()]
        done = subprocess.run([os.path.join(TOOLS, "loomcan-send"), "loomcan2"] + texts,
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        sent = [(i, e, r, n, bytes(d[:0 if r else n])) for i, e, r, n, d in engine.take_sent(2)]
        # This writer puts remote requests down without their length ("123#R").
        expected = [fields(m)[:3] + (0 if m.is_remote_frame else m.dlc, bytes(m.data)) for m in FRAMES]
        self.assertEqual(sent, expected)


    def dump(self, args, ready_after=0.5, **kwargs):
        """Starts loomcan-dump; returns it once it had time to open its taps."""
        proc = subprocess.Popen([os.path.join(TOOLS, "loomcan-dump")] + args, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, **kwargs)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        time.sleep(ready_after)
        return proc

    def test_several_ports_come_out_in_the_order_of_their_stamps(self):
        # Port 2's frame reaches its tap first, but port 3's was stamped earlier (as a sent
        # frame is before the receiver stamps it): the log is in time order, never backwards.
        proc = self.dump(["-L", "any", "-n", "4"])
        now = engine.now_us()
        engine.deliver(2, 0x200, timestamp=now - 40)
        engine.deliver(3, 0x300, timestamp=now - 65)
        engine.deliver(1, 0x100, timestamp=now - 30)
        engine.deliver(0, 0x000, timestamp=now - 90)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        lines = out.splitlines()
        self.assertEqual([line.split()[2] for line in lines], ["000#", "300#", "200#", "100#"])
        stamps = [float(line.split()[0].strip("()")) for line in lines]
        self.assertEqual(stamps, sorted(stamps))

    def test_log_file_direction_and_error_frames(self):
        scratch = tempfile.mkdtemp(dir=os.environ.get("LOOMCAN_TEST_SCRATCH"))
        logging = self.dump(["-l", "3", "-n", "2"], cwd=scratch)
        listing = self.dump(["-x", "-e", "3", "-n", "4"])
        engine.deliver(3, 0x123, data=b"\xab")
        lib = ctypes.CDLL(os.environ["LOOMCAN_LIBRARY"])
        lib.LoomCAN_Send(3, 0x456, 0, 0, 0, None)
        engine.transmit(3)
        engine.lib.BOBN_AddPortCounts(ctypes.c_uint32(3), ctypes.c_uint32(1), ctypes.c_uint32(1))
        out, err = listing.communicate(timeout=30)
        self.assertEqual(listing.returncode, 0, err)
        lines = out.splitlines()
        self.assertRegex(lines[0], r"loomcan3  RX - - +123 +\[1\]  AB$")
        self.assertRegex(lines[1], r"loomcan3  TX - - +456 +\[0\]$")
        self.assertEqual(sorted(re.sub(r"\s+", " ", line).strip() for line in lines[2:]),
                         ["loomcan3 RX - - 20000004 [8] 00 01 00 00 00 00 00 00 ERRORFRAME",
                          "loomcan3 RX - - 20000080 [8] 00 00 00 00 00 00 00 00 ERRORFRAME"])
        out, err = logging.communicate(timeout=30)
        self.assertEqual((logging.returncode, out), (0, ""), err)
        self.assertIn("Enabling Logfile 'candump-", err)
        [path] = glob.glob(os.path.join(scratch, "candump-*.log"))
        self.assertRegex(os.path.basename(path), r"^candump-\d{4}-\d\d-\d\d_\d{6}\.log$")
        read = list(can.CanutilsLogReader(path))
        self.assertEqual([(m.arbitration_id, m.is_rx) for m in read], [(0x123, True), (0x456, False)])

    def test_gen_measures_its_rate_over_the_intervals_and_takes_a_gap(self):
        cases = [(["-r", "100", "-n", "2"], "100.0 asked for"), (["-g", "20", "-n", "3"], "50.0 asked for")]
        for args, asked in cases:
            with self.subTest(args=args):
                done = subprocess.run([os.path.join(TOOLS, "loomcan-gen"), "2"] + args, capture_output=True,
                                      text=True, timeout=30)
                engine.take_sent(2)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(asked, done.stdout)
                achieved = float(re.search(r"\(([\d.]+) frames/s", done.stdout).group(1))
                # Paced: never above what was asked (n frames over n intervals was twice that).
                self.assertLessEqual(achieved, float(asked.split()[0]) * 1.01, done.stdout)
        done = subprocess.run([os.path.join(TOOLS, "loomcan-gen"), "2", "-g", "5", "-r", "10"], capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(done.returncode, 2, done.stdout)

    def test_ports_watch_shows_the_table_until_interrupted(self):
        proc = subprocess.Popen([os.path.join(TOOLS, "loomcan-ports"), "--watch", "-i", "0.2"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertGreaterEqual(out.count("hardware status"), 2, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
