"use strict";
// vestrel-ua: an OPC UA server whose address space mirrors the items of the OPC DA server
// org.loomcan.Vestrel, reached as an ordinary DA client over D-Bus.
//
// Reads go to the DA server (MaxAge 0 as a device read, otherwise its cache) through an
// "io" group that holds every item; writes are its synchronous writes. Monitored items
// become items of DA groups, one group per sampling interval (and percent deadband), shared
// by every session: the DA data-change callback feeds the monitored items, nothing polls.
const os = require("node:os");
const path = require("node:path");
const {
    OPCUAServer, OPCUACertificateManager, DataValue, DataType, StatusCodes, MessageSecurityMode, SecurityPolicy,
    ServerState, AttributeIds, MonitoringMode, DataChangeFilter, DeadbandType, coerceNodeId,
} = require("node-opcua");

const { DaBus, DaSession, OPC_DS_CACHE, OPC_DS_DEVICE, mapLimit, kParallelCalls } = require("./da_client");
const { FairQueue } = require("./fair_queue");
const { loadUsers, checkPassword } = require("./users");
const M = require("./da_mapping");

// The limits a client meets (also in the README and the manual page).
const kLimits = Object.freeze({
    maxSessions: 50,
    maxConnectionsPerEndpoint: 60,
    maxSubscriptionsPerSession: 10,
    maxSubscriptions: 500,
    maxMonitoredItemsPerSubscription: 1000,
    maxMonitoredItems: 20000,
    maxNodesPerCall: 1000,
    maxMessageSize: 4 * 1024 * 1024,
    maxChunkCount: 64,
    bufferSize: 65536,
    maxStringLength: 65535,
    maxArrayLength: 65535,
    minSamplingIntervalMs: 10,
    maxQueuedDaCallsPerSession: 256,
});

// A Read with a MaxAge above 0 answers the DA server's cache, which the io group keeps
// fresh at this rate.
const kIoGroupRateMs = 1000;
// Reconnects to a DA server that went away are paced: the first after this delay, then
// doubling up to the maximum.
const kReconnectFirstMs = 500;
const kReconnectMaxMs = 8000;
// How long the sinks of a DA server that left the bus still take its shutdown notice.
const kShutdownNoticeMs = 5000;

function isLoopbackHost(host) {
    const h = host.replace(/^\[|\]$/g, "");
    return h === "localhost" || h === "::1" || /^127\.\d+\.\d+\.\d+$/.test(h);
}

function parseEndpoint(url) {
    const m = /^opc\.tcp:\/\/(\[[^\]]+\]|[^:/]+):(\d+)\/?$/.exec(url);
    if (!m) throw new Error(`not an endpoint URL of the form opc.tcp://HOST:PORT: ${url}`);
    const port = Number(m[2]);
    if (port < 1 || port > 65535) throw new Error(`no such port: ${m[2]}`);
    return { host: m[1].replace(/^\[|\]$/g, ""), port };
}

const badDataValue = (statusCode) => new DataValue({ statusCode, serverTimestamp: new Date() });

class Gateway {
    constructor({ endpoint, system = false, pkiDir, usersFile, log = (line) => process.stderr.write(line + "\n") }) {
        this.endpoint = parseEndpoint(endpoint);
        this.loopback = isLoopbackHost(this.endpoint.host);
        this.system = system;
        this.pkiDir = pkiDir;
        this.usersFile = usersFile;
        this.log = log;
        this.tags = new Map();        // item id -> tag (variable, type, io handle, last value)
        this.folders = new Map();     // branch path -> folder node
        this.monitors = new Map();    // monitored item -> { tag, key }
        this.groups = new Map();      // "rate/deadband" -> DA group of monitored items
        this.groupsByHandle = new Map();
        this.nextGroupHandle = 1;
        this.nextItemHandle = 1;
        this.ioGroup = null;
        this.da = null;               // the DaSession while the DA server is there
        this.connecting = null;
        this.reconnectDelay = kReconnectFirstMs;
        this.reconnectTimer = null;
        this.queue = new FairQueue({ maxInFlight: 2, maxQueued: kLimits.maxQueuedDaCallsPerSession });
        this.stopped = false;
    }

    get endpointUrl() { return this.server.getEndpointUrl(); }

    async start() {
        this.users = loadUsers(this.usersFile);
        if (!this.loopback && this.users.size === 0) {
            throw new Error(`${this.endpoint.host} is not a loopback address: clients must log in as users, and ` +
                `${this.usersFile} names none (add one with vestrel-ua --add-user NAME)`);
        }
        this.daBus = new DaBus({ system: this.system });
        await this.daBus.open();
        this.daBus.on("owner", (owner) => this.onOwnerChanged(owner));

        const certificateManager = new OPCUACertificateManager({
            rootFolder: this.pkiDir,
            automaticallyAcceptUnknownCertificate: false,
        });
        await certificateManager.initialize();
        // Certificates that log in as users (X509 identity tokens): only those an
        // administrator put into pki/users/trusted/certs.
        const userCertificateManager = new OPCUACertificateManager({
            rootFolder: path.join(this.pkiDir, "users"),
            automaticallyAcceptUnknownCertificate: false,
        });
        await userCertificateManager.initialize();
        const gateway = this;
        this.server = new OPCUAServer({
            port: this.endpoint.port,
            host: this.endpoint.host,
            hostname: this.endpoint.host,
            serverCertificateManager: certificateManager,
            userCertificateManager,
            certificateFile: path.join(this.pkiDir, "own/certs/vestrel-ua.pem"),
            privateKeyFile: path.join(this.pkiDir, "own/private/private_key.pem"),
            securityPolicies: this.loopback ? [SecurityPolicy.None, SecurityPolicy.Basic256Sha256]
                : [SecurityPolicy.Basic256Sha256],
            securityModes: this.loopback
                ? [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt]
                : [MessageSecurityMode.SignAndEncrypt],
            allowAnonymous: this.loopback,
            disableDiscovery: false,
            userManager: {
                isValidUserAsync(userName, password, callback) {
                    checkPassword(gateway.users, userName, password).then((ok) => {
                        if (!ok) gateway.log(`vestrel-ua: login refused for user "${String(userName).slice(0, 64)}"`);
                        callback(null, ok);
                    }, (err) => callback(err));
                },
            },
            maxConnectionsPerEndpoint: kLimits.maxConnectionsPerEndpoint,
            serverCapabilities: {
                maxSessions: kLimits.maxSessions,
                maxSubscriptions: kLimits.maxSubscriptions,
                maxSubscriptionsPerSession: kLimits.maxSubscriptionsPerSession,
                maxMonitoredItems: kLimits.maxMonitoredItems,
                maxMonitoredItemsPerSubscription: kLimits.maxMonitoredItemsPerSubscription,
                minSupportedSampleRate: kLimits.minSamplingIntervalMs,
                maxStringLength: kLimits.maxStringLength,
                maxArrayLength: kLimits.maxArrayLength,
                maxByteStringLength: kLimits.maxMessageSize,
                operationLimits: {
                    maxNodesPerRead: kLimits.maxNodesPerCall,
                    maxNodesPerWrite: kLimits.maxNodesPerCall,
                    maxNodesPerBrowse: kLimits.maxNodesPerCall,
                    maxMonitoredItemsPerCall: kLimits.maxNodesPerCall,
                    maxNodesPerRegisterNodes: kLimits.maxNodesPerCall,
                    maxNodesPerTranslateBrowsePathsToNodeIds: kLimits.maxNodesPerCall,
                    maxNodesPerMethodCall: 100,
                    maxNodesPerNodeManagement: 0,
                    maxNodesPerHistoryReadData: 0,
                    maxNodesPerHistoryReadEvents: 0,
                    maxNodesPerHistoryUpdateData: 0,
                    maxNodesPerHistoryUpdateEvents: 0,
                },
            },
            transportSettings: {
                adjustTransportLimits: (hello) => ({
                    receiveBufferSize: Math.min(hello.receiveBufferSize || kLimits.bufferSize, kLimits.bufferSize),
                    sendBufferSize: Math.min(hello.sendBufferSize || kLimits.bufferSize, kLimits.bufferSize),
                    maxMessageSize: Math.min(hello.maxMessageSize || kLimits.maxMessageSize, kLimits.maxMessageSize),
                    maxChunkCount: Math.min(hello.maxChunkCount || kLimits.maxChunkCount, kLimits.maxChunkCount),
                }),
            },
            buildInfo: { productName: "vestrel-ua", manufacturerName: "LoomCAN", softwareVersion: "0.1.0" },
            serverInfo: { applicationUri: `urn:${os.hostname()}:loomcan:vestrel-ua`, productUri: "urn:loomcan:vestrel-ua",
                applicationName: { text: "LoomCAN OPC UA server" } },
            onCreateMonitoredItem: (subscription, mi) => this.onCreateMonitoredItem(subscription, mi),
        });
        await this.server.initialize();
        this.installReadHook();
        const ns = this.server.engine.addressSpace.getOwnNamespace();
        this.ns = ns;
        this.root = ns.addFolder(this.server.engine.addressSpace.rootFolder.objects, { browseName: "LoomCAN" });
        this.server.on("session_closed", (session) => this.queue.drop(session.nodeId.toString()));
        await this.server.start();
        await this.connect();
        if (!this.da) this.scheduleReconnect();
        this.log(`vestrel-ua: serving ${this.endpointUrl}` + (this.loopback ? " (anonymous allowed: loopback)"
            : " (users only, encrypted endpoints only)"));
    }

    async stop() {
        this.stopped = true;
        clearTimeout(this.reconnectTimer);
        if (this.server) await this.server.shutdown(0);
        if (this.da) await this.da.close().catch(() => {});
        this.da = null;
        if (this.daBus) this.daBus.close();
    }

    // ---- The DA connection ----

    setState(state, reason) {
        const engine = this.server.engine;
        if (reason) engine.setShutdownReason(reason);
        engine.setServerState(state);
    }

    onOwnerChanged(owner) {
        if (owner === "" && this.da) {
            this.lost("the OPC server left the bus");
        } else if (owner !== "" && !this.da && !this.connecting) {
            // A new server: the next attempt comes after the shortest pause, not the longest.
            clearTimeout(this.reconnectTimer);
            this.reconnectTimer = null;
            this.reconnectDelay = kReconnectFirstMs;
            this.scheduleReconnect();
        }
    }

    lost(why) {
        if (!this.da) return;
        this.log(`vestrel-ua: ${why}; items are bad until it is back`);
        // The server releases its name before it tells its clients it shuts down: the old
        // session's sinks stay a while for that notice.
        const old = this.da;
        this.da = null;
        this.fading = old;
        setTimeout(() => {
            if (this.fading === old) this.fading = null;
            old.close().catch(() => {});
            if (!this.da && !this.stopped) this.setState(ServerState.CommunicationFault);
        }, kShutdownNoticeMs).unref();
        this.ioGroup = null;
        // Handles of the old server mean nothing (or another item) to the next one.
        for (const g of this.groups.values()) {
            g.handle = 0;
            g.removals = [];
            for (const item of g.items.values()) item.serverHandle = 0;
        }
        this.groupsByHandle.clear();
        this.setState(ServerState.CommunicationFault);
        const bad = badDataValue(StatusCodes.BadServerNotConnected);
        for (const tag of this.tags.values()) tag.dataValue = bad;
        for (const [mi] of this.monitors) this.feed(mi, bad);
        this.scheduleReconnect();
    }

    scheduleReconnect() {
        if (this.stopped || this.reconnectTimer) return;
        const delay = this.reconnectDelay;
        this.reconnectDelay = Math.min(kReconnectMaxMs, this.reconnectDelay * 2);
        this.reconnectTimer = setTimeout(async () => {
            this.reconnectTimer = null;
            if (this.da || this.stopped) return;
            await this.connect();
            if (!this.da) this.scheduleReconnect();
        }, delay);
    }

    async connect() {
        if (this.connecting) return this.connecting;
        this.connecting = (async () => {
            const da = new DaSession(this.daBus);
            try {
                await da.open();
                da.on("dataChange", (...args) => this.onDataChange(da, ...args));
                da.on("shutdownRequest", (reason) => this.onShutdownRequest(da, reason));
                await this.buildAddressSpace(da);
                this.da = da;
                for (const g of this.groups.values()) g.pending = [...g.items.values()];
                await Promise.all([...this.groups.values()].map((g) => this.syncGroup(g)));
                this.reconnectDelay = kReconnectFirstMs;
                this.setState(ServerState.Running);
                this.server.engine.setShutdownReason({ text: "" });
                this.log(`vestrel-ua: connected to the OPC server (${da.owner}), ${this.tags.size} items`);
            } catch (err) {
                await da.close().catch(() => {});
                if (this.da === da) this.da = null;
                this.setState(ServerState.CommunicationFault);
                this.log(`vestrel-ua: the OPC server cannot be reached: ${err.message}`);
            }
        })();
        try {
            await this.connecting;
        } finally {
            this.connecting = null;
        }
    }

    onShutdownRequest(da, reason) {
        if (da !== this.da && da !== this.fading) return;
        this.log(`vestrel-ua: the OPC server shuts down: ${reason}`);
        this.server.engine.setShutdownTime(new Date(Date.now() + 1000));
        this.setState(ServerState.Shutdown, `OPC server: ${reason}`);
    }

    // ---- The address space ----

    folderFor(branch) {
        const key = branch.join(".");
        if (branch.length === 0) return this.root;
        let folder = this.folders.get(key);
        if (!folder) {
            const parent = this.folderFor(branch.slice(0, -1));
            folder = this.ns.addFolder(parent, { browseName: branch[branch.length - 1], nodeId: `s=${key}` });
            this.folders.set(key, folder);
        }
        return folder;
    }

    async buildAddressSpace(da) {
        const { items, branches } = await da.browse();
        for (const b of branches) this.folderFor(b);
        const io = await da.addGroup("vestrel-ua io", true, kIoGroupRateMs, 0, 0);
        io.items = new Map();
        const results = await da.addItems(io, items.map((it, k) => ({ itemId: it.itemId, clientHandle: k + 1 })));
        const eu = await da.euRanges(io).catch(() => new Map());
        const fresh = items.filter((it, k) => !M.failed(results[k].error) && !this.tags.has(it.itemId));
        const props = await mapLimit(fresh, kParallelCalls, (it) => da.properties(it.itemId));
        items.forEach((it, k) => {
            if (!M.failed(results[k].error)) io.items.set(it.itemId, results[k].serverHandle);
        });
        fresh.forEach((it, k) => {
            const canonical = results[items.indexOf(it)].canonical;
            this.addTag(it, props[k] || { canonical, rights: 1, description: "" }, eu.get(it.itemId));
        });
        this.ioGroup = io;
    }

    addTag(it, props, range) {
        const dataType = M.dataTypeOfVt(props.canonical);
        const tag = {
            itemId: it.itemId, vt: props.canonical, dataType, writable: (props.rights & 2) !== 0,
            dataValue: badDataValue(StatusCodes.BadWaitingForInitialData),
        };
        const options = {
            componentOf: this.folderFor(it.branch),
            browseName: it.name,
            nodeId: `s=${it.itemId}`,
            dataType,
            description: props.description || undefined,
            accessLevel: tag.writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
            userAccessLevel: tag.writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
            minimumSamplingInterval: kLimits.minSamplingIntervalMs,
        };
        const numeric = dataType !== DataType.String && dataType !== DataType.Boolean && dataType !== DataType.DateTime;
        const variable = range && numeric
            ? this.ns.addAnalogDataItem({ ...options, engineeringUnitsRange: range })
            : this.ns.addVariable(options);
        tag.variable = variable;
        tag.range = range;
        variable.bindVariable({
            timestamped_get: () => tag.dataValue,
            timestamped_set: (dataValue, callback) => {
                this.write(tag, dataValue, this.writingSession).then((s) => callback(null, s), () =>
                    callback(null, StatusCodes.BadCommunicationError));
            },
        }, true);
        // The session of a write reaches the setter through this field: writeValue calls the
        // setter before it returns.
        const writeValue = variable.writeValue.bind(variable);
        variable.writeValue = (context, ...rest) => {
            this.writingSession = context && context.session ? context.session.nodeId.toString() : "";
            try {
                return writeValue(context, ...rest);
            } finally {
                this.writingSession = "";
            }
        };
        this.tags.set(it.itemId, tag);
        return tag;
    }

    // ---- Read and write ----

    // Reads of our variables' values go to the DA server before node-opcua answers the
    // request from the variables. The session comes from the request being served.
    installReadHook() {
        const server = this.server, engine = server.engine;
        const onRead = server._on_ReadRequest;
        server._on_ReadRequest = function (message, channel) {
            this.__readingSession = message.session ? message.session.nodeId.toString() : "";
            try {
                return onRead.call(this, message, channel);
            } finally {
                this.__readingSession = "";
            }
        };
        const refresh = engine.refreshValues.bind(engine);
        engine.refreshValues = (nodesToRefresh, maxAge, callback) => {
            const mine = [], others = [];
            for (const n of nodesToRefresh) {
                const tag = this.tagOfNodeId(n.nodeId);
                if (tag && (n.attributeId === undefined || n.attributeId === AttributeIds.Value)) mine.push(tag);
                else others.push(n);
            }
            if (mine.length === 0) return refresh(nodesToRefresh, maxAge, callback);
            const session = server.__readingSession || "";
            this.read([...new Set(mine)], maxAge === 0 ? OPC_DS_DEVICE : OPC_DS_CACHE, session).finally(() =>
                refresh(others, maxAge, callback));
        };
    }

    tagOfNodeId(nodeId) {
        let id;
        try {
            id = coerceNodeId(nodeId);
        } catch {
            return null;
        }
        if (id.namespace !== this.ns.index || typeof id.value !== "string") return null;
        return this.tags.get(id.value) || null;
    }

    async read(tags, source, session) {
        const da = this.da, io = this.ioGroup;
        const targets = tags.filter((t) => io && io.items.has(t.itemId));
        for (const t of tags) if (!targets.includes(t)) t.dataValue = badDataValue(StatusCodes.BadServerNotConnected);
        if (!da || targets.length === 0) return;
        try {
            const results = await this.queue.run(session, () =>
                da.read(io, source, targets.map((t) => io.items.get(t.itemId))));
            targets.forEach((t, k) => { t.dataValue = this.dataValueOf(t, results[k]); });
        } catch (err) {
            const status = err.full ? StatusCodes.BadTooManyOperations
                : err.gone ? StatusCodes.BadSessionClosed : StatusCodes.BadCommunicationError;
            for (const t of targets) t.dataValue = badDataValue(status);
        }
    }

    async write(tag, dataValue, session) {
        const da = this.da, io = this.ioGroup;
        if (!da || !io || !io.items.has(tag.itemId)) return StatusCodes.BadServerNotConnected;
        const wire = M.wireOfVariant(dataValue.value, tag.vt);
        if (!wire) return StatusCodes.BadTypeMismatch;
        try {
            const [error] = await this.queue.run(session, () => da.write(io, [io.items.get(tag.itemId)], [wire]));
            return M.statusOfError(error);
        } catch (err) {
            return err.full ? StatusCodes.BadTooManyOperations : StatusCodes.BadCommunicationError;
        }
    }

    // A DA item state -> DataValue for a tag.
    dataValueOf(tag, r) {
        if (M.failed(r.error)) return badDataValue(M.statusOfError(r.error));
        const value = M.variantOfWire(r.value, tag.dataType);
        if (!value) return badDataValue(StatusCodes.BadTypeMismatch);
        return new DataValue({
            value, statusCode: M.statusOfQuality(r.quality), sourceTimestamp: M.dateOfFiletime(r.time),
            serverTimestamp: new Date(),
        });
    }

    // ---- Subscriptions ----

    groupKeyOf(mi) {
        const rate = Math.max(kLimits.minSamplingIntervalMs, Math.round(mi.samplingInterval));
        let deadband = 0;
        const f = mi.filter;
        if (f instanceof DataChangeFilter && f.deadbandType === DeadbandType.Percent) deadband = f.deadbandValue;
        return { key: `${rate}/${deadband}`, rate, deadband };
    }

    async onCreateMonitoredItem(subscription, mi) {
        const tag = mi.node ? this.tagOfNodeId(mi.node.nodeId) : null;
        if (!tag || mi.itemToMonitor.attributeId !== AttributeIds.Value) return;
        const gateway = this;
        // node-opcua would sample the variable on a timer; here the DA callback is the source.
        mi.__start_sampling = function (recordInitialValue) {
            const entry = gateway.monitors.get(this);
            if (!recordInitialValue || !entry) return;
            const item = entry.group.items.get(tag.itemId);
            const dv = !gateway.da ? badDataValue(StatusCodes.BadServerNotConnected) : item && item.last;
            if (dv) this.recordValue(dv, true);
        };
        const terminate = mi.terminate.bind(mi);
        mi.terminate = () => {
            this.detach(mi);
            terminate();
        };
        const dispose = mi.dispose.bind(mi);
        mi.dispose = () => {
            this.detach(mi);
            dispose();
        };
        const modify = mi.modify.bind(mi);
        mi.modify = (...args) => {
            const result = modify(...args);
            const entry = this.monitors.get(mi);
            if (entry && this.groupKeyOf(mi).key !== entry.group.key) {
                this.detach(mi);
                this.attach(mi, tag);
            }
            return result;
        };
        await this.attach(mi, tag);
    }

    groupFor(mi) {
        const { key, rate, deadband } = this.groupKeyOf(mi);
        let g = this.groups.get(key);
        if (!g) {
            g = { key, rate, deadband, clientHandle: this.nextGroupHandle++, handle: 0, items: new Map(), pending: [],
                removals: [], syncing: null };
            this.groups.set(key, g);
        }
        return g;
    }

    attach(mi, tag) {
        const g = this.groupFor(mi);
        this.monitors.set(mi, { tag, group: g });
        let item = g.items.get(tag.itemId);
        if (!item) {
            item = { tag, clientHandle: this.nextItemHandle++, serverHandle: 0, monitors: new Set(), last: null };
            g.items.set(tag.itemId, item);
            g.byClient = g.byClient || new Map();
            g.byClient.set(item.clientHandle, item);
            g.pending.push(item);
        }
        item.monitors.add(mi);
        return this.syncGroup(g);
    }

    detach(mi) {
        const entry = this.monitors.get(mi);
        if (!entry) return;
        this.monitors.delete(mi);
        const g = entry.group, item = g.items.get(entry.tag.itemId);
        if (!item) return;
        item.monitors.delete(mi);
        if (item.monitors.size > 0) return;
        g.items.delete(entry.tag.itemId);
        g.byClient.delete(item.clientHandle);
        if (item.serverHandle) g.removals.push(item.serverHandle);
        this.syncGroup(g).catch(() => {});
    }

    // Brings a DA group in line with its items: creates it, adds the pending items and
    // removes the dropped ones, each in one call per batch; removes the group once empty.
    syncGroup(g) {
        if (g.syncing) return g.syncing.then(() => (g.pending.length || g.removals.length ? this.syncGroup(g) : undefined));
        g.syncing = (async () => {
            await new Promise((resolve) => setImmediate(resolve));  // gather one batch
            const da = this.da;
            if (!da) return;
            try {
                if (g.items.size === 0) {
                    g.pending = [];
                    g.removals = [];
                    if (g.handle) await da.removeGroup(g);
                    this.groupsByHandle.delete(g.clientHandle);
                    g.handle = 0;
                    if (g.items.size === 0) this.groups.delete(g.key);
                    return;
                }
                if (!g.handle) {
                    const created = await da.addGroup(`vestrel-ua ${g.rate} ms ${g.deadband} %`, true, g.rate,
                        g.clientHandle, g.deadband);
                    Object.assign(g, created);
                    this.groupsByHandle.set(g.clientHandle, g);
                    await da.advise(g);
                }
                const removals = g.removals;
                g.removals = [];
                await da.removeItems(g, removals);
                const adds = g.pending.filter((item) => g.items.get(item.tag.itemId) === item);
                g.pending = [];
                if (adds.length > 0) {
                    const results = await da.addItems(g, adds.map((item) => ({ itemId: item.tag.itemId,
                        clientHandle: item.clientHandle })));
                    adds.forEach((item, k) => {
                        if (M.failed(results[k].error)) {
                            const bad = badDataValue(M.statusOfError(results[k].error));
                            for (const mi of item.monitors) this.feed(mi, bad);
                        } else {
                            item.serverHandle = results[k].serverHandle;
                        }
                    });
                }
            } catch (err) {
                if (this.da === da) this.log(`vestrel-ua: DA group ${g.key}: ${err.message}`);
            }
        })().finally(() => { g.syncing = null; });
        return g.syncing;
    }

    onDataChange(da, groupHandle, handles, values, qualities, times, errors) {
        if (da !== this.da) return;
        const g = this.groupsByHandle.get(groupHandle);
        if (!g) return;
        for (let k = 0; k < handles.length; ++k) {
            const item = g.byClient.get(handles[k]);
            if (!item) continue;
            const dv = this.dataValueOf(item.tag, { error: errors[k], value: values[k], quality: qualities[k],
                time: times[k] });
            item.last = dv;
            item.tag.dataValue = dv;
            for (const mi of item.monitors) this.feed(mi, dv);
        }
    }

    feed(mi, dv) {
        if (mi.monitoringMode === MonitoringMode.Disabled || !mi.itemToMonitor) return;
        mi.recordValue(dv.clone(), false);
    }
}

module.exports = { Gateway, kLimits, isLoopbackHost, parseEndpoint };
