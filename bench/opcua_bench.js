"use strict";
// vestrel-ua against the OPC server's own D-Bus interface, in the same run on the same stack
// (loomcan-sim, spindle, vestrel-rudido, vestrel-ua; every part a process of its own):
//   1. Read round trip: a UA Read (MaxAge 0, a device read; and a cache read) against the
//      same DA Read over D-Bus; medians, p99 and what the wrapper adds.
//   2. 1000 monitored items at 100 ms: notifications per second, changes lost, and the
//      gateway's processor use while frames change every item four times a second.
//   3. Latency from a frame sent on the bus to the UA notification, median and p99, beside
//      the DA data-change callback of a group at the same rate.
// Run: tests/support/hub_sandbox.sh env NODE_PATH=build/release/opcua/modules/node_modules \
//        LOOMCAN_BIN=build/release/bin node bench/opcua_bench.js
const fs = require("node:fs");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { AttributeIds, TimestampsToReturn, StatusCodes } = require("node-opcua");

const opcua = path.resolve(__dirname, "../opcua");
const { Stack, sleep, run, bin } = require(path.join(opcua, "test/support/stack"));
const { connect, subscribe } = require(path.join(opcua, "test/support/ua"));
const { DaBus, DaSession, OPC_DS_DEVICE, OPC_DS_CACHE } = require(path.join(opcua, "lib/da_client"));

// The monitored items of case 2: the OPC server hands each message a port receives to the
// first CAN In tag of its device, so the items watch the two ports' "In" tags, 500 each, as
// many client windows would.
const kItems = 1000;
const stats = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    return { n: s.length, median: at(0.5), p99: at(0.99), max: s[s.length - 1] };
};
const ms = (ns) => Number(ns) / 1e6;
const fmt = (x) => x.toFixed(3);

function cpuTicks(pid) {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return Number(fields[11]) + Number(fields[12]);  // utime + stime, in clock ticks (100 per second here)
}

// A sender of frames on LoomCAN port `port` through libloomcan, in a process of its own:
// each line "<seq>" sends identifier 321 with the sequence number in its 8 data bytes and
// answers the CLOCK_MONOTONIC time of the send in ns.
function frameSender(libDir, port) {
    const code = `
import ctypes, sys, time
lib = ctypes.CDLL(sys.argv[1])
for line in sys.stdin:
    seq = int(line)
    data = (ctypes.c_uint8 * 8)(*seq.to_bytes(8, "big"))
    t = time.monotonic_ns()
    r = lib.LoomCAN_Send(${port}, 0x321, 0, 0, 8, data)
    print(t, r, flush=True)
`;
    const child = spawn("/usr/bin/python3", ["-c", code, path.join(libDir, "libloomcan.so")], { stdio: ["pipe", "pipe", "inherit"] });
    let pending = null, text = "";
    child.stdout.on("data", (c) => {
        text += c;
        const nl = text.indexOf("\n");
        if (nl >= 0 && pending) {
            const [t, r] = text.slice(0, nl).split(" ");
            text = text.slice(nl + 1);
            const p = pending;
            pending = null;
            p({ t: BigInt(t), result: Number(r) });
        }
    });
    return {
        send(seq) { return new Promise((resolve) => { pending = resolve; child.stdin.write(`${seq}\n`); }); },
        close() { child.stdin.end(); return new Promise((resolve) => child.once("exit", resolve)); },
    };
}

const frameText = (seq) => `t3218${seq.toString(16).toUpperCase().padStart(16, "0")}\n`;

async function main() {
    const stack = new Stack();
    const daBus = new DaBus();
    let ua, da, sender;
    try {
        await stack.startAll({});
        console.log(`stack: loomcan-sim (two-port board, one bus), spindle, vestrel-rudido (two devices, a CAN In ` +
            `and a CAN Out tag each), vestrel-ua ${stack.uaEndpoint}`);
        ua = await connect(stack.uaEndpoint);
        await daBus.open();
        da = new DaSession(daBus);
        await da.open();
        const io = await da.addGroup("bench io", true, 1000, 0, 0);
        const [h] = await da.addItems(io, [{ itemId: "LoomCAN_Port_00.In", clientHandle: 1 }]);

        // 1. Read round trip.
        const rounds = 300;
        const node = { nodeId: "ns=1;s=LoomCAN_Port_00.In", attributeId: AttributeIds.Value };
        for (let k = 0; k < 20; ++k) {  // warm both paths
            await da.read(io, OPC_DS_DEVICE, [h.serverHandle]);
            await ua.session.read(node, 0);
        }
        const timed = async (fn) => {
            const out = [];
            for (let k = 0; k < rounds; ++k) {
                const t0 = process.hrtime.bigint();
                await fn();
                out.push(ms(process.hrtime.bigint() - t0));
            }
            return stats(out);
        };
        console.log("\n1. Read round trip, one item, sequential (ms)");
        console.log("   path                          median     p99     max");
        for (const [name, source, maxAge] of [["device read (MaxAge 0)", OPC_DS_DEVICE, 0], ["cache read (MaxAge 60 s)", OPC_DS_CACHE, 60000]]) {
            const daStats = await timed(() => da.read(io, source, [h.serverHandle]));
            const uaStats = await timed(async () => {
                const dv = await ua.session.read(node, maxAge);
                if (dv.statusCode !== StatusCodes.Good) throw new Error(dv.statusCode.toString());
            });
            const memStats = await timed(() => ua.session.read({ nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value }, maxAge));
            console.log(`   DA D-Bus Read, ${name.padEnd(24)} ${fmt(daStats.median)}  ${fmt(daStats.p99)}  ${fmt(daStats.max)}`);
            console.log(`   UA Read,       ${name.padEnd(24)} ${fmt(uaStats.median)}  ${fmt(uaStats.p99)}  ${fmt(uaStats.max)}`);
            console.log(`   UA Read of a variable in memory (ServerStatus/CurrentTime)  ${fmt(memStats.median)}  ${fmt(memStats.p99)}  ${fmt(memStats.max)}`);
            console.log(`   the wrapper adds ${fmt(uaStats.median - daStats.median)} ms median (goal < 1 ms), ` +
                `ratio UA/DA ${(uaStats.median / daStats.median).toFixed(2)}`);
        }

        // 2. 1000 monitored items at 100 ms.
        const ids = Array.from({ length: kItems }, (_, k) => `ns=1;s=LoomCAN_Port_0${k % 2}.In`);
        const big = await subscribe(ua.session, ids, { samplingInterval: 100, queueSize: 10 });
        // Beside it, a DA group of this process at the same rate: what the OPC server reported.
        const daGroup2 = await da.addGroup("bench 100", true, 100, 6100, 0);
        await da.advise(daGroup2);
        const daTexts = new Map([[1, new Set()], [2, new Set()]]);
        const onDa2 = (group, handles, values) => {
            if (group !== 6100) return;
            handles.forEach((hc, k) => daTexts.get(hc)?.add(values[k][1].value));
        };
        da.on("dataChange", onDa2);
        await da.addItems(daGroup2, [{ itemId: "LoomCAN_Port_00.In", clientHandle: 1 },
            { itemId: "LoomCAN_Port_01.In", clientHandle: 2 }]);
        await sleep(2000);
        const before = big.list.reduce((a, it) => a + it.seen.length, 0);
        const senders = [frameSender(path.join(bin, "../lib"), 0), frameSender(path.join(bin, "../lib"), 1)];
        const frames = 40, spacingMs = 250;
        const ticks0 = cpuTicks(stack.ua.pid), t0 = process.hrtime.bigint();
        for (let k = 1; k <= frames; ++k) {
            await Promise.all(senders.map((s) => s.send(0x1000 + k)));
            await sleep(spacingMs);
        }
        await sleep(1500);
        const seconds = ms(process.hrtime.bigint() - t0) / 1000;
        const ticks = cpuTicks(stack.ua.pid) - ticks0;
        let delivered = 0, missing = 0, lostByGateway = 0, reportedByDa = 0;
        big.list.forEach((it, n) => {
            const texts = new Set(it.seen.map((x) => x.dv.value.value));
            const daSeen = daTexts.get(1 + (n % 2));
            delivered += it.seen.length;
            for (let k = 1; k <= frames; ++k) {
                const text = frameText(0x1000 + k);
                if (daSeen.has(text)) reportedByDa++;
                if (!texts.has(text)) {
                    missing++;
                    if (daSeen.has(text)) lostByGateway++;
                }
            }
        });
        da.off("dataChange", onDa2);
        await da.removeGroup(daGroup2);
        delivered -= before;
        console.log(`\n2. ${kItems} monitored items at 100 ms (500 on each port's CAN In tag), ${frames} frames ${spacingMs} ms ` +
            "apart on each port");
        console.log(`   notifications delivered ${delivered} in ${seconds.toFixed(1)} s: ${(delivered / seconds).toFixed(0)}/s; ` +
            `frames x items ${ids.length * frames}, not notified ${missing}; the OPC server reported ${reportedByDa} of them ` +
            `to a DA group of its own, of which vestrel-ua left out ${lostByGateway}`);
        console.log(`   vestrel-ua processor use ${(ticks / seconds).toFixed(1)} % of a core (goal < 20 %)`);
        await big.sub.terminate();
        for (const s of senders) await s.close();

        // 3. Latency from a frame on the bus to the notification.
        console.log("\n3. From a frame sent on port 1 (libloomcan) to its notification for LoomCAN_Port_00.In (ms)");
        console.log("   path                                   median     p99     max");
        sender = frameSender(path.join(bin, "../lib"), 1);
        for (const rate of [10, 100]) {
            const uaSub = await subscribe(ua.session, ["ns=1;s=LoomCAN_Port_00.In"], { samplingInterval: rate });
            const item = uaSub.items["ns=1;s=LoomCAN_Port_00.In"];
            const daGroup = await da.addGroup(`bench ${rate}`, true, rate, 7000 + rate, 0);
            await da.advise(daGroup);
            const daSeen = new Map();
            const onDa = (group, handles, values) => {
                if (group !== 7000 + rate) return;
                const at = process.hrtime.bigint();
                for (const v of values) if (!daSeen.has(v[1].value)) daSeen.set(v[1].value, at);
            };
            da.on("dataChange", onDa);
            await da.addItems(daGroup, [{ itemId: "LoomCAN_Port_00.In", clientHandle: 1 }]);
            await sleep(1000);
            const sent = new Map();
            const n = 200;
            for (let k = 1; k <= n; ++k) {
                const seq = rate * 100000 + k;
                sent.set(frameText(seq), (await sender.send(seq)).t);
                await sleep(Math.max(3 * rate, 60));
            }
            await sleep(1000);
            const uaLat = [], daLat = [];
            for (const [text, t] of sent) {
                const u = item.seen.find((s) => s.dv.value.value === text);
                if (u) uaLat.push(ms(u.at - t));
                if (daSeen.has(text)) daLat.push(ms(daSeen.get(text) - t));
            }
            const u = stats(uaLat), d = stats(daLat);
            console.log(`   DA callback, group at ${String(rate).padStart(3)} ms       ${fmt(d.median)}  ${fmt(d.p99)}  ${fmt(d.max)}  (${d.n}/${n} frames)`);
            console.log(`   UA notification, sampling ${String(rate).padStart(3)} ms   ${fmt(u.median)}  ${fmt(u.p99)}  ${fmt(u.max)}  (${u.n}/${n} frames, ` +
                `publishing interval ${uaSub.sub.publishingInterval} ms)`);
            da.off("dataChange", onDa);
            await da.removeGroup(daGroup);
            await uaSub.sub.terminate();
        }
    } finally {
        if (sender) await sender.close();
        if (ua) await ua.close().catch(() => {});
        if (da) await da.close().catch(() => {});
        daBus.close();
        await stack.stopAll();
    }
}

main().then(() => process.exit(0), (err) => {
    console.error(err);
    process.exit(1);
});
