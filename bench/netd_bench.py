#!/usr/bin/python3
"""netd_bench: frames/s, loss and latency through loomcan-netd from python-can's socketcand
client, against python-can's "loomcan" interface on the same port in the same run.

Run from the repository, after building the release preset (or give another build
directory), with a hub of its own:

    tests/support/hub_sandbox.sh /usr/bin/python3 bench/netd_bench.py [build/release] [--fan-out-only] [--baseline-netd PATH]...

It starts loomcan-sim (a two-port board, both ports on one bus at 1 Mbit/s), spindle
--headless and loomcan-netd on 127.0.0.1 (port chosen by the system) as children, and stops
them by their pids. Every frame carries its sequence number (data bytes 0-3) and the
sender's CLOCK_MONOTONIC microseconds (bytes 4-7, low 32 bits), so each receiver counts
loss and measures latency on the same clock. Receivers run as processes of their own:

  local<N>   python-can, interface "loomcan", port N (takes the frames from its receive ring)
  remote     python-can, interface "socketcand", bus loomcan0 through loomcan-netd
  raw        a plain socket speaking the protocol, bus loomcan0 through loomcan-netd: TCP
             loses nothing, so this counts what loomcan-netd sent

Phases: (1) bus -> clients, frames sent back to back on port 1 (the bus limit);
(2) bus -> clients, paced at 1000 frames/s (latency without queueing); (3) clients -> bus,
the remote client sends into port 0 and port 1 receives, against the local interface sending;
(4) fan-out: 1, 4 and 8 raw clients on one bus, loomcan-netd's CPU time per frame and per
frame and client (from /proc/<pid>/stat). With `--baseline-netd PATH` (a loomcan-netd built
from an earlier version; repeatable) phase 4 runs that program too, in the same run, and
prints the ratios; `--fan-out-only` runs phase 4 alone.
"remote" receiving fewer frames than "raw" is loss inside python-can 4.1's socketcand
client (it drops a character after each 1024-byte chunk it parses, losing a frame split
across its reads), not in loomcan-netd.
"""
import json
import os
import socket
import statistics
import sys
import time

from bench_plant import Child, start_plant, wait_for

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BITS_PER_FRAME = 111  # 11-bit identifier, 8 data bytes, interframe space; no stuff bits
BIT_RATE = 1_000_000
FIRST_FRAME_S = 30.0


def now_us():
    return time.monotonic_ns() // 1000


def payload(seq):
    return seq.to_bytes(4, "little") + (now_us() & 0xFFFFFFFF).to_bytes(4, "little")


class Tally:
    """What one receiver saw of a stream."""

    def __init__(self):
        self.seqs = set()
        self.duplicates = 0
        self.latencies = []
        self.first = self.last = None

    def add(self, data):
        if len(data) != 8:
            return
        arrival = now_us()
        seq = int.from_bytes(data[0:4], "little")
        stamp = int.from_bytes(data[4:8], "little")
        if seq in self.seqs:
            self.duplicates += 1
        self.seqs.add(seq)
        self.latencies.append(((arrival & 0xFFFFFFFF) - stamp) % (1 << 32))
        self.first = self.first or arrival
        self.last = arrival

    def result(self):
        lat = sorted(self.latencies)
        span = (self.last - self.first) / 1e6 if self.first and self.last and self.last > self.first else 0
        return {
            "count": len(self.seqs), "duplicates": self.duplicates,
            "rate": (len(self.seqs) - 1) / span if span else 0,
            "median_us": statistics.median(lat) if lat else None,
            "p99_us": lat[int(len(lat) * 0.99)] if lat else None,
        }


# ---- receiver and sender processes -------------------------------------------------


def first_frame_wait(idle):
    """The "last frame" time a receiver starts with: the first frame may take up to
    FIRST_FRAME_S (the sender starts after the receivers, slowly on a loaded machine);
    after it, `idle` seconds without a frame end the receiver."""
    return time.monotonic() + FIRST_FRAME_S - idle


def role_receive(kind, count, netd_port, idle):
    import logging

    import can

    # python-can 4.1's socketcand client logs every frame it cannot parse (see phase 1).
    logging.getLogger("can.interfaces.socketcand").setLevel(logging.CRITICAL)

    tally = Tally()
    deadline_idle = idle
    if kind.startswith("raw"):
        sock = socket.create_connection(("127.0.0.1", netd_port), timeout=5)
        sock.sendall(b"< open loomcan0 >< rawmode >")
        buffer = b""
        print("ready", flush=True)
        sock.settimeout(0.2)
        last = first_frame_wait(idle)
        while len(tally.seqs) < count and time.monotonic() - last < deadline_idle:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            buffer += chunk
            while b">" in buffer:
                end = buffer.index(b">") + 1
                words = buffer[:end].decode("ascii").split()
                buffer = buffer[end:]
                if len(words) >= 5 and words[1] == "frame":
                    tally.add(bytes.fromhex(words[4]) if len(words) > 5 else b"")
                    last = time.monotonic()  # the replies before the frames do not count
        sock.close()
    else:
        if kind.startswith("local"):
            bus = can.Bus(interface="loomcan", channel=int(kind[5:]))
        else:
            bus = can.Bus(interface="socketcand", host="127.0.0.1", port=netd_port, channel="loomcan0")
        print("ready", flush=True)
        last = first_frame_wait(idle)
        while len(tally.seqs) < count and time.monotonic() - last < deadline_idle:
            m = bus.recv(timeout=0.2)
            if m is not None:
                last = time.monotonic()
                tally.add(bytes(m.data))
        bus.shutdown()
    print(json.dumps(tally.result()), flush=True)


def role_send(kind, count, netd_port, pace):
    import can

    if kind.startswith("local"):
        bus = can.Bus(interface="loomcan", channel=int(kind[5:]))
    else:
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=netd_port, channel="loomcan0")
    print("ready", flush=True)
    sys.stdin.readline()
    start = time.monotonic()
    for seq in range(count):
        if pace:
            delay = start + seq / pace - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=payload(seq)))
    elapsed = time.monotonic() - start
    time.sleep(0.5)
    bus.shutdown()
    print(json.dumps({"rate": count / elapsed}), flush=True)


# ---- the bench --------------------------------------------------------------------------


def run_phase(env, netd_port, receivers, sender, count, pace):
    me = [sys.executable, os.path.abspath(__file__)]
    procs = {}
    for kind in receivers:
        procs[kind] = Child(me + ["--receive", kind, str(count), str(netd_port)], env, pipes=True)
        if procs[kind].line() != "ready":
            sys.exit(f"netd_bench: receiver {kind} did not start")
    send = Child(me + ["--send", sender, str(count), str(netd_port), str(pace)], env, pipes=True)
    if send.line() != "ready":
        sys.exit(f"netd_bench: sender {sender} did not start")
    time.sleep(0.3)  # the receivers' rawmode grace
    send.proc.stdin.write(b"go\n")
    send.proc.stdin.flush()
    sent = json.loads(send.line())
    send.proc.wait()
    got = {k: json.loads(p.line()) for k, p in procs.items()}
    for p in procs.values():
        p.proc.wait()
    return sent, got


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_netd(program, env, log, children):
    """Starts a loomcan-netd on 127.0.0.1, on a port the system chooses; (child, port)."""
    child = Child([program, "--listen", "127.0.0.1:0"], env, log=log)
    children.append(child)
    found = []

    def listening():
        text = open(log).read() if os.path.exists(log) else ""
        for word in text.split():
            if word.startswith("127.0.0.1:"):
                found.append(int(word.split(":")[1]))
                return True
        return False

    if not wait_for(listening, 10):
        sys.exit(f"netd_bench: {program} did not start")
    return child, found[0]


def fan_out(env, programs, scratch, children, count):
    """Phase 4: {title: {clients: (cpu_s, frames the poorest client got)}}. The programs
    run side by side and take turns at each number of clients, so that a change in the
    machine's load falls on all of them alike."""
    running = {}
    for i, (title, program) in enumerate(programs):
        running[title] = start_netd(program, env, os.path.join(scratch, f"netd-fan-out-{i}.log"), children)
    out = {title: {} for title, _ in programs}
    for clients in (1, 4, 8):
        for title, (child, port) in running.items():
            before = cpu_seconds(child.proc.pid)
            sent, got = run_phase(env, port, [f"raw{i}" for i in range(clients)], "local1", count, 0)
            out[title][clients] = (cpu_seconds(child.proc.pid) - before, min(r["count"] for r in got.values()))
    for child, _ in running.values():
        child.stop()
        children.remove(child)
    return out


def show(title, count, sent, got):
    print(f"\n== {title}: {count} frames, sender {sent['rate']:.0f} frames/s")
    for kind, r in got.items():
        lost = count - r["count"]
        print(f"  {kind:7s} got {r['count']:6d} lost {lost:6d} ({100.0 * lost / count:5.2f}%) dup {r['duplicates']}"
              f"  {r['rate']:7.0f} frames/s  latency median {r['median_us'] or 0:8.0f} us  p99 {r['p99_us'] or 0:8.0f} us")


def main(args):
    baselines = []
    while "--baseline-netd" in args:
        i = args.index("--baseline-netd")
        baselines.append(os.path.abspath(args[i + 1]))
        del args[i:i + 2]
    fan_out_only = "--fan-out-only" in args
    if fan_out_only:
        args.remove("--fan-out-only")
    build = os.path.abspath(args[0] if args else os.path.join(REPO, "build", "release"))
    bindir, libdir = os.path.join(build, "bin"), os.path.join(build, "lib")
    if "LOOMCAN_HUB" not in os.environ:
        sys.exit("netd_bench: run it through tests/support/hub_sandbox.sh (a hub of its own)")
    scratch = os.environ.get("LOOMCAN_TEST_SCRATCH") or "/tmp"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(build, "python"), os.path.join(REPO, "python")])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["LOOMCAN_LIBRARY"] = os.path.join(libdir, "libloomcan.so")
    env["LOOMCAN_BOBBIN_LIBRARY"] = os.path.join(libdir, "libbobbin.so")

    children = []
    try:
        env = start_plant("netd_bench", bindir, "bus line\nboard b2 vendor=0x10B5 device=0x9030 subvendor=0x4F52 "
                          "subsystem=0xC210 ports=2 bus=line\n", scratch, env, children)
        import ctypes

        lib = ctypes.CDLL(env["LOOMCAN_LIBRARY"])
        for port in (0, 1):
            lib.LoomCAN_OpenCAN(port, 8)  # 1 Mbit/s
        # The board's workers may still be configuring until a frame crosses the bus.
        data = (ctypes.c_uint8 * 8)()
        fields = (ctypes.c_uint32(), ctypes.c_uint8(), ctypes.c_uint8(), ctypes.c_uint8(), ctypes.c_uint64())
        def crossed():
            lib.LoomCAN_Send(1, 0x7E0, 0, 0, 0, data)
            time.sleep(0.1)
            got = False
            while lib.LoomCAN_Receive(0, *(ctypes.byref(x) for x in fields[:4]), data, ctypes.byref(fields[4])) == 0:
                got = True
            return got
        if not wait_for(crossed, 20):
            sys.exit("netd_bench: no frame crossed the bus")

        if not fan_out_only:
            netd_log = os.path.join(scratch, "netd.log")
            _, port = start_netd(os.path.join(bindir, "loomcan-netd"), env, netd_log, children)

            print(f"netd_bench: bus limit at {BIT_RATE // 1000} kbit/s about {BIT_RATE / BITS_PER_FRAME:.0f} frames/s "
                  f"(8-byte frames of {BITS_PER_FRAME} bits without stuff bits); latency is arrival minus the "
                  f"sender's time before its send call")
            n = 20000
            sent, got = run_phase(env, port, ["local0", "remote", "raw"], "local1", n, 0)
            show("1. bus -> clients, back to back", n, sent, got)
            n = 3000
            sent, got = run_phase(env, port, ["local0", "remote", "raw"], "local1", n, 1000)
            show("2. bus -> clients, paced at 1000 frames/s", n, sent, got)
            if got["local0"]["median_us"] is not None and got["raw"]["median_us"] is not None:
                print(f"  added by loomcan-netd (raw vs local median): {got['raw']['median_us'] - got['local0']['median_us']:.0f} us;"
                      f" through python-can's socketcand client: {(got['remote']['median_us'] or 0) - got['local0']['median_us']:.0f} us")
            n = 10000
            sent_l, got_l = run_phase(env, port, ["local1"], "local0", n, 0)
            sent_r, got_r = run_phase(env, port, ["local1"], "remote", n, 0)
            print(f"\n== 3. clients -> bus (port 0), back to back: {n} frames, received on port 1")
            for title, s, g in (("local sender ", sent_l, got_l), ("remote sender", sent_r, got_r)):
                r = g["local1"]
                print(f"  {title} sent {s['rate']:7.0f} frames/s; port 1 got {r['count']:6d} (lost {n - r['count']}) "
                      f"at {r['rate']:7.0f} frames/s, latency median {r['median_us'] or 0:8.0f} us")
            print("\n== loomcan-netd's log of the clients' ends")
            for line in open(netd_log):
                if " closed: " in line or " refused: " in line:
                    print("  " + line.rstrip())

        n = 20000
        programs = [("this build", os.path.join(bindir, "loomcan-netd"))]
        programs += [(os.path.basename(b), b) for b in baselines]
        results = fan_out(env, programs, scratch, children, n)
        print(f"\n== 4. fan-out: {n} frames back to back on one bus to 1, 4 and 8 raw clients; loomcan-netd's CPU")
        for title, r in results.items():
            for clients, (cpu, least) in r.items():
                print(f"  {title:22s} {clients} clients: {cpu:6.2f} CPU-s, {1e6 * cpu / n:6.1f} us per frame, "
                      f"{1e6 * cpu / n / clients:6.1f} us per frame and client (each client got >= {least})")
        for _, b in programs[1:]:
            title = os.path.basename(b)
            for clients in (1, 4, 8):
                new, old = results["this build"][clients][0], results[title][clients][0]
                print(f"  {clients} clients: CPU of this build / {title} = {new / old if old else float('nan'):.2f}")
    finally:
        for c in reversed(children):
            c.stop()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--receive":
        role_receive(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), idle=3.0)
    elif len(sys.argv) > 1 and sys.argv[1] == "--send":
        role_send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    else:
        main(sys.argv[1:])
