"use strict";
// The parts of vestrel-ua that need no bus and no server: how DA values, qualities and
// result codes map, the users file, the turns the sessions take at the DA server.
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const dbus = require("dbus-next");
const { StatusCodes, DataType, Variant } = require("node-opcua");

const M = require("../lib/da_mapping");
const { loadUsers, addUser, checkPassword } = require("../lib/users");
const { FairQueue } = require("../lib/fair_queue");
const { isLoopbackHost, parseEndpoint } = require("../lib/gateway");

test("DA per-item errors map to UA status codes", () => {
    const cases = [
        [0x00000000, StatusCodes.Good],
        [0xc0040006, StatusCodes.BadNotWritable],      // OPC_E_BADRIGHTS
        [0xc0040004, StatusCodes.BadTypeMismatch],     // OPC_E_BADTYPE
        [0x80020005, StatusCodes.BadTypeMismatch],     // DISP_E_TYPEMISMATCH
        [0xc0040007, StatusCodes.BadNodeIdUnknown],    // OPC_E_UNKNOWNITEMID
        [0xc004000b, StatusCodes.BadOutOfRange],       // OPC_E_RANGE
        [0x80004005, StatusCodes.BadUnexpectedError],  // E_FAIL
    ];
    for (const [hr, status] of cases) assert.strictEqual(M.statusOfError(hr), status, `0x${hr.toString(16)}`);
});

test("DA qualities map to UA status codes", () => {
    const cases = [
        [0xc0, StatusCodes.Good], [0xc3, StatusCodes.Good], [0xd8, StatusCodes.GoodLocalOverride],
        [0x40, StatusCodes.Uncertain], [0x44, StatusCodes.UncertainLastUsableValue],
        [0x54, StatusCodes.UncertainEngineeringUnitsExceeded],
        [0x00, StatusCodes.Bad], [0x04, StatusCodes.BadConfigurationError], [0x08, StatusCodes.BadNotConnected],
        [0x0c, StatusCodes.BadDeviceFailure], [0x18, StatusCodes.BadNoCommunication],
        [0x1c, StatusCodes.BadOutOfService], [0x20, StatusCodes.BadWaitingForInitialData],
    ];
    for (const [q, status] of cases) assert.strictEqual(M.statusOfQuality(q), status, `0x${q.toString(16)}`);
});

test("FILETIME time stamps become source time stamps", () => {
    // 2024-01-02T03:04:05.678Z in 100 ns units since 1601.
    const date = new Date("2024-01-02T03:04:05.678Z");
    const ticks = BigInt(date.getTime()) * 10000n + 116444736000000000n;
    assert.strictEqual(M.dateOfFiletime(ticks).toISOString(), date.toISOString());
    assert.strictEqual(M.filetimeOfDate(date), ticks);
    assert.strictEqual(M.dateOfFiletime(0n), null);
});

test("values cross in both directions with the tag's type", () => {
    const text = M.variantOfWire([8, new dbus.Variant("s", "t1232AB01000000000000\n")], DataType.String);
    assert.strictEqual(text.value, "t1232AB01000000000000\n");
    assert.strictEqual(M.variantOfWire([5, new dbus.Variant("d", 2.5)], DataType.Double).value, 2.5);
    assert.strictEqual(M.variantOfWire([11, new dbus.Variant("n", -1)], DataType.Boolean).value, true);
    assert.strictEqual(M.variantOfWire([5, new dbus.Variant("d", 1)], DataType.DateTime), null);
    assert.strictEqual(M.variantOfWire([0x2005, new dbus.Variant("ad", [1, 2])], DataType.Double), null);
    assert.deepStrictEqual(M.wireOfVariant(new Variant({ dataType: DataType.String, value: "t123" }), 8).map(
        (x) => (x instanceof dbus.Variant ? [x.signature, x.value] : x)), [8, ["s", "t123"]]);
    assert.strictEqual(M.wireOfVariant(new Variant({ dataType: DataType.Int32, value: 5 }), 8), null);
    assert.deepStrictEqual(M.wireOfVariant(new Variant({ dataType: DataType.Boolean, value: true }), 11)[1].value, -1);
});

test("endpoints: loopback addresses and malformed URLs", () => {
    for (const host of ["127.0.0.1", "127.3.4.5", "localhost", "::1", "[::1]"]) assert.ok(isLoopbackHost(host), host);
    for (const host of ["10.200.0.1", "0.0.0.0", "192.168.1.10", "::", "example.org"]) assert.ok(!isLoopbackHost(host), host);
    assert.deepStrictEqual(parseEndpoint("opc.tcp://127.0.0.1:4840"), { host: "127.0.0.1", port: 4840 });
    assert.deepStrictEqual(parseEndpoint("opc.tcp://[::1]:4841/"), { host: "::1", port: 4841 });
    for (const bad of ["http://127.0.0.1:4840", "opc.tcp://127.0.0.1", "opc.tcp://127.0.0.1:0", "opc.tcp://h:99999"]) {
        assert.throws(() => parseEndpoint(bad), /endpoint|port/, bad);
    }
});

test("users file: salted hashes only, checked passwords, refused when others may write it", async () => {
    const dir = fs.mkdtempSync(path.join(process.env.LOOMCAN_TEST_SCRATCH || os.tmpdir(), "users-"));
    const file = path.join(dir, "loomcan", "ua-users");
    await addUser(file, "alice", "correct horse");
    await addUser(file, "bob", "battery staple");
    await addUser(file, "alice", "new secret");  // a second --add-user sets the password
    const text = fs.readFileSync(file, "utf8");
    assert.ok(!text.includes("new secret") && !text.includes("battery"), "passwords stored in the clear");
    assert.strictEqual(text.split("\n").filter(Boolean).length, 2);
    assert.strictEqual(fs.statSync(file).mode & 0o777, 0o600);
    const users = loadUsers(file);
    const cases = [["alice", "new secret", true], ["alice", "correct horse", false], ["bob", "battery staple", true],
        ["bob", "", false], ["carol", "new secret", false], ["alice", "x".repeat(5000), false]];
    for (const [name, password, ok] of cases) assert.strictEqual(await checkPassword(users, name, password), ok, name);
    // Two users with the same password get different hashes (a salt each).
    await addUser(file, "carol", "battery staple");
    const hashes = fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => l.split(":")[6]);
    assert.strictEqual(new Set(hashes).size, hashes.length);
    await assert.rejects(addUser(file, "bad:name", "x"), /user name/);
    fs.chmodSync(file, 0o664);
    assert.throws(() => loadUsers(file), /written by others/);
});

test("sessions take turns at the DA server: a flood from one does not hold another's call back", async () => {
    const q = new FairQueue({ maxInFlight: 1, maxQueued: 1000 });
    const order = [];
    const call = (key, n) => q.run(key, async () => {
        order.push(`${key}${n}`);
        await new Promise((resolve) => setImmediate(resolve));
    });
    const flood = Array.from({ length: 100 }, (_, n) => call("bad", n));
    const good = call("good", 0);
    await good;
    // "good" waits for the one call in flight and at most one more of the flood.
    assert.ok(order.indexOf("good0") <= 2, order.slice(0, 5).join(" "));
    await Promise.all(flood);
    // The queue of one session is bounded; the others are not affected.
    const small = new FairQueue({ maxInFlight: 1, maxQueued: 3 });
    const never = new Promise(() => {});
    const held = [small.run("a", () => never)];
    for (let n = 0; n < 3; ++n) held.push(small.run("a", () => never));
    await assert.rejects(small.run("a", () => never), (err) => err.full === true);
    const other = small.run("b", async () => 1);
    small.drop("a");
    await Promise.all(held.slice(1).map((p) => assert.rejects(p, (err) => err.gone === true)));
    assert.strictEqual(typeof other.then, "function");
});
