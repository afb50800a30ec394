"""Plays the engine's part on a hub for tests, through ctypes on libbobbin.so: publishes
status and mapping, puts received frames into CAN In rings, takes what applications sent
from CAN Out rings, and can relay one port's CAN Out to another port's CAN In.

Records are built here byte by byte from the documented layout (32 bytes as the engine
moves them: timestamp u64 @0, mode @8, identifier u32 @9, RTR @13, length @14, data @15),
never by the code under test."""

import ctypes
import os
import struct
import threading
import time

READY = 10002

# Test processes work in the sandbox's scratch directory, so that nothing they or the
# programs they start write lands in the source or build tree.
if os.environ.get("LOOMCAN_TEST_SCRATCH"):
    os.chdir(os.environ["LOOMCAN_TEST_SCRATCH"])
_u8, _u16, _u32, _i32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int32


def _bobbin_path():
    explicit = os.environ.get("LOOMCAN_BOBBIN_LIBRARY")
    if explicit:
        return explicit
    return os.path.join(os.path.dirname(os.environ["LOOMCAN_LIBRARY"]), "libbobbin.so.0")


class HubEngine:
    def __init__(self, path=None):
        self.lib = ctypes.CDLL(path or _bobbin_path())
        v, P = ctypes.c_void_p, ctypes.POINTER
        prototypes = {
            "BOBN_WriteStatus": [_u32], "BOBN_WriteVer": [_u32],
            "BOBN_WriteModuleInfo": [_u8, P(_i32), P(_i32), P(_u8)],
            "BOBN_WriteLoomCANMapping": [_u8, P(_i32), P(_i32), P(_u8)],
            "BOBN_WriteCAN_In": [_u32, _u32, v], "BOBN_ReadCAN_Out": [_u32, _u32, v],
            "BOBN_WriteCAN_Out": [_u32, _u32, v],
            "BOBN_ReadLoomCANSetting": [_u32, P(_u8), P(_u32), P(_u32)],
            "BOBN_WriteLoomCANSetting": [_u32, _u8, _u32, _u32], "BOBN_ClearLoomCANSetting": [_u32],
            "BOBN_ClearCAN_In": [_u32], "BOBN_ClearCAN_Out": [_u32],
            "BOBN_GetCAN_Out_TotalCount": [_u32, P(_u16)], "BOBN_GetCAN_In_TotalCount": [_u32, P(_u16)],
            "BOBN_WriteHWStatus": [_u32, _i32],
            "BOBN_TapAppend": [_u32, _u32, v, ctypes.c_uint64],
            "BOBN_TapAppendFrom": [_u32, _u32, v, ctypes.c_uint64, v],
            "BOBN_ReadCAN_OutSender": [_u32, _u32, v, v],
            "BOBN_ReportReadiness": [_u32], "BOBN_WritePortReadiness": [_u32, _u32, _u32],
            "BOBN_ReadPortReadiness": [_u32, v],
        }
        for name, argtypes in prototypes.items():
            function = getattr(self.lib, name)
            function.argtypes = argtypes
            function.restype = _u32
        self._relay_stop = threading.Event()
        self._relay_thread = None

    def publish(self, port_count, status=READY):
        """A mapping of `port_count` Gannet converters at 127.0.0.x, then the status."""
        n = port_count
        types = (_i32 * 50)(*([1000] * n))
        ids = (_i32 * 50)(*[0x7F000001 + i for i in range(n)])
        ones = (_u8 * 50)(*([1] * n))
        self.lib.BOBN_WriteVer(_u32(512))
        self.lib.BOBN_WriteModuleInfo(_u8(n), types, ids, ones)
        self.lib.BOBN_WriteLoomCANMapping(_u8(n), types, ids, ones)
        self.lib.BOBN_WriteStatus(_u32(status))

    def reset(self):
        for port in range(50):
            self.lib.BOBN_ClearCAN_In(_u32(port))
            self.lib.BOBN_ClearCAN_Out(_u32(port))
            self.lib.BOBN_ClearLoomCANSetting(_u32(port))

    @staticmethod
    def record(identifier, extended=False, remote=False, data=b"", length=None, timestamp=0):
        length = len(data) if length is None else length
        body = struct.pack("<QBIBB", timestamp, 1 if extended else 0, identifier, 1 if remote else 0, length)
        return body + bytes(data).ljust(8, b"\0") + bytes(32 - 23)

    @staticmethod
    def now_us():
        return int(time.monotonic() * 1e6)

    def deliver(self, port, identifier, extended=False, remote=False, data=b"", length=None, timestamp=0):
        """A frame from the bus, as a worker stores it: into CAN In and onto the port's tap
        (stamped with its arrival when the hardware gives no time)."""
        raw = self.record(identifier, extended, remote, data, length, timestamp)
        buf = (ctypes.c_uint8 * 32).from_buffer_copy(raw)
        result = self.lib.BOBN_WriteCAN_In(_u32(port), _u32(32), buf)
        assert result in (0, 1002), result
        result = self.lib.BOBN_TapAppend(_u32(port), _u32(0), buf, ctypes.c_uint64(timestamp or self.now_us()))
        assert result == 0, result

    def transmit(self, port):
        """Sends what waits in the port's CAN Out ring, as a worker does: each record leaves
        the ring and goes onto the tap as sent, with its sender. Returns the records."""
        out = []
        buf, sender = (ctypes.c_uint8 * 32)(), (_u32 * 2)()
        while self.lib.BOBN_ReadCAN_OutSender(_u32(port), _u32(32), buf, sender) == 0:
            self.lib.BOBN_TapAppendFrom(_u32(port), _u32(1), buf, ctypes.c_uint64(self.now_us()), sender)
            out.append(self.decode(bytes(buf)))
        return out

    def readiness(self, port):
        """(setting serial, configured serial, phase, reported)."""
        r = (_u32 * 4)()
        self.lib.BOBN_ReadPortReadiness(_u32(port), r)
        return tuple(r)

    def take_sent(self, port):
        """Every record waiting in the port's CAN Out ring, as (id, extended, remote, length, data)."""
        out = []
        buf = (ctypes.c_uint8 * 32)()
        while self.lib.BOBN_ReadCAN_Out(_u32(port), _u32(32), buf) == 0:
            out.append(self.decode(bytes(buf)))
        return out

    def take_one(self, port):
        buf = (ctypes.c_uint8 * 32)()
        return self.lib.BOBN_ReadCAN_Out(_u32(port), _u32(32), buf) == 0

    @staticmethod
    def decode(raw):
        _, mode, identifier, rtr, length = struct.unpack_from("<QBIBB", raw)
        return identifier, mode == 1, rtr == 1, length, raw[15:23]

    def setting(self, port):
        """(baud-rate code, acceptance code, acceptance mask), or None when the port is not open."""
        code, acc, mask = _u8(), _u32(), _u32()
        if self.lib.BOBN_ReadLoomCANSetting(_u32(port), ctypes.byref(code), ctypes.byref(acc), ctypes.byref(mask)):
            return None
        return code.value, acc.value, mask.value

    def out_count(self, port):
        count = _u16()
        self.lib.BOBN_GetCAN_Out_TotalCount(_u32(port), ctypes.byref(count))
        return count.value

    def start_relay(self, pairs):
        """Moves what is sent on port a to port b's CAN In for every (a, b), as two ports on
        one bus would, until stop_relay()."""
        def relay():
            buf, sender = (ctypes.c_uint8 * 32)(), (_u32 * 2)()
            while not self._relay_stop.is_set():
                moved = False
                for a, b in pairs:
                    while self.lib.BOBN_ReadCAN_OutSender(_u32(a), _u32(32), buf, sender) == 0:
                        stamp = ctypes.c_uint64(self.now_us())
                        self.lib.BOBN_TapAppendFrom(_u32(a), _u32(1), buf, stamp, sender)
                        self.lib.BOBN_WriteCAN_In(_u32(b), _u32(32), buf)
                        self.lib.BOBN_TapAppend(_u32(b), _u32(0), buf, stamp)
                        moved = True
                if not moved:
                    time.sleep(0.001)

        self._relay_stop.clear()
        self._relay_thread = threading.Thread(target=relay, daemon=True)
        self._relay_thread.start()

    def stop_relay(self):
        self._relay_stop.set()
        if self._relay_thread:
            self._relay_thread.join(5)
