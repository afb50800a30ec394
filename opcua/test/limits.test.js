"use strict";
// A client that asks for 10,000 monitored items or 1,000 sessions is refused at the
// documented limits, while a client that was there first keeps being served.
const test = require("node:test");
const assert = require("node:assert");
const path = require("node:path");
const {
    OPCUAClient, AttributeIds, StatusCodes, MonitoredItemCreateRequest, MonitoringMode, TimestampsToReturn,
    CreateMonitoredItemsRequest,
} = require("node-opcua");

const { Stack, run, bin, sleep, waitFor } = require("./support/stack");
const { connect, subscribe } = require("./support/ua");
const { kLimits } = require("../lib/gateway");

const stack = new Stack();
let good, goodSub;

test.before(async () => {
    await stack.startAll({});
    good = await connect(stack.uaEndpoint);
    goodSub = await subscribe(good.session, ["ns=1;s=LoomCAN_Port_01.In"]);
});

test.after(async () => {
    if (good) await good.close().catch(() => {});
    await stack.stopAll();
});

// The good client still gets a fresh frame from the bus and reads.
async function goodClientServed(tag) {
    const item = goodSub.items["ns=1;s=LoomCAN_Port_01.In"];
    const text = `t4562${tag}000000000000\n`;
    await waitFor("the good client's notification", async () => {
        run(path.join(bin, "loomcan-send"), ["0", `456#${tag}`]);
        await sleep(300);
        return item.seen.find((n) => n.dv.value.value === text);
    }, 60000);
    const dv = await good.session.read({ nodeId: "ns=1;s=LoomCAN_Port_01.In", attributeId: AttributeIds.Value }, 0);
    assert.strictEqual(dv.statusCode, StatusCodes.Good);
}

test("10,000 monitored items: refused beyond the limit per call and per subscription", async () => {
    const bad = await connect(stack.uaEndpoint);
    try {
        const sub = await bad.session.createSubscription2({ requestedPublishingInterval: 100, publishingEnabled: true });
        const request = (n, from) => new CreateMonitoredItemsRequest({
            subscriptionId: sub.subscriptionId, timestampsToReturn: TimestampsToReturn.Both,
            itemsToCreate: Array.from({ length: n }, (_, k) => new MonitoredItemCreateRequest({
                itemToMonitor: { nodeId: `ns=1;s=LoomCAN_Port_0${k % 2}.In`, attributeId: AttributeIds.Value },
                monitoringMode: MonitoringMode.Reporting,
                requestedParameters: { clientHandle: from + k, samplingInterval: 100, queueSize: 1 },
            })),
        });
        const call = (req) => new Promise((resolve, reject) =>
            bad.session.performMessageTransaction(req, (err, response) => (err ? reject(err) : resolve(response))));
        // All at once: more than one call may carry.
        await assert.rejects(call(request(10000, 1)), /BadTooManyOperations/);
        // In calls of the most one call carries: the subscription's limit refuses the rest.
        let created = 0, refused = 0;
        for (let from = 0; from < 10000; from += kLimits.maxNodesPerCall) {
            const response = await call(request(kLimits.maxNodesPerCall, from + 1));
            for (const r of response.results) {
                if (r.statusCode === StatusCodes.Good) created++;
                else if (r.statusCode === StatusCodes.BadTooManyMonitoredItems) refused++;
            }
        }
        assert.strictEqual(created, kLimits.maxMonitoredItemsPerSubscription);
        assert.strictEqual(refused, 10000 - kLimits.maxMonitoredItemsPerSubscription);
        await goodClientServed("A1B2");
        await sub.terminate();
    } finally {
        await bad.close();
    }
});

test("1,000 sessions: refused at the limit, the first client still served", async () => {
    const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
    await client.connect(stack.uaEndpoint);
    const sessions = [];
    let refusal = null;
    try {
        for (let k = 0; k < 1000 && !refusal; ++k) {
            try {
                sessions.push(await client.createSession());
            } catch (err) {
                refusal = err;
            }
        }
        assert.ok(refusal, "no session was refused");
        assert.match(String(refusal.message), /BadTooManySessions/);
        assert.strictEqual(sessions.length, kLimits.maxSessions - 1);  // the good client holds one
        await goodClientServed("C3D4");
    } finally {
        for (const s of sessions) await s.close().catch(() => {});
        await client.disconnect();
    }
    // Once they went, a new client gets a session again.
    const later = await connect(stack.uaEndpoint);
    await later.close();
});
