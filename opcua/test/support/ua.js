"use strict";
// node-opcua client helpers for the tests.
const {
    OPCUAClient, AttributeIds, TimestampsToReturn, ClientSubscription, ClientMonitoredItem, MessageSecurityMode,
    SecurityPolicy,
} = require("node-opcua");
const { waitFor } = require("./stack");

// A client with no retries (a refused connection fails at once) and a session.
async function connect(endpoint, { securityMode = MessageSecurityMode.None, securityPolicy = SecurityPolicy.None,
    userIdentity, clientOptions = {} } = {}) {
    const client = OPCUAClient.create({
        endpointMustExist: false, securityMode, securityPolicy, requestedSessionTimeout: 60000,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 }, ...clientOptions,
    });
    await client.connect(endpoint);
    let session;
    try {
        session = await client.createSession(userIdentity);
    } catch (err) {
        await client.disconnect();
        throw err;
    }
    return { client, session, async close() {
        await session.close().catch(() => {});
        await client.disconnect();
    } };
}

// A subscription whose monitored items record every notification.
async function subscribe(session, nodeIds, { samplingInterval = 50, queueSize = 1000, filter } = {}) {
    const sub = ClientSubscription.create(session, {
        requestedPublishingInterval: 50, requestedMaxKeepAliveCount: 20, requestedLifetimeCount: 6000,
        publishingEnabled: true, maxNotificationsPerPublish: 0,
    });
    await new Promise((resolve, reject) => {
        sub.once("started", resolve);
        sub.once("internal_error", reject);
    });
    const items = {}, list = [];
    for (const nodeId of nodeIds) {
        const mi = ClientMonitoredItem.create(sub, { nodeId, attributeId: AttributeIds.Value },
            { samplingInterval, queueSize, discardOldest: true, filter }, TimestampsToReturn.Both);
        const seen = [];
        mi.on("changed", (dv) => seen.push({ dv, at: process.hrtime.bigint() }));
        await new Promise((resolve, reject) => {
            mi.once("initialized", resolve);
            mi.once("err", (e) => reject(new Error(String(e))));
        });
        items[nodeId] = { mi, seen };
        list.push(items[nodeId]);
    }
    return { sub, items, list };
}

// Waits for a notification of `item` for which `pred(dataValue)` holds, after index `from`.
function notified(item, pred, what, timeoutMs = 30000, from = 0) {
    return waitFor(what, () => item.seen.slice(from).find((n) => pred(n.dv)), timeoutMs, 20);
}

module.exports = { connect, subscribe, notified };
