"""loomcan-dump's log lines and loomcan-send's frame texts against python-can's reader
and writer of the same log format, the way users combine the tools."""

import io
import os
import subprocess
import sys
import tempfile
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
