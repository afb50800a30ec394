#!/usr/bin/python3
"""python_can_bench: messages/s and processor time per message through python-can's
"loomcan" interface, sender and receiver in two processes, on a 1 Mbit/s bus that the
simulated plant paces at its line rate and on one it leaves unpaced, against python-can's
own "virtual" interface (sender and receiver threads of one process: the interface is
in-process only) in the same run.

Run from the repository, after building the release preset (or give another build
directory), with a hub of its own:

    tests/support/hub_sandbox.sh /usr/bin/python3 bench/python_can_bench.py [build/release] [frames]

A third case measures the interface alone: records put straight into a port's receive ring,
taken by recv() in the same process (nothing between but the library).

Then the latencies a python-can user meets, with a sender putting frames on the paced bus
every millisecond: from can.Bus(..., bitrate=...) returning on a port nobody had open to the
first frame the bus hears (against a bus that does not wait for the port to be ready, as
before), and from set_filters() to the next frame it lets through (against a change of the
port's hardware acceptance filter, which configures the port again). Medians of several
rounds each.

It starts loomcan-sim (two two-port boards, one on a paced bus, one on an unpaced bus, every
port at 1 Mbit/s) and spindle --headless as children and stops them by their pids. Every
frame carries its sequence number, so the receiver counts loss and order: a frame that comes
after a later one is out of order, a number that never comes is lost. Below each run a line
accounts for every frame: sent = received + the drops the hub counted (the transmit ring,
the hardware, the tap a listener fell behind on or, with consume=True, the receive ring) +
what nothing counted. The unpaced bus is run twice, with a listener on the tap (every bus's
default) and with consume=True. Processor time is user + system time of the process (sender
or receiver) divided by the frames it handled.
"""
import json
import logging
import os
import resource
import sys
import threading
import time

from bench_plant import Child, start_plant, wait_for

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BITS_PER_FRAME = 111  # 11-bit identifier, 8 data bytes, interframe space; no stuff bits


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


class Receiver:
    """Takes frames until `count` came or the bus stayed quiet for `idle` seconds.

    Every frame carries its number. A frame numbered below the highest one taken before it
    arrived after a later frame: out of order (a second copy of a frame is a duplicate). A
    number that never comes is a lost frame: a gap is a loss, not an order fault."""

    def __init__(self, count):
        self.count, self.got, self.out_of_order, self.duplicates = count, 0, 0, 0
        self.seen = bytearray(count)
        self.first = self.last = None

    def run(self, bus, idle):
        highest = -1
        while self.got < self.count:
            # Once the last frame came, whatever is still missing was lost: a short wait.
            msg = bus.recv(idle if highest < self.count - 1 else 0.5)
            if msg is None:
                break
            seq = int.from_bytes(msg.data[:4], "little")
            if 0 <= seq < self.count:
                if self.seen[seq]:
                    self.duplicates += 1
                self.seen[seq] = 1
            if seq < highest:
                self.out_of_order += 1
            highest = max(highest, seq)
            self.got += 1
            self.last = time.monotonic()
            if self.first is None:
                self.first = self.last

    def result(self, cpu):
        span = (self.last - self.first) if self.got > 1 else 0
        return {"count": self.got, "distinct": sum(self.seen), "out_of_order": self.out_of_order,
                "duplicates": self.duplicates, "rate": (self.got - 1) / span if span else 0,
                "cpu_us": 1e6 * cpu / self.got if self.got else 0}


class RingFullCount(logging.Handler):
    """Counts the sends whose transmit ring was full and dropped its oldest waiting frame
    (the interface logs each one)."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.count = 0

    def emit(self, record):
        if "transmit ring was full" in record.getMessage():
            self.count += 1


def send_all(bus, count, can):
    msg = can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(8))
    start = time.monotonic()
    for seq in range(count):
        msg.data[0:4] = seq.to_bytes(4, "little")
        bus.send(msg)
    return time.monotonic() - start


def role(kind, port, count):
    import ctypes

    import can

    # Throughput through the tap (every bus's default); "consume" takes the receive ring;
    # drain and tapdrain fill the receive ring or the tap themselves.
    bus = can.Bus(interface="loomcan", channel=port, consume=kind in ("drain", "consume"))
    if kind == "consume":
        # Records a run before left in the receive ring would come first.
        ctypes.CDLL(os.environ["LOOMCAN_LIBRARY"]).LoomCAN_ClearRxBuffer(port)
    ring_full = RingFullCount()
    logging.getLogger("can.loomcan").addHandler(ring_full)
    try:
        print("ready", flush=True)
        sys.stdin.readline()
        cpu0 = cpu_seconds()
        if kind in ("drain", "tapdrain"):
            print(json.dumps(drain(port, count, tap=kind == "tapdrain")), flush=True)
        elif kind in ("receive", "consume"):
            before = bus.counters
            r = Receiver(count)
            r.run(bus, 3.0)
            result = r.result(cpu_seconds() - cpu0)
            after = bus.counters
            # Where lost frames went: overwritten in the receive ring, lost by the hardware,
            # or missed on the tap by a listener that fell behind.
            for key in ("can_in_overwritten", "hardware_lost", "tap_missed"):
                result[key] = after[key] - before[key]
            result["consume"] = kind == "consume"
            print(json.dumps(result), flush=True)
        else:
            seconds = send_all(bus, count, can)
            cpu = cpu_seconds() - cpu0
            print(json.dumps({"rate": count / seconds, "cpu_us": 1e6 * cpu / count, "ring_full": ring_full.count}),
                  flush=True)
    finally:
        bus.shutdown()


def drain(port, count, tap=False):
    """The interface alone: records are put into the port's receive ring directly (or with
    `tap` into its tap journal), 1000 at a time, not timed; then recv() takes them; rate and
    processor time of the recv() calls."""
    import ctypes
    import struct

    import can

    bus = can.Bus(interface="loomcan", channel=port, consume=not tap)
    hub = ctypes.CDLL(os.environ["LOOMCAN_LIBRARY"])  # its hub library's calls resolve through it
    record = (ctypes.c_uint8 * 32)()
    seconds = cpu = 0.0
    got = out_of_order = 0
    try:
        while got < count:
            n = min(1000, count - got)
            for seq in range(got, got + n):
                struct.pack_into("<QBIBB8s", record, 0, 0, 0, 0x123, 0, 8, seq.to_bytes(4, "little") + bytes(4))
                if tap:
                    hub.BOBN_TapAppend(ctypes.c_uint32(port), ctypes.c_uint32(0), record, ctypes.c_uint64(1))
                else:
                    hub.BOBN_WriteCAN_In(ctypes.c_uint32(port), ctypes.c_uint32(32), record)
            t0, c0 = time.monotonic(), cpu_seconds()
            for seq in range(got, got + n):
                msg = bus.recv(1.0)
                if msg is None or int.from_bytes(msg.data[:4], "little") != seq:
                    out_of_order += 1
            seconds += time.monotonic() - t0
            cpu += cpu_seconds() - c0
            got += n
    finally:
        bus.shutdown()
    return {"count": got, "out_of_order": out_of_order, "rate": got / seconds, "cpu_us": 1e6 * cpu / got}


def run_virtual(count):
    import can

    channel = f"bench-{os.getpid()}"
    tx = can.Bus(interface="virtual", channel=channel)
    rx = can.Bus(interface="virtual", channel=channel)
    r = Receiver(count)
    rx_cpu = [0.0]

    def receive():
        t0 = time.thread_time()
        r.run(rx, 3.0)
        rx_cpu[0] = time.thread_time() - t0

    thread = threading.Thread(target=receive)
    thread.start()
    t0 = time.thread_time()
    seconds = send_all(tx, count, can)
    tx_cpu = time.thread_time() - t0
    thread.join()
    tx.shutdown()
    rx.shutdown()
    return {"rate": count / seconds, "cpu_us": 1e6 * tx_cpu / count}, r.result(rx_cpu[0])


def run_loomcan(env, tx_port, rx_port, count, kind="receive"):
    me = [sys.executable, os.path.abspath(__file__)]
    rx = Child(me + ["--role", kind, str(rx_port), str(count)], env, pipes=True)
    tx = Child(me + ["--role", "send", str(tx_port), str(count)], env, pipes=True)
    try:
        if rx.line() != "ready" or tx.line() != "ready":
            sys.exit("python_can_bench: a role did not start")
        rx.tell("go")
        tx.tell("go")
        sent = json.loads(tx.line())
        got = json.loads(rx.line())
        return sent, got
    finally:
        tx.stop()
        rx.stop()


def show(name, count, sent, got):
    lost = count - got["distinct"]
    print(f"  {name:26s} send {sent['rate']:8.0f} msg/s {sent['cpu_us']:6.1f} us cpu/msg | "
          f"receive {got['rate']:8.0f} msg/s {got['cpu_us']:6.1f} us cpu/msg | lost {lost} out of order {got['out_of_order']}"
          + (f" (receive ring overwrote {got['can_in_overwritten']}, hardware lost {got['hardware_lost']}, "
             f"tap missed {got['tap_missed']})" if "hardware_lost" in got else ""))


def account(count, sent, got):
    """Where every frame went: sent = received + counted drops (+ what nothing counted).

    The drops that concern a listener: the transmit ring's (a send that found it full;
    the interface waits for room, so none), then the hardware's (a board reports a loss
    only as a flag: one count however many frames it lost), then the tap's entries the
    listener missed, or with consume=True the receive ring's overwritten records."""
    ring = got.get("can_in_overwritten", 0) if got.get("consume") else got.get("tap_missed", 0)
    ring_name = "receive ring overwrote" if got.get("consume") else "tap missed"
    counted = sent.get("ring_full", 0) + got.get("hardware_lost", 0) + ring
    received = got["distinct"]
    print(f"    sent {count} = received {received} + counted drops {counted} (transmit ring full "
          f"{sent.get('ring_full', 0)}, hardware lost {got.get('hardware_lost', 0)}, {ring_name} {ring})"
          f" + not counted {count - received - counted} | out of order {got['out_of_order']}"
          f" duplicates {got['duplicates']}")


class Ticker:
    """Sends 0x100 and 0x200 in turn on a port, one frame a millisecond, until stopped."""

    def __init__(self, lib, port):
        self.lib, self.port, self.stop_flag = lib, port, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        import ctypes

        data = (ctypes.c_uint8 * 8)()
        n = 0
        while not self.stop_flag.is_set():
            self.lib.LoomCAN_Send(self.port, 0x100 if n % 2 == 0 else 0x200, 0, 0, 8, data)
            n += 1
            time.sleep(0.001)

    def stop(self):
        self.stop_flag.set()
        self.thread.join(5)


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else float("nan")


def first_frame_after(bus, limit=5.0, identifier=None):
    """Seconds from now to the first frame (with `identifier`) the bus hears, or None."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        msg = bus.recv(limit)
        if msg is not None and (identifier is None or msg.arbitration_id == identifier):
            return time.monotonic() - start
    return None


def latencies(lib, rounds):
    """Open-to-first-frame and set_filters-to-next-frame on port 1 of the paced bus, with
    port 0 sending; each against its old way, measured in the same run."""
    import ctypes

    # python-can found its interfaces when it was first imported (before the source tree was
    # on the path here): the bus class itself.
    from loomcan_can import LoomCANBus

    def fresh_port():
        # Nobody has port 1 open: its worker resets it and waits for a setting.
        lib.LoomCAN_CloseCAN(1)
        state = ctypes.c_uint32()
        wait_for(lambda: lib.LoomCAN_PortState(1, ctypes.byref(state)) == 0 and state.value == 0, 5)
        time.sleep(0.6)  # the reset's pause

    ticker = Ticker(lib, 0)
    try:
        opened = {"waits for the port": [], "returns at once (before)": []}
        for i in range(rounds):
            for name, timeout in (("waits for the port", 5.0), ("returns at once (before)", None)):
                fresh_port()
                bus = LoomCANBus(channel=1, bitrate=1000000, ready_timeout=timeout)
                took = first_frame_after(bus)
                bus.shutdown()
                if took is not None:
                    opened[name].append(took)
        filtered = {"set_filters (per bus)": [], "hardware acceptance change (before)": []}
        bus = LoomCANBus(channel=1, bitrate=1000000)
        # 11-bit identifiers 0x100 and 0x200 on a board: acceptance code byte 0 holds bits 10-3.
        hardware = {0x100: (0x20, 0xFFFF1F00), 0x200: (0x40, 0xFFFF1F00)}
        for i in range(rounds):
            want = 0x200 if i % 2 == 0 else 0x100
            first_frame_after(bus, 1.0)
            bus.set_filters([{"can_id": want, "can_mask": 0x7FF, "extended": False}])
            took = first_frame_after(bus, 5.0, want)
            if took is not None:
                filtered["set_filters (per bus)"].append(took)
        bus.set_filters(None)
        for i in range(rounds):
            want = 0x200 if i % 2 == 0 else 0x100
            start = time.monotonic()
            lib.LoomCAN_OpenCANEx(1, 8, *(ctypes.c_uint32(v) for v in hardware[want]))
            took = first_frame_after(bus, 5.0, want)
            if took is not None:
                filtered["hardware acceptance change (before)"].append(took)
        lib.LoomCAN_OpenCANEx(1, 8, 0, ctypes.c_uint32(0xFFFFFFFF))
        bus.shutdown()
    finally:
        ticker.stop()
    return opened, filtered


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build", "release"))
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    bindir, libdir = os.path.join(build, "bin"), os.path.join(build, "lib")
    if "LOOMCAN_HUB" not in os.environ:
        sys.exit("python_can_bench: run it through tests/support/hub_sandbox.sh (a hub of its own)")
    scratch = os.environ.get("LOOMCAN_TEST_SCRATCH") or "/tmp"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(REPO, "python")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["LOOMCAN_LIBRARY"] = os.path.join(libdir, "libloomcan.so.0")

    children = []
    try:
        env = start_plant("python_can_bench", bindir,
                          "bus paced\nbus fast pacing=off\n"
                          "board b1 vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 ports=2 bus=paced\n"
                          "board b2 vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 ports=2 bus=fast\n",
                          scratch, env, children)
        import ctypes

        lib = ctypes.CDLL(env["LOOMCAN_LIBRARY"])
        n = ctypes.c_uint8()
        arrays = [(ctypes.c_int32 * 50)(), (ctypes.c_int32 * 50)(), (ctypes.c_uint8 * 50)()]
        lib.LoomCAN_TotalCANPort(ctypes.byref(n), *arrays)
        if n.value < 4:
            sys.exit(f"python_can_bench: the engine maps {n.value} ports, not 4")
        data = (ctypes.c_uint8 * 8)()
        fields = (ctypes.c_uint32(), ctypes.c_uint8(), ctypes.c_uint8(), ctypes.c_uint8(), ctypes.c_uint64())
        for port in range(4):
            lib.LoomCAN_OpenCAN(port, 8)  # 1 Mbit/s

        def crossed(tx, rx):
            lib.LoomCAN_Send(tx, 0x7E0, 0, 0, 0, data)
            time.sleep(0.1)
            got = False
            while lib.LoomCAN_Receive(rx, *(ctypes.byref(x) for x in fields[:4]), data, ctypes.byref(fields[4])) == 0:
                got = True
            return got

        for tx, rx in ((0, 1), (2, 3)):
            if not wait_for(lambda: crossed(tx, rx), 20):
                sys.exit(f"python_can_bench: no frame crossed from port {tx} to port {rx}")

        print(f"python_can_bench: {count} frames of 8 bytes each way; the paced 1 Mbit/s bus carries about "
              f"{1_000_000 / BITS_PER_FRAME:.0f} frames/s ({BITS_PER_FRAME} bits without stuff bits)")
        sent, got = run_virtual(count)
        show("virtual (one process)", count, sent, got)
        virtual_rate = got["rate"]
        account(count, sent, got)
        sent, got = run_loomcan(env, 2, 3, count)
        show("loomcan, unpaced bus", count, sent, got)
        account(count, sent, got)
        print(f"  unpaced receive rate / virtual receive rate: {got['rate'] / virtual_rate:.2f}")
        sent, got = run_loomcan(env, 2, 3, count, "consume")
        show("loomcan, unpaced, consume", count, sent, got)
        account(count, sent, got)
        me = [sys.executable, os.path.abspath(__file__)]
        for kind, name in (("drain", "loomcan recv() alone"), ("tapdrain", "loomcan recv() alone, tap")):
            child = Child(me + ["--role", kind, "3", str(count)], env, pipes=True)
            try:
                if child.line() != "ready":
                    sys.exit(f"python_can_bench: the {kind} role did not start")
                child.tell("go")
                got = json.loads(child.line())
            finally:
                child.stop()
            print(f"  {name:26s} {'':36s}| receive {got['rate']:8.0f} msg/s {got['cpu_us']:6.1f} us cpu/msg"
                  f" | out of order {got['out_of_order']}")
            print(f"  {name[8:]} rate / virtual receive rate: {got['rate'] / virtual_rate:.2f}")
        paced = min(count, 10000)
        sent, got = run_loomcan(env, 0, 1, paced)
        show(f"loomcan, paced ({paced} frames)", paced, sent, got)
        account(paced, sent, got)

        rounds = 9
        # The latencies are measured in this process: the interface from the source tree.
        sys.path.insert(0, os.path.join(REPO, "python"))
        os.environ["LOOMCAN_LIBRARY"] = env["LOOMCAN_LIBRARY"]
        opened, filtered = latencies(lib, rounds)
        print(f"latencies on the paced bus, a frame every millisecond, median of {rounds} rounds (goal < 50 ms):")
        for title, figures in (("can.Bus(bitrate=...) returned -> first frame heard", opened),
                               ("set_filters() -> next matching frame", filtered)):
            print(f"  {title}:")
            for name, values in figures.items():
                print(f"    {name:38s} {1000 * median(values):8.1f} ms  ({len(values)} of {rounds} rounds heard one)")
    finally:
        for c in reversed(children):
            c.stop()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--role":
        role(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
