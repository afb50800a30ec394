"use strict";
// A DA client of org.loomcan.Vestrel over D-Bus: raw method calls with the fixed wire forms,
// the sinks this program exports for the server's callbacks, and the watch on the server's
// bus name. Every call waits at most `callTimeoutMs`.
const crypto = require("node:crypto");
const EventEmitter = require("node:events");
const dbus = require("dbus-next");

const { Message } = dbus;

const kBusName = "org.loomcan.Vestrel";
const kClassPath = "/org/loomcan/Vestrel";
const kIface = "org.loomcan.opc.";

const IID = Object.freeze({
    IOPCItemMgt: "{39C13A54-011E-11D0-9675-0020AFD8ADB3}",
    IEnumOPCItemAttributes: "{39C13A55-011E-11D0-9675-0020AFD8ADB3}",
    IOPCDataCallback: "{39C13A70-011E-11D0-9675-0020AFD8ADB3}",
    IOPCShutdown: "{F31DFDE1-07B6-11D2-B2D8-0060083BA1FB}",
});

const OPC_BRANCH = 1;
const OPC_LEAF = 2;
const OPC_BROWSE_DOWN = 2;
const OPC_BROWSE_TO = 3;
const OPC_DS_CACHE = 1;
const OPC_DS_DEVICE = 2;

// How much of the DA address space is taken: deeper trees and more names are cut off (and
// said so), so a broken server cannot make this program's memory grow without end.
const kMaxBrowseDepth = 16;
const kMaxBrowseNames = 100000;
const kEnumBatch = 1000;
const kMaxRefused = 256;
// Calls that do not depend on each other go out this many at a time.
const kParallelCalls = 32;

// fn over items, at most `limit` at once; resolves with the results in order.
async function mapLimit(items, limit, fn) {
    const out = new Array(items.length);
    let next = 0;
    const worker = async () => {
        while (next < items.length) {
            const k = next++;
            out[k] = await fn(items[k]);
        }
    };
    await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
    return out;
}

class DaCallError extends Error {
    constructor(message, kind) {
        super(message);
        this.kind = kind;  // "timeout", "bus" (the call did not reach the object) or "closed"
    }
}

// One connection to the bus. Emits "owner" (new unique name of org.loomcan.Vestrel, "" when
// it left) and "closed".
class DaBus extends EventEmitter {
    constructor({ system = false, callTimeoutMs = 10000 } = {}) {
        super();
        this.system = system;
        this.callTimeoutMs = callTimeoutMs;
        this.bus = null;
        this.handlers = new Map();  // object path -> (msg) => reply
    }

    async open() {
        const bus = this.system ? dbus.systemBus() : dbus.sessionBus();
        this.bus = bus;
        await new Promise((resolve, reject) => {
            bus.once("connect", resolve);
            bus.once("error", (err) => reject(new Error(`cannot reach the ${this.system ? "system" : "session"} bus: ` +
                `${err.message || err}`)));
        });
        bus.on("error", (err) => this.emit("closed", err));
        bus.addMethodHandler((msg) => this.dispatch(msg));
        bus.on("message", (msg) => {
            if (msg.type === dbus.MessageType.SIGNAL && msg.member === "NameOwnerChanged" &&
                msg.sender === "org.freedesktop.DBus" && msg.body && msg.body[0] === kBusName) {
                this.emit("owner", msg.body[2]);
            }
        });
        await this.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", "s",
            [`type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='${kBusName}'`]);
    }

    close() {
        if (this.bus) this.bus.disconnect();
        this.bus = null;
    }

    get uniqueName() { return this.bus ? this.bus.name : ""; }

    // A method call; resolves with the reply message. D-Bus errors and time-outs reject with
    // DaCallError.
    call(destination, path, iface, member, signature, body) {
        if (!this.bus) return Promise.reject(new DaCallError("not connected to the bus", "closed"));
        const msg = new Message({ destination, path, interface: iface, member, signature, body });
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new DaCallError(`${member}: no answer within ${this.callTimeoutMs} ms`,
                "timeout")), this.callTimeoutMs);
            this.bus.call(msg).then((reply) => {
                clearTimeout(timer);
                resolve(reply);
            }, (err) => {
                clearTimeout(timer);
                reject(new DaCallError(`${member}: ${err.message || err}`, "bus"));
            });
        });
    }

    // Serves calls to `path` with `handler(msg)`, which resolves with [signature, body] or
    // rejects.
    export(path, handler) { this.handlers.set(path, handler); }
    unexport(path) { this.handlers.delete(path); }

    dispatch(msg) {
        const handler = this.handlers.get(msg.path);
        if (!handler) return false;
        Promise.resolve().then(() => handler(msg)).then(([signature, body]) => {
            if (this.bus) this.bus.send(Message.newMethodReturn(msg, signature, body));
        }, (err) => {
            if (this.bus) this.bus.send(Message.newError(msg, err.dbusName || "org.freedesktop.DBus.Error.Failed", err.message));
        });
        return true;
    }

    // The process id of a peer on the bus, as the bus daemon knows it; 0 when it cannot say.
    async pidOf(name) {
        try {
            const reply = await this.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", "s", [name]);
            return reply.body[0];
        } catch {
            return 0;
        }
    }
}

function accessDenied(text) {
    const err = new Error(text);
    err.dbusName = "org.freedesktop.DBus.Error.AccessDenied";
    return err;
}

// One server object of the DA server (CreateInstance) with its sinks. Callbacks are taken
// only from the DA server that answered CreateInstance: its unique name, or another
// connection of the same process (the server calls sinks on a connection it opens per
// client), as the bus daemon reports the process. Any other peer that finds the sink paths
// is refused; they carry random bytes, so they are not guessed either.
class DaSession extends EventEmitter {
    constructor(daBus) {
        super();
        this.daBus = daBus;
        this.owner = "";
        this.serverPath = "";
        const tag = crypto.randomBytes(12).toString("hex");
        this.dataSinkPath = `/org/loomcan/VestrelUa/s${tag}/data`;
        this.shutdownSinkPath = `/org/loomcan/VestrelUa/s${tag}/shutdown`;
        this.released = [];
        this.ownerPid = 0;
        this.trusted = new Set();   // unique names of the DA server's connections
        this.refused = new Set();   // unique names found to be others (at most kMaxRefused kept)
    }

    // Calls a method of an object of the DA server; resolves with the reply's body.
    async call(path, iface, member, signature, body) {
        const reply = await this.daBus.call(this.owner || kBusName, path, kIface + iface, member, signature, body);
        return reply.body;
    }

    async open() {
        // The well-known name, so that the bus starts the server where it is registered.
        const reply = await this.daBus.call(kBusName, kClassPath, kIface + "IClassFactory", "CreateInstance", "", []);
        const [hr, path] = reply.body;
        if (hr !== 0) throw new DaCallError(`CreateInstance answered 0x${hr.toString(16)}`, "bus");
        this.owner = reply.sender;
        this.serverPath = path;
        this.trusted.add(this.owner);
        this.ownerPid = await this.daBus.pidOf(this.owner);
        this.daBus.export(this.dataSinkPath, (msg) => this.onDataSink(msg));
        this.daBus.export(this.shutdownSinkPath, (msg) => this.onShutdownSink(msg));
        await this.call(path, "IOPCCommon", "SetClientName", "s", ["vestrel-ua"]);
        const [hrCp, point] = await this.call(path, "IConnectionPointContainer", "FindConnectionPoint", "s",
            [IID.IOPCShutdown]);
        if (hrCp === 0) {
            await this.call(point, "IConnectionPoint", "Advise", "o", [this.shutdownSinkPath]);
            this.released.push(point);
        }
    }

    // Drops the sinks and, when the server is still there, every reference this session holds.
    async close() {
        this.daBus.unexport(this.dataSinkPath);
        this.daBus.unexport(this.shutdownSinkPath);
        const paths = [...this.released, this.serverPath].filter(Boolean);
        this.released = [];
        this.serverPath = "";
        await Promise.allSettled(paths.map((p) => this.call(p, "IUnknown", "Release", "", [])));
    }

    async checkSender(msg) {
        const sender = msg.sender || "";
        if (this.trusted.has(sender)) return;
        if (this.owner && this.ownerPid > 0 && !this.refused.has(sender) && sender.startsWith(":")) {
            if (await this.daBus.pidOf(sender) === this.ownerPid) {
                this.trusted.add(sender);
                return;
            }
            if (this.refused.size >= kMaxRefused) this.refused.clear();
            this.refused.add(sender);
        }
        throw accessDenied("callbacks are taken from the OPC server only");
    }

    async onDataSink(msg) {
        await this.checkSender(msg);
        if (msg.interface !== kIface + "IOPCDataCallback") throw accessDenied("no such interface");
        if (msg.member === "OnDataChange" || msg.member === "OnReadComplete") {
            if (msg.signature !== "uuuuaua(qv)aqatau") throw accessDenied("bad arguments");
            const [, group, , , handles, values, qualities, times, errors] = msg.body;
            if (msg.member === "OnDataChange") this.emit("dataChange", group, handles, values, qualities, times, errors);
        }
        return ["u", [0]];
    }

    async onShutdownSink(msg) {
        await this.checkSender(msg);
        if (msg.interface !== kIface + "IOPCShutdown" || msg.member !== "ShutdownRequest" || msg.signature !== "s") {
            throw accessDenied("no such method");
        }
        this.emit("shutdownRequest", msg.body[0]);
        return ["u", [0]];
    }

    async nextStrings(enumPath) {
        const out = [];
        try {
            for (;;) {
                const [hr, names] = await this.call(enumPath, "IEnumString", "Next", "u", [kEnumBatch]);
                out.push(...names);
                if (hr !== 0 || names.length < kEnumBatch || out.length >= kMaxBrowseNames) break;
            }
        } finally {
            await this.call(enumPath, "IUnknown", "Release", "", []).catch(() => {});
        }
        return out;
    }

    // The hierarchical address space: [{ branch: ["Dev"], name: "Tag", itemId: "Dev.Tag" }]
    // and the branches as arrays of names.
    async browse() {
        const items = [], branches = [];
        let budget = kMaxBrowseNames;
        const walk = async (branch) => {
            const target = branch.join(".");
            const hrTo = (await this.call(this.serverPath, "IOPCBrowseServerAddressSpace", "ChangeBrowsePosition",
                "us", [OPC_BROWSE_TO, target]))[0];
            if (hrTo !== 0) return;
            const leafEnum = await this.call(this.serverPath, "IOPCBrowseServerAddressSpace", "BrowseOPCItemIDs",
                "usqu", [OPC_LEAF, "", 0, 0]);
            const leaves = leafEnum[0] === 0 ? await this.nextStrings(leafEnum[1]) : [];
            const ids = await mapLimit(leaves.slice(0, Math.max(0, budget)), kParallelCalls, (name) =>
                this.call(this.serverPath, "IOPCBrowseServerAddressSpace", "GetItemID", "s", [name]));
            ids.forEach(([hr, itemId], k) => {
                if (hr === 0) items.push({ branch, name: leaves[k], itemId });
            });
            budget -= leaves.length;
            if (branch.length >= kMaxBrowseDepth) return;
            const branchEnum = await this.call(this.serverPath, "IOPCBrowseServerAddressSpace", "BrowseOPCItemIDs",
                "usqu", [OPC_BRANCH, "", 0, 0]);
            const children = branchEnum[0] === 0 ? await this.nextStrings(branchEnum[1]) : [];
            for (const child of children) {
                if (--budget < 0) return;
                branches.push([...branch, child]);
                await walk([...branch, child]);
            }
        };
        await walk([]);
        if (budget < 0) process.stderr.write("vestrel-ua: the OPC server's address space was cut off\n");
        return { items, branches };
    }

    // Canonical type, access rights and description of an item.
    async properties(itemId) {
        const [hr, values, errors] = await this.call(this.serverPath, "IOPCItemProperties", "GetItemProperties",
            "sau", [itemId, [1, 5, 101]]);
        if (hr !== 0 || values.length !== 3) return null;
        const pick = (k) => (errors[k] === 0 && values[k][1] ? values[k][1].value : undefined);
        return { canonical: pick(0) ?? 8, rights: pick(1) ?? 1, description: pick(2) ?? "" };
    }

    async addGroup(name, active, rate, clientHandle, deadband) {
        const [hr, handle, revised, path] = await this.call(this.serverPath, "IOPCServer", "AddGroup",
            "sbuuaiadus", [name, active, rate, clientHandle, [], deadband > 0 ? [deadband] : [], 1033, IID.IOPCItemMgt]);
        if (hr >>> 0 >= 0x80000000) throw new DaCallError(`AddGroup answered 0x${(hr >>> 0).toString(16)}`, "refused");
        return { handle, revised, path };
    }

    async removeGroup(group) {
        await this.call(this.serverPath, "IOPCServer", "RemoveGroup", "ub", [group.handle, true]);
        await this.call(group.path, "IUnknown", "Release", "", []);
        if (group.point) await this.call(group.point, "IUnknown", "Release", "", []);
    }

    // Advises this session's data sink on a group; the point is kept for the release.
    async advise(group) {
        const [hr, point] = await this.call(group.path, "IConnectionPointContainer", "FindConnectionPoint", "s",
            [IID.IOPCDataCallback]);
        if (hr !== 0) throw new DaCallError("the group has no data callback point", "refused");
        group.point = point;
        const [hrAdvise] = await this.call(point, "IConnectionPoint", "Advise", "o", [this.dataSinkPath]);
        if (hrAdvise !== 0) throw new DaCallError("Advise refused", "refused");
    }

    // [{itemId, clientHandle}] -> [{ error, serverHandle, canonical, rights }]
    async addItems(group, defs) {
        const wire = defs.map((d) => ["", d.itemId, true, d.clientHandle, Buffer.alloc(0), 0, 0]);
        const [, results, errors] = await this.call(group.path, "IOPCItemMgt", "AddItems", "a(ssbuayqq)", [wire]);
        return defs.map((d, k) => ({
            error: errors[k] >>> 0,
            serverHandle: results[k] ? results[k][0] : 0,
            canonical: results[k] ? results[k][1] : 0,
        }));
    }

    async removeItems(group, serverHandles) {
        if (serverHandles.length === 0) return;
        await this.call(group.path, "IOPCItemMgt", "RemoveItems", "au", [serverHandles]);
    }

    // -> [{ error, quality, time, value }]
    async read(group, source, serverHandles) {
        const [hr, states, errors] = await this.call(group.path, "IOPCSyncIO", "Read", "uau", [source, serverHandles]);
        return serverHandles.map((_, k) => {
            const s = states[k];
            const error = errors[k] !== undefined ? errors[k] >>> 0 : hr >>> 0;
            return s ? { error, time: s[1], quality: s[2], value: s[4] } : { error: error || 0x80004005 };
        });
    }

    async write(group, serverHandles, values) {
        const [hr, errors] = await this.call(group.path, "IOPCSyncIO", "Write", "aua(qv)", [serverHandles, values]);
        return serverHandles.map((_, k) => (errors[k] !== undefined ? errors[k] >>> 0 : hr >>> 0));
    }

    // EU information of a group's items: Map item id -> { low, high } for the scaled ones.
    async euRanges(group) {
        const ranges = new Map();
        const [hr, enumPath] = await this.call(group.path, "IOPCItemMgt", "CreateEnumerator", "s",
            [IID.IEnumOPCItemAttributes]);
        if (hr !== 0) return ranges;
        try {
            for (let n = 0; n < kMaxBrowseNames; n += kEnumBatch) {
                const [hrNext, attrs] = await this.call(enumPath, "IEnumOPCItemAttributes", "Next", "u", [kEnumBatch]);
                for (const a of attrs) {
                    const [, itemId, , , , , , , , euType, euInfo] = a;
                    const v = euInfo[1] && euInfo[1].value;
                    if (euType === 1 && Array.isArray(v) && v.length === 2) ranges.set(itemId, { low: v[0], high: v[1] });
                }
                if (hrNext !== 0 || attrs.length < kEnumBatch) break;
            }
        } finally {
            await this.call(enumPath, "IUnknown", "Release", "", []).catch(() => {});
        }
        return ranges;
    }
}

module.exports = { DaBus, DaSession, DaCallError, IID, kBusName, OPC_DS_CACHE, OPC_DS_DEVICE, mapLimit, kParallelCalls };
