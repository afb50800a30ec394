"""ctypes declarations of the LoomCAN client API (libloomcan.so) and the few hub calls
(libbobbin.so, loaded with it) that the interface needs."""

import ctypes
import os
import threading

from can.exceptions import CanInterfaceNotImplementedError

# Hub result codes (loomcan/bobbin.h).
OK = 0
CANIN_EMPTY = 1001
RING_OVERWRITTEN = 1002
WAIT_TIMED_OUT = 1120
ENGINE_NOT_RUNNING = 1130
TAP_SENT = 1
TAP_ENTRIES = 1024

ENGINE_READY = 10002
NO_SETTING = 1005

# LoomCAN_PortState.
PORT_CLOSED, PORT_CONFIGURING, PORT_READY, PORT_UNREPORTED = 0, 1, 2, 3

# Hardware status words (the engine's worker writes one per port): 0 working, 1997100 no
# port setting yet; the board's and the high-speed USB converter's bus-off results.
HW_WORKING = 0
HW_NO_SETTING = 1997100
HW_BUS_OFF = (1997500 + 7, 1997400 + 10)
PORT_COUNT = 50
RING_SLOTS = 1000

_u8, _u16, _u32, _i32, _u64 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int32, ctypes.c_uint64
_P = ctypes.POINTER


class TapCursor(ctypes.Structure):
    _fields_ = [("port", _u32), ("reserved", _u32), ("next", _u64), ("missed_total", _u64)]


class TapFrame(ctypes.Structure):
    _fields_ = [
        ("sequence", _u64),
        ("missed", _u64),
        ("timestamp", _u64),
        ("identifier", _u32),
        ("mode", _u8),
        ("rtr", _u8),
        ("length", _u8),
        ("direction", _u8),
        ("data", _u8 * 8),
    ]


class Message(ctypes.Structure):
    _fields_ = [
        ("timestamp", _u64),
        ("identifier", _u32),
        ("mode", _u8),
        ("rtr", _u8),
        ("length", _u8),
        ("reserved", _u8),
        ("data", _u8 * 8),
    ]


class Sender(ctypes.Structure):
    _fields_ = [("pid", _u32), ("tag", _u32)]


class PortCounters(ctypes.Structure):
    _fields_ = [
        ("can_in_overwritten", _u64),
        ("hardware_lost", _u64),
        ("bus_errors", _u64),
        ("bus_load_percent", _u32),
        ("lines_dropped", _u32),
    ]


_PROTOTYPES = {
    "LoomCAN_EngineStatus": [_P(_u32)],
    "LoomCAN_TotalCANPort": [_P(_u8), _P(_i32), _P(_i32), _P(_u8)],
    "LoomCAN_OpenCANEx": [_u32, _u8, _u32, _u32],
    "LoomCAN_Send": [_u32, _u32, _u8, _u8, _u8, _P(_u8)],
    "LoomCAN_Receive": [_u32, _P(_u32), _P(_u8), _P(_u8), _P(_u8), _P(_u8), _P(_u64)],
    "LoomCAN_ClearTxBuffer": [_u32],
    "BOBN_ReadLoomCANSetting": [_u32, _P(_u8), _P(_u32), _P(_u32)],
    "LoomCAN_SendWait": [_u32, _u32, _u8, _u8, _u8, _P(_u8), _i32],
    "LoomCAN_ReceiveMany": [_u32, _P(Message), _u32, _P(_u32)],
    "LoomCAN_WaitReceive": [_u32, _i32],
    "LoomCAN_ReceiveFd": [_u32],
    "LoomCAN_TapOpen": [_u32, _P(TapCursor)],
    "LoomCAN_TapRead": [_P(TapCursor), _i32, _P(TapFrame)],
    "LoomCAN_PortCounters": [_u32, _P(PortCounters)],
    "BOBN_ReadHWStatus": [_u32, _P(_i32)],
    "LoomCAN_SendWaitAs": [_u32, _u32, _u32, _u8, _u8, _u8, _P(_u8), _i32],
    "LoomCAN_TapReadMany": [_P(TapCursor), _i32, _P(TapFrame), _P(Sender), _u32, _P(_u32)],
    "LoomCAN_PortState": [_u32, _P(_u32)],
    "LoomCAN_WaitPortReady": [_u32, _i32],
}
# Results other than a 32-bit result code.
_RESTYPES = {"LoomCAN_ReceiveFd": _i32}

_lock = threading.Lock()
_library = None


def _candidates():
    explicit = os.environ.get("LOOMCAN_LIBRARY")
    if explicit:
        return [explicit]
    found = []
    try:
        from . import _config  # written when the package is installed

        found.append(os.path.join(_config.LIBRARY_DIR, "libloomcan.so.0"))
    except ImportError:
        pass
    found.append("libloomcan.so.0")
    return found


def load():
    """The client API library, loaded once per process: LOOMCAN_LIBRARY (a full path),
    else the library beside this installed package, else the system's search path."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        errors = []
        for path in _candidates():
            try:
                library = ctypes.CDLL(path)
            except OSError as error:
                errors.append(str(error))
                continue
            for name, argtypes in _PROTOTYPES.items():
                function = getattr(library, name)
                function.argtypes = argtypes
                function.restype = _RESTYPES.get(name, _u32)
            _library = library
            return library
        raise CanInterfaceNotImplementedError("libloomcan.so could not be loaded: " + "; ".join(errors))
