"use strict";
// node-opcua's client against the whole stack: loomcan-sim (a two-port board on one bus),
// spindle, vestrel-rudido on a bus of the test's own, vestrel-ua on a loopback port of its own.
const test = require("node:test");
const assert = require("node:assert");
const net = require("node:net");
const path = require("node:path");
const { AttributeIds, DataType, NodeClass, StatusCodes, BrowseDirection, ServerState } = require("node-opcua");

const { Stack, Program, run, bin, sleep, waitFor } = require("./support/stack");
const { connect, subscribe, notified } = require("./support/ua");

const stack = new Stack();
let good;  // the session most tests use

test.before(async () => {
    await stack.startAll({});
    good = await connect(stack.uaEndpoint);
});

test.after(async () => {
    if (good) await good.close().catch(() => {});
    await stack.stopAll();
});

const value = (text) => ({ value: { dataType: DataType.String, value: text } });
const write = (session, nodeId, text) => session.write({ nodeId, attributeId: AttributeIds.Value, value: value(text) });
const send = (port, frame) => run(path.join(bin, "loomcan-send"), [String(port), frame]);

async function children(session, nodeId) {
    const r = await session.browse({ nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "HierarchicalReferences",
        includeSubtypes: true, resultMask: 63 });
    assert.strictEqual(r.statusCode, StatusCodes.Good);
    return r.references;
}

test("browse finds every device and tag, with access levels, type and description", async (t) => {
    try {
        const top = await children(good.session, "ns=0;i=85");
        const root = top.find((r) => r.browseName.name === "LoomCAN");
        assert.ok(root, "no LoomCAN folder under Objects");
        const found = {};
        for (const dev of await children(good.session, root.nodeId)) {
            assert.strictEqual(dev.nodeClass, NodeClass.Object);
            found[dev.browseName.name] = (await children(good.session, dev.nodeId)).map((r) => r.nodeId.toString()).sort();
        }
        assert.deepStrictEqual(found, {
            LoomCAN_Port_00: ["ns=1;s=LoomCAN_Port_00.In", "ns=1;s=LoomCAN_Port_00.Out"],
            LoomCAN_Port_01: ["ns=1;s=LoomCAN_Port_01.In", "ns=1;s=LoomCAN_Port_01.Out"],
        });
        const attrs = await good.session.read([
            { nodeId: "ns=1;s=LoomCAN_Port_00.In", attributeId: AttributeIds.AccessLevel },
            { nodeId: "ns=1;s=LoomCAN_Port_00.Out", attributeId: AttributeIds.AccessLevel },
            { nodeId: "ns=1;s=LoomCAN_Port_00.In", attributeId: AttributeIds.DataType },
            { nodeId: "ns=1;s=LoomCAN_Port_00.In", attributeId: AttributeIds.Description },
        ]);
        assert.strictEqual(attrs[0].value.value & 3, 1, "CAN In is read-only");
        assert.strictEqual(attrs[1].value.value & 3, 3, "CAN Out is read/write");
        assert.strictEqual(attrs[2].value.value.toString(), "ns=0;i=12");
        assert.strictEqual(attrs[3].value.value.text, "port 0: the last message received");
    } catch (err) {
        t.diagnostic(stack.logs());
        throw err;
    }
});

test("a write to a CAN Out node sends the frame; the far port sees it", async () => {
    const dump = new Program(path.join(bin, "loomcan-dump"), ["-L", "1,123:7FF", "-n", "1", "-T", "120000"],
        { log: path.join(stack.dir, "dump.log") });
    try {
        // The engine sets a port up shortly after the OPC server opened it; write until seen.
        await waitFor("the frame on port 1", async () => {
            assert.strictEqual((await write(good.session, "ns=1;s=LoomCAN_Port_00.Out", "t1232AB01")), StatusCodes.Good);
            await sleep(300);
            return /loomcan1 123#AB01\b/.test(dump.output());
        }, 60000);
    } finally {
        await dump.stop();
    }
});

test("a frame on the bus reaches a subscribed CAN In node; reads answer it from device and cache", async () => {
    const { sub, items } = await subscribe(good.session, ["ns=1;s=LoomCAN_Port_00.In"]);
    try {
        const item = items["ns=1;s=LoomCAN_Port_00.In"];
        const text = "t3212ABCD000000000000\n";
        await waitFor("the frame in LoomCAN_Port_00.In", async () => {
            assert.strictEqual(send(1, "321#ABCD").status, 0);
            await sleep(300);
            return item.seen.find((n) => n.dv.value.value === text);
        }, 60000);
        const n = item.seen.find((s) => s.dv.value.value === text).dv;
        assert.strictEqual(n.statusCode, StatusCodes.Good);
        assert.ok(n.sourceTimestamp instanceof Date && Math.abs(Date.now() - n.sourceTimestamp) < 600000);
        for (const maxAge of [0, 60000]) {
            const dv = await good.session.read({ nodeId: "ns=1;s=LoomCAN_Port_00.In", attributeId: AttributeIds.Value },
                maxAge);
            assert.strictEqual(dv.statusCode, StatusCodes.Good, `maxAge ${maxAge}`);
            assert.strictEqual(dv.value.value, text, `maxAge ${maxAge}`);
        }
    } finally {
        await sub.terminate();
    }
});

test("refused writes give the mapped status codes", async () => {
    const cases = [
        ["CAN In is not writable", "ns=1;s=LoomCAN_Port_00.In", value("t1232AB01"), StatusCodes.BadNotWritable],
        ["text that is no message", "ns=1;s=LoomCAN_Port_00.Out", value("x1232AB01"), StatusCodes.BadTypeMismatch],
        ["no such item", "ns=1;s=LoomCAN_Port_09.Out", value("t1232AB01"), StatusCodes.BadNodeIdUnknown],
        ["a number for a text", "ns=1;s=LoomCAN_Port_00.Out", { value: { dataType: DataType.Int32, value: 5 } },
            StatusCodes.BadTypeMismatch],
    ];
    for (const [what, nodeId, v, status] of cases) {
        const got = await good.session.write({ nodeId, attributeId: AttributeIds.Value, value: v });
        assert.strictEqual(got.toString(), status.toString(), what);
    }
});

test("a flooding and a stalled client beside a good one: the good one is served in turn", async (t) => {
    // Stalled peers: connections that send half a hello and then nothing.
    const stalled = [];
    for (let k = 0; k < 5; ++k) {
        const s = net.connect(stack.uaPort, "127.0.0.1");
        s.on("error", () => {});
        s.write(Buffer.from("HELF\x40\x00\x00\x00", "latin1"));
        stalled.push(s);
    }
    const bad = await connect(stack.uaEndpoint);
    try {
        const nodes = ["In", "Out"].flatMap((t) => ["00", "01"].map((p) => ({
            nodeId: `ns=1;s=LoomCAN_Port_${p}.${t}`, attributeId: AttributeIds.Value })));
        const now = () => Number(process.hrtime.bigint()) / 1e6;
        const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
        // Each of the flood's reads: how long it waited, unless it was refused at once.
        const floodStart = now();
        const flood = Array.from({ length: 600 }, () => bad.session.read(nodes, 0).then(
            (r) => ({ refused: r[0].statusCode === StatusCodes.BadTooManyOperations, ms: now() - floodStart }),
            () => ({ refused: false, ms: now() - floodStart })));
        const latencies = [];
        for (let k = 0; k < 10; ++k) {
            const t0 = now();
            const dv = await good.session.read(nodes[0], 0);
            latencies.push(now() - t0);
            assert.strictEqual(dv.statusCode, StatusCodes.Good);
        }
        const results = await Promise.all(flood);
        const served = results.filter((r) => !r.refused).map((r) => r.ms);
        // The good client waits its turn, not the flood: its reads take a fraction of what the
        // flood's own reads wait. (What one session may have waiting is bounded; the flood's
        // overflow, if the server fell that far behind, was refused at once.)
        t.diagnostic(`good median ${median(latencies).toFixed(1)} ms, flood median ${median(served).toFixed(1)} ms, ` +
            `refused ${results.length - served.length}`);
        assert.ok(median(latencies) * 4 < median(served),
            `good client's median read ${median(latencies).toFixed(1)} ms, the flood's ${median(served).toFixed(1)} ms`);
    } finally {
        await bad.close();
        for (const s of stalled) s.destroy();
    }
});

test("a stalled subscriber on the same item: the good one's notifications go on", async () => {
    // A client in a process of its own subscribes to LoomCAN_Port_00.In, then is stopped
    // (SIGSTOP): it neither publishes nor reads its socket.
    const script = `
        const { OPCUAClient, AttributeIds, TimestampsToReturn } = require("node-opcua");
        (async () => {
            const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
            await client.connect(process.argv[1]);
            const session = await client.createSession();
            const sub = await session.createSubscription2({ requestedPublishingInterval: 50, publishingEnabled: true });
            await sub.monitor({ nodeId: "ns=1;s=LoomCAN_Port_00.In", attributeId: AttributeIds.Value },
                { samplingInterval: 50, queueSize: 1000 }, TimestampsToReturn.Both);
            console.log("subscribed");
        })().catch((err) => { console.error(err); process.exit(1); });`;
    const stalled = new Program(process.execPath, ["-e", script, stack.uaEndpoint], { log: path.join(stack.dir, "stalled.log") });
    try {
        await waitFor("the stalled client's subscription", () => {
            if (!stalled.running) throw new Error(stalled.output());
            return stalled.output().includes("subscribed");
        }, 120000);
        stalled.child.kill("SIGSTOP");
        const { sub, items } = await subscribe(good.session, ["ns=1;s=LoomCAN_Port_00.In"]);
        try {
            const item = items["ns=1;s=LoomCAN_Port_00.In"];
            for (let k = 1; k <= 5; ++k) {
                const data = `5A${String(k).padStart(2, "0")}`;
                await waitFor(`frame ${k} for the good client`, async () => {
                    send(1, `654#${data}`);
                    await sleep(300);
                    return item.seen.find((n) => n.dv.value.value === `t6542${data}000000000000\n`);
                }, 30000);
            }
        } finally {
            await sub.terminate();
        }
    } finally {
        stalled.child.kill("SIGKILL");
        await stalled.exited;
    }
});

test("DA server killed and restarted: items go bad and good again in the same session", async () => {
    const { sub, items } = await subscribe(good.session, ["ns=1;s=LoomCAN_Port_00.In", "ns=0;i=2259"]);
    const sessionId = good.session.sessionId.toString();
    try {
        const item = items["ns=1;s=LoomCAN_Port_00.In"], state = items["ns=0;i=2259"];
        await notified(item, (dv) => dv.statusCode === StatusCodes.Good, "a good value first");
        let from = item.seen.length;
        await stack.stopDa("SIGKILL");
        await notified(item, (dv) => dv.statusCode === StatusCodes.BadServerNotConnected, "BadServerNotConnected",
            30000, from);
        await notified(state, (dv) => dv.value.value === ServerState.CommunicationFault, "state CommunicationFault");
        const read = await good.session.read({ nodeId: "ns=1;s=LoomCAN_Port_00.In", attributeId: AttributeIds.Value }, 0);
        assert.strictEqual(read.statusCode, StatusCodes.BadServerNotConnected);
        assert.strictEqual(await write(good.session, "ns=1;s=LoomCAN_Port_00.Out", "t1232AB01"),
            StatusCodes.BadServerNotConnected);

        from = item.seen.length;
        await stack.startDa();
        await notified(item, (dv) => dv.statusCode === StatusCodes.Good, "good again", 60000, from);
        await notified(state, (dv) => dv.value.value === ServerState.Running, "state Running", 30000);
        await waitFor("a new frame", async () => {
            send(1, "321#0102");
            await sleep(300);
            return item.seen.find((n) => n.dv.value.value === "t32120102000000000000\n");
        }, 60000);
        assert.strictEqual(good.session.sessionId.toString(), sessionId);

        // A DA server that shuts down tells its clients; the UA clients read it in ServerStatus.
        from = state.seen.length;
        await stack.stopDa("SIGTERM");
        await notified(state, (dv) => dv.value.value === ServerState.Shutdown, "state Shutdown", 30000, from);
        const reason = await good.session.read({ nodeId: "ns=0;i=2993", attributeId: AttributeIds.Value });
        assert.match(reason.value.value.text, /Exiting Server/);
        await stack.startDa();
        await notified(state, (dv) => dv.value.value === ServerState.Running, "state Running again", 60000,
            state.seen.length);
    } finally {
        await sub.terminate();
    }
});
