"""The python-can bus of one LoomCAN port."""

import collections
import ctypes
import itertools
import logging
import os
import threading
import time
from typing import List, Optional, Tuple

import can
from can.exceptions import CanInitializationError, CanInterfaceNotImplementedError, CanOperationError

from . import _library as lib

log = logging.getLogger("can.loomcan")

# Baud-rate codes of LoomCAN_OpenCAN: 0-8.
_BIT_RATES = (10_000, 20_000, 50_000, 100_000, 125_000, 250_000, 500_000, 800_000, 1_000_000)
_DEFAULT_CODE = 6  # 500 kbit/s, for a port nobody has opened
_ACCEPT_ALL = (0, 0xFFFFFFFF)

# How long can.Bus waits for a port whose hardware is being set up, in seconds.
DEFAULT_READY_TIMEOUT = 5.0

# Waits are taken in slices of this many microseconds, so a shutdown from another thread
# is noticed; a frame (or room in the transmit ring) ends a wait at once.
_WAIT_SLICE_US = 200_000

# recv() takes up to this many waiting records from the receive ring in one call and hands
# them out one by one.
_RECEIVE_BATCH = 64


# A time stamp up to this far ahead of our CLOCK_MONOTONIC is still read as that clock
# (the engine stamps on another core a moment before we read the clock here).
_CLOCK_SLACK_S = 1.0


class TimeStamps:
    """Turns the microsecond time stamps of LoomCAN records into python-can's seconds since
    the epoch.

    Which clock a stamp counts depends on the port's hardware. The Tarrock converters and
    the boards report their own receive time in microseconds (the stand-in driver
    libraries of the simulated plant count CLOCK_MONOTONIC); the Gannet, Plover and Dunlin
    converters give none, so their receive-ring records carry 0 and their tap entries the
    engine's CLOCK_MONOTONIC in microseconds at the moment the frame arrived. A stamp that
    is not ahead of this machine's CLOCK_MONOTONIC is read as that clock and placed on the
    wall clock: epoch = stamp + (time.time() - time.monotonic()), the distance of the two
    clocks taken when the bus is made. A stamp ahead of
    it comes from a hardware clock with an epoch of its own: the first such frame is placed
    at the time it is read, later ones at their distance from it (again after the hardware
    clock went back, as when the device was reset). A stamp of 0 (no time known) gives the
    time the frame is read.
    """

    def __init__(self):
        # The distance of the two clocks, taken once: distances between frames are exactly
        # those of their stamps.
        self._wall_minus_mono = time.time() - time.monotonic()
        self._offset = None  # seconds to add to a hardware stamp of its own clock
        self._last = 0

    def epoch(self, stamp_us: int) -> float:
        now = time.time()
        if stamp_us == 0:
            return now
        stamp = stamp_us / 1e6
        if stamp <= time.monotonic() + _CLOCK_SLACK_S:
            return stamp + self._wall_minus_mono
        if self._offset is None or stamp_us < self._last:
            self._offset = now - stamp
        self._last = stamp_us
        return stamp + self._offset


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


_tag_lock = threading.Lock()
_tags = itertools.count(1)


def _next_tag() -> int:
    """A tag no other bus of this process has (1 and up; 0 is a plain send's)."""
    with _tag_lock:
        return next(_tags) & 0xFFFFFFFF or next(_tags)


def _acceptance_pair(acceptance) -> Optional[Tuple[int, int]]:
    if acceptance is None:
        return None
    try:
        code, mask = (int(v) for v in acceptance)
    except (TypeError, ValueError):
        raise ValueError(f"acceptance must be (code, mask), not {acceptance!r}") from None
    if not (0 <= code <= 0xFFFFFFFF and 0 <= mask <= 0xFFFFFFFF):
        raise ValueError(f"acceptance code and mask are 32-bit values, not {acceptance!r}")
    return code, mask


def acceptance_filter(filters) -> Tuple[int, int]:
    """The port's hardware acceptance code and mask that let through at least every frame
    the python-can filters take; (0, 0xFFFFFFFF) takes everything.

    The controller has one filter over four bytes (byte 0 the least significant of the
    32-bit values; a mask bit 1 means "don't care"). An 11-bit identifier lies in byte 0
    (bits 10-3) and the top three bits of byte 1 (bits 2-0); a 29-bit identifier in bytes
    0-2 (bits 28-5) and the top five bits of byte 3 (bits 4-0). The two layouts differ,
    so only filters that all name the same frame format ("extended") are expressed; the
    identifier bits they all fix to the same value are compared, nothing else. For the
    ``acceptance`` keyword of a bus (the hardware filter of every program on the port);
    the bus applies its python-can filters in Python, so the hardware only has to let too
    much through.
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
    """One LoomCAN port as a python-can bus, with the semantics of a socket of the kernel's
    CAN layer.

    :param channel: the LoomCAN port, 0-49 (or "loomcan3").
    :param bitrate: bit rate in bit/s (10000, 20000, 50000, 100000, 125000, 250000,
        500000, 800000 or 1000000). Without it a port another program has open keeps its
        setting, and a port nobody has opened is opened at 500 kbit/s.
    :param can_filters: python-can filters, applied to this bus alone (in Python); they
        never reach the hardware, and other programs and buses on the port are not touched.
    :param acceptance: ``(code, mask)``: the port's hardware acceptance filter (Gannet
        converters and boards; a mask bit 1 means "don't care"), for every program on the
        port, as the setting's bit rate is. Without it the port keeps the filter it has
        (a port nobody has opened takes every frame). :func:`acceptance_filter` computes
        one that lets at least the frames of python-can filters through.
    :param receive_own_messages: also hand back the frames this bus sent (``is_rx`` False).
    :param consume: take frames from the port's receive ring instead of listening on its
        tap (the old single-consumer behaviour: each received frame goes to one program
        only, frames waiting from before come first, sent frames are never seen).
    :param ready_timeout: seconds to wait for the port to be ready (its worker sets the
        hardware up after a new setting: about a third of a second on a board, up to a
        second or two on an Ethernet converter); CanInitializationError after that. None
        does not wait.

    By default every bus listens on the port's tap from the moment it is made: it sees every
    frame the port receives and every frame other programs (and other buses of this program)
    send on the port, with ``is_rx`` False for sent ones, never a frame from before it was
    made, and takes nothing away from anybody. A bus that falls more than the tap's 1024
    frames behind loses the oldest: it logs that once and counts them (``counters``,
    ``tap_missed``).

    The engine must be running and map the port to hardware; once it stops, send() and
    recv() raise CanOperationError ("the engine is not running"). Received messages carry
    the record's time stamp in seconds since the epoch (see :class:`TimeStamps`).

    recv() takes every frame waiting (up to 64) in one call and hands them out one by one.
    Waiting never polls: recv() sleeps on the port's doorbell. With consume=True, fileno()
    gives a descriptor that is readable while frames wait, so can.Notifier with an asyncio
    loop needs no thread. counters (and state) report the port's loss and load counters.

    shutdown() leaves the port open: closing resets it, which would throw away frames
    still waiting in its transmit ring and cut off other programs using the port.
    """

    def __init__(
        self,
        channel,
        can_filters=None,
        bitrate: Optional[int] = None,
        receive_own_messages: bool = False,
        acceptance: Optional[Tuple[int, int]] = None,
        consume: bool = False,
        ready_timeout: Optional[float] = DEFAULT_READY_TIMEOUT,
        **kwargs,
    ):
        if kwargs.get("fd"):
            raise CanInterfaceNotImplementedError("LoomCAN ports carry classic CAN frames only, not CAN FD")
        if consume and receive_own_messages:
            raise ValueError("consume=True takes frames from the receive ring, where sent frames never come")
        self._lib = lib.load()
        self._tap = None
        self._port = _port_number(channel)
        self._code = baud_rate_code(bitrate) if bitrate is not None else None
        self._acceptance = _acceptance_pair(acceptance)
        self._consume = bool(consume)
        self._receive_own = bool(receive_own_messages)
        self._shut_down = False
        self._stamps = TimeStamps()
        # Frames taken in one call and not yet returned by recv().
        self._pending = collections.deque()
        self._batch = (lib.Message * _RECEIVE_BATCH)()
        self._tap_frames = (lib.TapFrame * _RECEIVE_BATCH)()
        self._tap_senders = (lib.Sender * _RECEIVE_BATCH)()
        self._tap_missed = 0
        self._send_wait_as = self._lib.LoomCAN_SendWaitAs
        # Who this bus is on the tap: the process and a tag of this bus's own.
        self._pid = os.getpid()
        self._tag = _next_tag()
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
        self._open()
        if ready_timeout is not None:
            self._wait_ready(ready_timeout)
        super().__init__(channel, can_filters=can_filters, **kwargs)
        if not self._consume:
            self._tap = lib.TapCursor()
            result = self._lib.LoomCAN_TapOpen(self._port, ctypes.byref(self._tap))
            if result != lib.OK:
                raise CanInitializationError(f"port {self._port}'s tap could not be opened (result {result})", result)
        self._bus_errors_at_start = self.counters["bus_errors"]

    def _open(self) -> None:
        """Stores the port's setting when this bus asks for one the port does not have yet:
        a bit rate, an acceptance filter, or any setting for a port nobody has open."""
        present_code = ctypes.c_uint8()
        present_acc, present_mask = ctypes.c_uint32(), ctypes.c_uint32()
        present = (
            self._lib.BOBN_ReadLoomCANSetting(
                self._port, ctypes.byref(present_code), ctypes.byref(present_acc), ctypes.byref(present_mask)
            )
            == lib.OK
        )
        if present:
            wanted = (
                self._code if self._code is not None else present_code.value,
                *(self._acceptance or (present_acc.value, present_mask.value)),
            )
            if wanted == (present_code.value, present_acc.value, present_mask.value):
                return  # in force already
        else:
            wanted = (self._code if self._code is not None else _DEFAULT_CODE, *(self._acceptance or _ACCEPT_ALL))
        result = self._lib.LoomCAN_OpenCANEx(self._port, *wanted)
        if result != lib.OK:
            raise CanInitializationError(f"port {self._port} could not be opened (result {result})", result)

    def _wait_ready(self, seconds: float) -> None:
        result = self._lib.LoomCAN_WaitPortReady(self._port, max(0, int(seconds * 1000)))
        if result == lib.OK:
            return
        if result == lib.WAIT_TIMED_OUT:
            word = ctypes.c_int32()
            self._lib.BOBN_ReadHWStatus(self._port, ctypes.byref(word))
            raise CanInitializationError(
                f"port {self._port} is still being configured after {seconds:g} s "
                f"(hardware status word {word.value})"
            )
        if result == lib.ENGINE_NOT_RUNNING:
            raise CanInitializationError(f"the engine is not running (status word {self._engine_status()})")
        if result == lib.NO_SETTING:
            raise CanInitializationError(f"port {self._port} was closed by another program while it was opened")
        raise CanInitializationError(f"port {self._port} did not become ready (result {result})", result)

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Stores the message in the port's transmit ring. While the ring is full the call
        waits for the engine to take frames, at most `timeout` seconds (None: no limit),
        and never overwrites a waiting frame."""
        self._check_open()
        if msg.is_fd or msg.is_error_frame:
            raise CanOperationError("LoomCAN ports send classic CAN data and remote frames only")
        if msg.dlc > 8:
            raise ValueError(f"a classic CAN frame carries at most 8 bytes, not {msg.dlc}")
        limit = 0x20000000 if msg.is_extended_id else 0x800
        if not 0 <= msg.arbitration_id < limit:
            raise ValueError(
                f"identifier 0x{msg.arbitration_id:X} is out of range for a "
                + ("29-bit identifier (at most 0x1FFFFFFF)" if msg.is_extended_id else "11-bit identifier (at most 0x7FF)")
            )
        deadline = None if timeout is None else time.monotonic() + timeout
        data = (ctypes.c_uint8 * 8)(*bytes(msg.data)[:8])
        extended, remote = 1 if msg.is_extended_id else 0, 1 if msg.is_remote_frame else 0
        while True:
            # One call: it looks at the engine, waits while the ring is full (in slices, so a
            # shutdown from another thread is noticed) and stores the frame.
            left = None if deadline is None else deadline - time.monotonic()
            slice_ms = _WAIT_SLICE_US // 1000 if left is None else max(0, min(_WAIT_SLICE_US // 1000, int(left * 1000)))
            result = self._send_wait_as(
                self._port, self._tag, msg.arbitration_id, extended, remote, msg.dlc, data, slice_ms
            )
            if result != lib.WAIT_TIMED_OUT:
                break
            if deadline is not None and time.monotonic() >= deadline:
                raise CanOperationError(f"port {self._port}'s transmit ring is full: the engine takes no frames")
            self._check_open()
        if result == lib.ENGINE_NOT_RUNNING:
            raise CanOperationError(f"the engine is not running (status word {self._engine_status()})")
        if result == lib.RING_OVERWRITTEN:
            log.warning("port %d's transmit ring was full; its oldest waiting frame was dropped", self._port)
        elif result != lib.OK:
            raise CanOperationError(f"sending on port {self._port} failed (result {result})", result)

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        if self._pending:
            return self._pending.popleft(), False
        if self._tap is not None:
            return self._recv_tap(timeout), False
        deadline = None if timeout is None else time.monotonic() + timeout
        batch, taken = self._batch, ctypes.c_uint32()
        while True:
            self._check_open()
            # One call takes every record waiting (up to the batch's size): the cost of a
            # frame is then the making of its Message, not a call into the library.
            result = self._lib.LoomCAN_ReceiveMany(self._port, batch, len(batch), ctypes.byref(taken))
            if result == lib.OK:
                for m in batch[: taken.value]:
                    self._pending.append(self._message(m, True))
                return self._pending.popleft(), False
            if result != lib.CANIN_EMPTY:
                raise CanOperationError(f"receiving on port {self._port} failed (result {result})", result)
            self._check_engine()
            # Sleep on the port's doorbell until a frame comes (in slices, so a shutdown
            # from another thread is noticed).
            if deadline is None:
                wait_ms = _WAIT_SLICE_US // 1000
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, False
                wait_ms = max(1, min(_WAIT_SLICE_US // 1000, int(left * 1000 + 0.999)))
            self._lib.LoomCAN_WaitReceive(self._port, wait_ms)

    def _message(self, record, is_rx: bool) -> can.Message:
        """A python-can Message of a library record (lib.Message or lib.TapFrame)."""
        remote = record.rtr != 0
        dlc = min(record.length, 8)
        return can.Message(
            timestamp=self._stamps.epoch(record.timestamp),
            arbitration_id=record.identifier,
            is_extended_id=record.mode != 0,
            is_remote_frame=remote,
            dlc=dlc,
            data=None if remote else bytes(record.data[:dlc]),
            channel=self.channel,
            is_rx=is_rx,
        )

    def _recv_tap(self, timeout: Optional[float]) -> Optional[can.Message]:
        deadline = None if timeout is None else time.monotonic() + timeout
        frames, senders, taken = self._tap_frames, self._tap_senders, ctypes.c_uint32()
        while True:
            self._check_open()
            if deadline is None:
                wait_ms = _WAIT_SLICE_US // 1000
            else:
                wait_ms = max(0, min(_WAIT_SLICE_US // 1000, int((deadline - time.monotonic()) * 1000 + 0.999)))
            result = self._lib.LoomCAN_TapReadMany(
                ctypes.byref(self._tap), wait_ms, frames, senders, len(frames), ctypes.byref(taken)
            )
            if result == lib.OK:
                for frame, sender in zip(frames[: taken.value], senders[: taken.value]):
                    if frame.missed:
                        self._note_missed(frame.missed)
                    sent = frame.direction == lib.TAP_SENT
                    if sent and not self._receive_own and sender.pid == self._pid and sender.tag == self._tag:
                        continue  # this bus's own frame
                    self._pending.append(self._message(frame, not sent))
                if self._pending:
                    return self._pending.popleft()
            elif result != lib.CANIN_EMPTY:
                raise CanOperationError(f"listening on port {self._port} failed (result {result})", result)
            else:
                self._check_engine()
            if deadline is not None and time.monotonic() >= deadline:
                return None

    def _note_missed(self, missed: int) -> None:
        if self._tap_missed == 0:
            log.warning(
                "port %d: this bus fell more than the tap's %d frames behind and missed %d; "
                "later losses are only counted (counters['tap_missed'])",
                self._port,
                lib.TAP_ENTRIES,
                missed,
            )
        self._tap_missed += missed

    def fileno(self) -> int:
        """With consume=True, a descriptor that is readable while frames wait in the port's
        receive ring (for select, poll and asyncio; can.Notifier with a loop uses it instead
        of a thread). -1 when listening on the tap (the default)."""
        if self._tap is not None:
            return -1
        return self._lib.LoomCAN_ReceiveFd(self._port)

    @property
    def counters(self) -> dict:
        """The port's loss and load counters: records the full receive ring dropped
        (can_in_overwritten), frames the hardware reported lost (hardware_lost), bus
        errors, the bus load in percent over the last second, the converter lines that were
        no frame texts and were dropped (lines_dropped; 0 on board and Tarrock ports), and
        the tap entries this bus missed because it fell too far behind (tap_missed)."""
        c = lib.PortCounters()
        result = self._lib.LoomCAN_PortCounters(self._port, ctypes.byref(c))
        if result != lib.OK:
            raise CanOperationError(f"port {self._port}'s counters are unreadable (result {result})", result)
        return {
            "can_in_overwritten": c.can_in_overwritten,
            "hardware_lost": c.hardware_lost,
            "bus_errors": c.bus_errors,
            "bus_load_percent": c.bus_load_percent,
            "lines_dropped": c.lines_dropped,
            "tap_missed": self._tap_missed,
        }

    @property
    def state(self) -> can.BusState:
        """Follows the port's hardware status word: ERROR while the controller is bus-off,
        the port is being configured (no frame moves: see :attr:`configuring`) or the engine
        is not running, PASSIVE while the worker reports any other trouble (a lost
        connection, a refused configuration) or the hardware reported bus errors since this
        bus was made, else ACTIVE (the counters property gives the figures)."""
        if self._engine_status() != lib.ENGINE_READY:
            return can.BusState.ERROR
        if self.configuring:
            return can.BusState.ERROR
        word = ctypes.c_int32()
        if self._lib.BOBN_ReadHWStatus(self._port, ctypes.byref(word)) != lib.OK:
            return can.BusState.ERROR
        if word.value in lib.HW_BUS_OFF:
            return can.BusState.ERROR
        if word.value not in (lib.HW_WORKING, lib.HW_NO_SETTING):
            return can.BusState.PASSIVE
        return can.BusState.PASSIVE if self.counters["bus_errors"] > self._bus_errors_at_start else can.BusState.ACTIVE

    @state.setter
    def state(self, new_state: can.BusState) -> None:
        """A LoomCAN port is always an active node: ACTIVE is accepted (and changes
        nothing); listen-only operation (PASSIVE) cannot be set, NotImplementedError."""
        if new_state != can.BusState.ACTIVE:
            raise NotImplementedError(f"LoomCAN ports cannot be set to {new_state}: they always take part in the bus")

    @property
    def configuring(self) -> bool:
        """True while the port's worker sets its hardware up for the newest setting: frames
        on the bus are not heard meanwhile."""
        state = ctypes.c_uint32()
        if self._lib.LoomCAN_PortState(self._port, ctypes.byref(state)) != lib.OK:
            return False
        return state.value == lib.PORT_CONFIGURING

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

    def _engine_status(self) -> int:
        status = ctypes.c_uint32()
        if self._lib.LoomCAN_EngineStatus(ctypes.byref(status)) != lib.OK:
            return 0
        return status.value

    def _check_engine(self) -> None:
        # The hub reports the engine stopped (10000) once its process is gone, however it
        # ended; nothing would take frames from the transmit ring or fill the receive ring.
        status = self._engine_status()
        if status != lib.ENGINE_READY:
            raise CanOperationError(f"the engine is not running (status word {status})")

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
