"use strict";
// The whole stack for the tests and the benchmark, every part a program of its own:
// loomcan-sim with a two-port board on one bus, spindle headless on it, a dbus-daemon of the
// test's own, vestrel-rudido on it with a configuration built by vestrel-tdb, and
// vestrel-ua on a free loopback port. Everything is stopped by its pid, in reverse order.
// Run under tests/support/hub_sandbox.sh (ctest does): it gives the hub and the scratch
// directory; LOOMCAN_BIN names the build's program directory.
const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const bin = process.env.LOOMCAN_BIN || path.resolve(__dirname, "../../../build/ci/bin");

// node-opcua's clients keep a certificate store in the user's configuration directory:
// the test's own, inside its scratch directory.
if (process.env.LOOMCAN_TEST_SCRATCH) {
    process.env.XDG_CONFIG_HOME = path.join(process.env.LOOMCAN_TEST_SCRATCH, "client-config");
    process.env.XDG_DATA_HOME = path.join(process.env.LOOMCAN_TEST_SCRATCH, "client-data");
}
const uaProgram = path.resolve(__dirname, "../../bin/vestrel-ua.js");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, fn, timeoutMs = 30000, stepMs = 100) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        const got = await fn();
        if (got) return got;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(stepMs);
    }
}

function scratchDir() {
    const base = process.env.LOOMCAN_TEST_SCRATCH || os.tmpdir();
    return fs.mkdtempSync(path.join(base, "ua-"));
}

// A free TCP port on 127.0.0.1 (the port is closed again at once; the tests' own servers
// take it next).
function freePort() {
    return new Promise((resolve, reject) => {
        const s = net.createServer();
        s.once("error", reject);
        s.listen(0, "127.0.0.1", () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

function parseEnvExports(text) {
    const env = {};
    for (const line of text.split("\n")) {
        const m = /^export ([A-Z_][A-Z0-9_]*)='(.*)'$/.exec(line);
        if (m) env[m[1]] = m[2].replace(/'\\''/g, "'");
    }
    return env;
}

// A started program: its output goes to `log`; stop() sends SIGTERM (then SIGKILL after
// the grace) and resolves with its exit status.
class Program {
    constructor(file, args, { env = {}, log, stdio } = {}) {
        this.log = log;
        const out = fs.openSync(log, "a");
        this.child = spawn(file, args, { env: { ...process.env, ...env }, stdio: stdio || ["ignore", out, out] });
        fs.closeSync(out);
        this.exited = new Promise((resolve) => this.child.once("exit", (code, signal) => resolve(signal ? 128 : code)));
        this.running = true;
        this.exited.then(() => { this.running = false; });
    }
    get pid() { return this.child.pid; }
    output() { try { return fs.readFileSync(this.log, "utf8"); } catch { return ""; } }
    async stop(graceMs = 10000, signal = "SIGTERM") {
        if (!this.running) return this.exited;
        this.child.kill(signal);
        const timer = setTimeout(() => this.child.kill("SIGKILL"), graceMs);
        const status = await this.exited;
        clearTimeout(timer);
        return status;
    }
}

function run(file, args, env = {}) {
    const r = spawnSync(file, args, { env: { ...process.env, ...env }, encoding: "utf8", timeout: 30000 });
    return { status: r.status, output: (r.stdout || "") + (r.stderr || "") };
}

// Devices LoomCAN_Port_00 and LoomCAN_Port_01, each with "In" (CAN In) and "Out" (CAN Out).
function configuration() {
    const device = (n) => ({
        name: `LoomCAN_Port_0${n}`, portNo: n, baudIndex: 6, accMask: [255, 255, 255, 255], nextTagNumber: 3,
        tags: [
            { name: "In", strRange: "CAN In", strRange2: "CAN In", canonicalType: 8, _whichDeviceType: 3,
                description: `port ${n}: the last message received` },
            { name: "Out", strRange: "CAN Out", strRange2: "CAN Out", canonicalType: 8, _whichDeviceType: 3 },
        ],
    });
    return { nextDeviceNumber: 3, root: { name: "Root", groups: [device(0), device(1)] } };
}

class Stack {
    constructor() {
        this.dir = scratchDir();
        this.programs = [];
        this.env = {};
    }

    start(name, args, env = {}, file = path.join(bin, name)) {
        const p = new Program(file, args, { env: { ...this.env, ...env }, log: path.join(this.dir, `${name}.log`) });
        this.programs.push(p);
        return p;
    }

    async startPlant() {
        const plantFile = path.join(this.dir, "two-ports.plant"), envFile = path.join(this.dir, "sim.env");
        fs.writeFileSync(plantFile, "bus line\nboard b2 vendor=0x10B5 device=0x9030 subvendor=0x4F52 " +
            "subsystem=0xC210 ports=2 bus=line\n");
        this.sim = this.start("loomcan-sim", ["--plant", plantFile, "--env-file", envFile, "--no-stdin"]);
        await waitFor("the plant's environment", () => fs.existsSync(envFile) && fs.statSync(envFile).size > 0, 20000);
        const simEnv = parseEnvExports(fs.readFileSync(envFile, "utf8"));
        if (simEnv.LOOMCAN_HUB !== process.env.LOOMCAN_HUB) throw new Error("the plant runs on another hub");
        this.engine = this.start("spindle", ["--headless"], simEnv);
        await waitFor("the engine with two ports", () => {
            const r = run(path.join(bin, "loomcan-ports"), []);
            return r.status === 0 && /^\s*1\s/m.test(r.output);
        }, 60000, 200);
    }

    async startBus() {
        const bus = spawn("dbus-daemon", ["--session", "--nofork", "--nosyslog", "--print-address=1"],
            { stdio: ["ignore", "pipe", "ignore"] });
        this.bus = { child: bus, exited: new Promise((resolve) => bus.once("exit", resolve)) };
        const address = await new Promise((resolve, reject) => {
            let text = "";
            bus.stdout.on("data", (c) => {
                text += c;
                if (text.includes("\n")) resolve(text.split("\n")[0]);
            });
            bus.once("exit", () => reject(new Error("dbus-daemon ended")));
        });
        this.env.DBUS_SESSION_BUS_ADDRESS = address;
        process.env.DBUS_SESSION_BUS_ADDRESS = address;  // the test's own D-Bus clients
    }

    async startDa() {
        if (!this.tdb) {
            const json = path.join(this.dir, "two-ports.json");
            this.tdb = path.join(this.dir, "two-ports.tdb");
            fs.writeFileSync(json, JSON.stringify(configuration()));
            const r = run(path.join(bin, "vestrel-tdb"), ["build", json, "-o", this.tdb]);
            if (r.status !== 0) throw new Error(`vestrel-tdb: ${r.output}`);
        }
        this.da = this.start("vestrel-rudido", ["--headless", this.tdb]);
        await waitFor("the OPC server", () => run(path.join(bin, "loomcan-opc"), ["status"], this.env).status === 0,
            30000, 200);
    }

    async stopDa(signal = "SIGTERM") {
        const status = await this.da.stop(10000, signal);
        this.programs = this.programs.filter((p) => p !== this.da);
        return status;
    }

    // vestrel-ua with `args`; resolves when it serves and has the OPC server's items.
    async startUa({ host = "127.0.0.1", args = [], env = {}, wait = "connected", wrap = null } = {}) {
        this.uaPort = await freePort();
        this.uaEndpoint = `opc.tcp://${host}:${this.uaPort}`;
        this.uaEnv = {
            XDG_DATA_HOME: path.join(this.dir, "data"), XDG_CONFIG_HOME: path.join(this.dir, "config"), ...env,
        };
        const argv = [uaProgram, "--endpoint", this.uaEndpoint, ...args];
        const [file, fullArgs] = wrap ? [wrap[0], [...wrap.slice(1), process.execPath, ...argv]] : [process.execPath, argv];
        this.ua = this.start("vestrel-ua", fullArgs, this.uaEnv, file);
        await waitFor(`vestrel-ua (${wait})`, () => {
            if (!this.ua.running) throw new Error(`vestrel-ua ended:\n${this.ua.output()}`);
            return this.ua.output().includes(wait);
        }, 180000);
        return this.uaEndpoint;
    }

    addUser(name, password) {
        const r = spawnSync(process.execPath, [uaProgram, "--add-user", name],
            { env: { ...process.env, ...this.env, ...this.uaEnv }, input: password + "\n", encoding: "utf8" });
        if (r.status !== 0) throw new Error(`--add-user: ${r.stderr}`);
    }

    // Starts plant, engine, bus, DA server and vestrel-ua.
    async startAll(uaOptions) {
        await this.startPlant();
        await this.startBus();
        await this.startDa();
        this.uaEnv = { XDG_DATA_HOME: path.join(this.dir, "data"), XDG_CONFIG_HOME: path.join(this.dir, "config") };
        if (uaOptions !== null) await this.startUa(uaOptions);
    }

    logs() {
        return this.programs.map((p) => `-- ${path.basename(p.log)}:\n${p.output().slice(-4000)}`).join("\n");
    }

    async stopAll() {
        for (const p of [...this.programs].reverse()) {
            if (p === this.engine && this.bus) {
                this.bus.child.kill("SIGTERM");
                await this.bus.exited;
                this.bus = null;
            }
            await p.stop();
        }
        if (this.bus) {
            this.bus.child.kill("SIGTERM");
            await this.bus.exited;
        }
        this.programs = [];
    }
}

module.exports = { Stack, Program, waitFor, sleep, freePort, run, bin, uaProgram, parseEnvExports };
