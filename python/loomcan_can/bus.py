"""The python-can bus of one LoomCAN port."""

import ctypes
import logging
import time
from typing import List, Optional, Tuple

import can
from can.exceptions import CanInitializationError, CanOperationError

from . import _library as lib

log = logging.getLogger("can.loomcan")

# Baud-rate codes of LoomCAN_OpenCAN: 0-8.
_BIT_RATES = (10_000, 20_000, 50_000, 100_000, 125_000, 250_000, 500_000, 800_000, 1_000_000)
_DEFAULT_CODE = 6  # 500 kbit/s, for a port nobody has opened
_ACCEPT_ALL = (0, 0xFFFFFFFF)

# How often an empty receive ring is looked at again, in seconds.
POLL_INTERVAL = 0.001


def baud_rate_code(bitrate: int) -> int:
    """The baud-rate code (0-8) of a bit rate in bit/s; ValueError for other rates."""
    try:
        return _BIT_RATES.index(int(bitrate))
    except ValueError:
        raise ValueError(
            f"bit rate {bitrate} is not one of {', '.join(str(r) for r in _BIT_RATES)}"
        ) from None


def _port_number(channel) -> int:
    text = str(channel)
    if text.startswith("loomcan"):
        text = text[len("loomcan"):]
    if not text.isdigit():
        raise ValueError(f"channel {channel!r} is not a LoomCAN port (0-49 or 'loomcan0'-'loomcan49')")
    port = int(text)
    if port >= lib.PORT_COUNT:
        raise ValueError(f"channel {channel!r} is out of range: LoomCAN ports are 0-49")
    return port


def acceptance_filter(filters) -> Tuple[int, int]:
    """The port's hardware acceptance code and mask that let through at least every frame
    the python-can filters take; (0, 0xFFFFFFFF) takes everything.

    The controller has one filter over four bytes (byte 0 the least significant of the
    32-bit values; a mask bit 1 means "don't care"). An 11-bit identifier lies in byte 0
    (bits 10-3) and the top three bits of byte 1 (bits 2-0); a 29-bit identifier in bytes
    0-2 (bits 28-5) and the top five bits of byte 3 (bits 4-0). The two layouts differ,
    so only filters that all name the same frame format ("extended") are expressed; the
    identifier bits they all fix to the same value are compared, nothing else. The bus
    filters every frame again in Python, so the hardware only has to let too much through.
    """
    if not filters:
        return _ACCEPT_ALL
    formats = {f.get("extended") for f in filters}
    if len(formats) != 1 or None in formats:
        return _ACCEPT_ALL
    extended = formats.pop()
    bits = 29 if extended else 11
    all_ones = (1 << bits) - 1
    fixed, value = all_ones, None
    for f in filters:
        mask = f["can_mask"] & all_ones
        can_id = f["can_id"] & mask
        fixed &= mask
        if value is None:
            value = can_id
        else:
            fixed &= ~(value ^ can_id)
    value &= fixed
    if fixed == 0:
        return _ACCEPT_ALL

    def place(identifier_bits: int) -> int:
        # Where the identifier bits stand in the 32-bit value.
        if extended:
            top, low5 = identifier_bits >> 5, identifier_bits & 0x1F
            return ((top >> 16) & 0xFF) | (((top >> 8) & 0xFF) << 8) | ((top & 0xFF) << 16) | (low5 << 27)
        return (identifier_bits >> 3) | ((identifier_bits & 0x7) << 13)

    return place(value), 0xFFFFFFFF & ~place(fixed)


class LoomCANBus(can.BusABC):
    """One LoomCAN port as a python-can bus.

    :param channel: the LoomCAN port, 0-49 (or "loomcan3").
    :param bitrate: bit rate in bit/s (10000, 20000, 50000, 100000, 125000, 250000,
        500000, 800000 or 1000000). Without it a port another program has open keeps its
        setting, and a port nobody has opened is opened at 500 kbit/s.
    :param can_filters: python-can filters; expressed in the port's hardware acceptance
        filter where possible (see :func:`acceptance_filter`), always applied in Python.

    The engine must be running and map the port to hardware. Received messages carry
    the time at which they were taken from the port's receive ring. Each received frame
    goes to one program only: run one receiver per port.

    shutdown() leaves the port open: closing resets it, which would throw away frames
    still waiting in its transmit ring and cut off other programs using the port.
    """

    def __init__(self, channel, can_filters=None, bitrate: Optional[int] = None, **kwargs):
        self._lib = lib.load()
        self._port = _port_number(channel)
        self._code = baud_rate_code(bitrate) if bitrate is not None else None
        self._shut_down = False
        self._narrowed = False  # this bus wrote a hardware filter narrower than "everything"
        self.channel = channel
        self.channel_info = f"LoomCAN port {self._port}"

        status = ctypes.c_uint32()
        result = self._lib.LoomCAN_EngineStatus(ctypes.byref(status))
        if result != lib.OK:
            raise CanInitializationError(f"the LoomCAN hub is not usable (result {result})", result)
        if status.value != lib.ENGINE_READY:
            raise CanInitializationError(
                f"the LoomCAN engine is not running (status word {status.value}); start it with spindle"
            )
        mapped = _mapped_port_count(self._lib)
        if self._port >= mapped:
            raise CanInitializationError(
                f"port {self._port} has no hardware: the engine maps "
                + (f"ports 0-{mapped - 1}" if mapped else "no ports")
            )
        # Opens the port through _apply_filters.
        super().__init__(channel, can_filters=can_filters, **kwargs)

    def _apply_filters(self, filters) -> None:
        code, mask = acceptance_filter(filters)
        present_code = ctypes.c_uint8()
        present_acc, present_mask = ctypes.c_uint32(), ctypes.c_uint32()
        present = (
            self._lib.BOBN_ReadLoomCANSetting(
                self._port, ctypes.byref(present_code), ctypes.byref(present_acc), ctypes.byref(present_mask)
            )
            == lib.OK
        )
        if present and self._code is None and (code, mask) == _ACCEPT_ALL and not self._narrowed:
            return  # another program has the port open: keep its setting
        baud = self._code if self._code is not None else (present_code.value if present else _DEFAULT_CODE)
        result = self._lib.LoomCAN_OpenCANEx(self._port, baud, code, mask)
        if result != lib.OK:
            raise CanInitializationError(f"port {self._port} could not be opened (result {result})", result)
        self._narrowed = (code, mask) != _ACCEPT_ALL

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Stores the message in the port's transmit ring. While the ring is full the call
        waits for the engine to take frames, at most `timeout` seconds (None: no limit),
        and never overwrites a waiting frame."""
        self._check_open()
        if msg.is_fd or msg.is_error_frame:
            raise CanOperationError("LoomCAN ports send classic CAN data and remote frames only")
        if msg.dlc > 8:
            raise ValueError(f"a classic CAN frame carries at most 8 bytes, not {msg.dlc}")
        deadline = None if timeout is None else time.monotonic() + timeout
        waiting = ctypes.c_uint16()
        while (
            self._lib.BOBN_GetCAN_Out_TotalCount(self._port, ctypes.byref(waiting)) == lib.OK
            and waiting.value >= lib.RING_SLOTS
        ):
            if deadline is not None and time.monotonic() >= deadline:
                raise CanOperationError(f"port {self._port}'s transmit ring is full: the engine takes no frames")
            time.sleep(POLL_INTERVAL)
            self._check_open()
        data = (ctypes.c_uint8 * 8)(*bytes(msg.data)[:8])
        result = self._lib.LoomCAN_Send(
            self._port,
            msg.arbitration_id,
            1 if msg.is_extended_id else 0,
            1 if msg.is_remote_frame else 0,
            msg.dlc,
            data,
        )
        if result == lib.RING_OVERWRITTEN:
            log.warning("port %d's transmit ring was full; its oldest waiting frame was dropped", self._port)
        elif result != lib.OK:
            raise CanOperationError(f"sending on port {self._port} failed (result {result})", result)

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        deadline = None if timeout is None else time.monotonic() + timeout
        identifier = ctypes.c_uint32()
        mode, rtr, length = ctypes.c_uint8(), ctypes.c_uint8(), ctypes.c_uint8()
        data = (ctypes.c_uint8 * 8)()
        stamp = ctypes.c_uint64()
        while True:
            self._check_open()
            result = self._lib.LoomCAN_Receive(
                self._port,
                ctypes.byref(identifier),
                ctypes.byref(mode),
                ctypes.byref(rtr),
                ctypes.byref(length),
                data,
                ctypes.byref(stamp),
            )
            if result == lib.OK:
                remote = rtr.value != 0
                dlc = min(length.value, 8)
                msg = can.Message(
                    timestamp=time.time(),
                    arbitration_id=identifier.value,
                    is_extended_id=mode.value != 0,
                    is_remote_frame=remote,
                    dlc=dlc,
                    data=None if remote else bytes(data[:dlc]),
                    channel=self.channel,
                    is_rx=True,
                )
                return msg, False
            if result != lib.CANIN_EMPTY:
                raise CanOperationError(f"receiving on port {self._port} failed (result {result})", result)
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, False
                time.sleep(min(POLL_INTERVAL, left))
            else:
                time.sleep(POLL_INTERVAL)

    def flush_tx_buffer(self) -> None:
        self._check_open()
        self._lib.LoomCAN_ClearTxBuffer(self._port)

    def shutdown(self) -> None:
        if self._shut_down:
            return
        super().shutdown()
        self._shut_down = True

    def _check_open(self) -> None:
        if self._shut_down:
            raise CanOperationError(f"the bus of port {self._port} is shut down")

    @staticmethod
    def _detect_available_configs() -> List[dict]:
        try:
            library = lib.load()
            status = ctypes.c_uint32()
            if library.LoomCAN_EngineStatus(ctypes.byref(status)) != lib.OK or status.value != lib.ENGINE_READY:
                return []
            return [{"interface": "loomcan", "channel": p} for p in range(_mapped_port_count(library))]
        except Exception:  # noqa: BLE001 - detection never fails, it finds nothing
            return []


def _mapped_port_count(library) -> int:
    count = ctypes.c_uint8()
    types, ids = (ctypes.c_int32 * 50)(), (ctypes.c_int32 * 50)()
    local = (ctypes.c_uint8 * 50)()
    if library.LoomCAN_TotalCANPort(ctypes.byref(count), types, ids, local) != lib.OK:
        return 0
    return min(count.value, lib.PORT_COUNT)
