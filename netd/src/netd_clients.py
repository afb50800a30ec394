"""Remote clients of loomcan-netd for netd_plant_test (run with /usr/bin/python3).

usage: netd_clients.py PORT

Two python-can socketcand clients (a, b) and one client speaking the protocol itself (raw)
on bus loomcan0 of 127.0.0.1:PORT. Prints "ready" once all three are in raw mode, then
expects the test to send INBOUND from the bus; sends OUTBOUND and prints "sent"; then
checks that broken clients are closed alone. Exit status 0 when every check held; every
wait has a deadline.
"""
import socket
import sys
import time

import can

HOST = "127.0.0.1"
PORT = int(sys.argv[1])

# Sent by the test on the bus (keep in step with netd_plant_test.cpp).
INBOUND_ELEMENTS = [
    "< frame 123 {} AB01 >",
    "< frame 7FF {}  >",
    "< frame 1ABCDEF0 {} 0102030405060708 >",
    "< frame 00000005 {} FF >",
    "< rtr 456 {} 3 >",
    "< rtr 1AAAAAAA {} 0 >",
]
INBOUND_DATA = [(0x123, b"\xab\x01"), (0x7FF, b""), (0x1ABCDEF0, bytes(range(1, 9))), (0x5, b"\xff")]


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


class RawClient:
    def __init__(self, bus="loomcan0", raw=True):
        self.sock = socket.create_connection((HOST, PORT), timeout=5)
        self.buffer = b""
        self.expect("< hi >")
        if bus is None:
            return
        self.send(f"< open {bus} >")
        self.expect("< ok >")
        if raw:
            self.send("< rawmode >")
            self.expect("< ok >")

    def send(self, text):
        self.sock.sendall(text.encode("ascii"))

    def element(self, timeout=5.0):
        """The next element, or None when the server closed the connection."""
        deadline = time.monotonic() + timeout
        while b">" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                fail(f"no element within {timeout} s (have {self.buffer!r})")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return None
            self.buffer += chunk
        end = self.buffer.index(b">") + 1
        text, self.buffer = self.buffer[:end].decode("ascii").strip(), self.buffer[end:]
        return text

    def expect(self, text):
        got = self.element()
        if got != text:
            fail(f"expected {text!r}, got {got!r}")

    def expect_closed(self):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if self.element() is None:
                return
        fail("the server kept a broken client")


def strip_time(element):
    # "< frame ID SEC.USEC ... >" -> "< frame ID {} ... >"
    words = element.split(" ")
    if len(words) < 4 or "." not in words[3]:
        fail(f"no time in {element!r}")
    words[3] = "{}"
    return " ".join(words)


def receive(bus, count, timeout=5.0, stamps=None):
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        m = bus.recv(timeout=0.2)
        if m is not None:
            got.append((m.arbitration_id, bytes(m.data)))
            if stamps is not None:
                stamps.append(m.timestamp)
    return got


def main():
    a = can.Bus(interface="socketcand", host=HOST, port=PORT, channel="loomcan0")
    b = can.Bus(interface="socketcand", host=HOST, port=PORT, channel="loomcan0")
    raw = RawClient()
    print("ready", flush=True)

    # Every client sees every frame from the bus, with identifiers, formats and data.
    texts = [strip_time(raw.element()) for _ in INBOUND_ELEMENTS]
    if texts != INBOUND_ELEMENTS:
        fail(f"raw client got {texts}")
    for name, bus in (("a", a), ("b", b)):
        stamps = []
        got = receive(bus, len(INBOUND_DATA), stamps=stamps)
        if got != INBOUND_DATA:
            fail(f"{name} got {got}")
        # Times on the wall clock (seconds since the epoch), in the order of the frames.
        if any(abs(t - time.time()) > 60 for t in stamps) or stamps != sorted(stamps):
            fail(f"{name}'s frame times {stamps} are not this minute's wall-clock time in order")

    # Frames to the bus through python-can: the other clients of the port see them, the
    # sender does not get its own frames back.
    a.send(can.Message(arbitration_id=0x321, is_extended_id=False, data=[1, 2, 3]))
    a.send(can.Message(arbitration_id=0x1BCDEF01, is_extended_id=True, data=[]))
    got = receive(b, 2)
    if got != [(0x321, b"\x01\x02\x03"), (0x1BCDEF01, b"")]:
        fail(f"b got {got} of a's frames")
    texts = [strip_time(raw.element()) for _ in range(2)]
    if texts != ["< frame 321 {} 010203 >", "< frame 1BCDEF01 {}  >"]:
        fail(f"raw got {texts} of a's frames")
    # Through the protocol's own forms (29-bit by eight digits, remote frames).
    raw.send("< send 00000077 1 AA >< sendrtr 00000042 4 >< sendrtr 654 0 >")
    print("sent", flush=True)
    for name, bus in (("a", a), ("b", b)):
        got = receive(bus, 1)
        if got != [(0x77, b"\xaa")]:
            fail(f"{name} got {got} of raw's frames")

    # Replies to commands that are not served; the client stays (and never saw its own
    # frames: the replies come first).
    for command, reply in (("< bcmmode >", "< error bcmmode is not supported >"),
                           ("< isotpmode >", "< error isotpmode is not supported >"),
                           ("< controlmode >", "< error controlmode is not supported >"),
                           ("< foo 1 >", "< error unknown command foo >"),
                           ("< send 123 2 1 >", "< error send: 2 data bytes expected, 1 given >"),
                           ("< echo >", "< echo >")):
        raw.send(command)
        raw.expect(reply)

    # Refused buses: an error, then the server closes the connection.
    for bus in ("loomcan7", "can0", "loomcan00"):
        c = RawClient(bus=None)
        c.send(f"< open {bus} >")
        c.expect(f"< error could not open bus {bus} >")
        c.expect_closed()

    # A malformed stream and an endless element close only their own client.
    bad = RawClient()
    bad.send("< echo > junk")
    bad.expect("< echo >")
    bad.expect("< error malformed element >")
    bad.expect_closed()
    endless = RawClient()
    try:
        endless.send("< send " + "1" * 1000)
    except (BrokenPipeError, ConnectionResetError):
        pass
    endless.expect("< error element too long >")
    endless.expect_closed()

    # The others go on.
    raw.send("< echo >")
    raw.expect("< echo >")
    a.send(can.Message(arbitration_id=0x99, is_extended_id=False, data=[9]))
    if receive(b, 1) != [(0x99, b"\x09")]:
        fail("b no longer receives")
    if strip_time(raw.element()) != "< frame 099 {} 09 >":
        fail("raw no longer receives")
    a.shutdown()
    b.shutdown()
    raw.sock.close()
    print("done", flush=True)


if __name__ == "__main__":
    main()
