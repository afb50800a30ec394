#!/usr/bin/env node
"use strict";
// vestrel-ua: the OPC server's items for OPC UA clients.
const os = require("node:os");
const path = require("node:path");

const kVersion = "0.1.0";
const usage = `Usage: vestrel-ua [--endpoint opc.tcp://HOST:PORT] [--system]
       vestrel-ua --add-user NAME

Serves the items of the LoomCAN OPC DA server (org.loomcan.Vestrel, on the session bus or
with --system the system bus) to OPC UA clients.

  --endpoint URL   where to listen (default opc.tcp://127.0.0.1:4840). On a loopback
                   address anonymous clients are served on the endpoints None,
                   Basic256Sha256 Sign and SignAndEncrypt; on any other address only
                   Basic256Sha256 SignAndEncrypt and users of the users file.
  --system         reach the OPC server on the system bus
  --add-user NAME  add NAME to the users file (or set its password) with the password
                   read from standard input, and exit
  --help           show this text and exit
  --version        show the version and exit

Files:
  $XDG_DATA_HOME/loomcan/pki/    the certificate (made on first start), trusted/certs/ for
                                 the client certificates to accept, rejected/certs/ for
                                 those refused; users/trusted/certs/ for certificates
                                 that log in as users
  $XDG_CONFIG_HOME/loomcan/ua-users   users: salted password hashes (scrypt), mode 0600

Limits: 50 sessions, 60 connections, 10 subscriptions per session, 1000 monitored items
per subscription (20000 in all), 1000 nodes per call, messages of at most 4 MiB in
chunks of 64 KiB, sampling intervals of at least 10 ms, 256 reads or writes waiting per
session.

Exit status: 0 after SIGTERM or SIGINT, 1 when it cannot serve, 2 on bad arguments.`;

function dataHome() {
    return process.env.XDG_DATA_HOME || path.join(os.homedir(), ".local/share");
}
function configHome() {
    return process.env.XDG_CONFIG_HOME || path.join(os.homedir(), ".config");
}

function parseArgs(argv) {
    const opts = { endpoint: "opc.tcp://127.0.0.1:4840", system: false };
    for (let k = 0; k < argv.length; ++k) {
        const a = argv[k];
        const value = () => {
            if (k + 1 >= argv.length) throw new Error(`${a} needs a value`);
            return argv[++k];
        };
        if (a === "--endpoint") opts.endpoint = value();
        else if (a.startsWith("--endpoint=")) opts.endpoint = a.slice(11);
        else if (a === "--system") opts.system = true;
        else if (a === "--add-user") opts.addUser = value();
        else if (a === "--help" || a === "-h") opts.help = true;
        else if (a === "--version") opts.version = true;
        else throw new Error(`unknown argument: ${a}`);
    }
    return opts;
}

function readPassword() {
    return new Promise((resolve, reject) => {
        const chunks = [];
        let size = 0;
        process.stdin.on("data", (c) => {
            size += c.length;
            if (size > 4096) reject(new Error("the password is too long"));
            chunks.push(c);
        });
        process.stdin.on("end", () => resolve(Buffer.concat(chunks).toString("utf8").split("\n")[0]));
        process.stdin.on("error", reject);
    });
}

async function main() {
    let opts;
    try {
        opts = parseArgs(process.argv.slice(2));
    } catch (err) {
        process.stderr.write(`vestrel-ua: ${err.message}\n${usage.split("\n")[0]}\n`);
        return 2;
    }
    if (opts.help) {
        process.stdout.write(usage + "\n");
        return 0;
    }
    if (opts.version) {
        process.stdout.write(`vestrel-ua ${kVersion}\n`);
        return 0;
    }
    const usersFile = path.join(configHome(), "loomcan/ua-users");
    if (opts.addUser !== undefined) {
        const { addUser } = require("../lib/users");
        if (process.stdin.isTTY) process.stderr.write(`password for ${opts.addUser} (echoed; end with Enter): `);
        try {
            await addUser(usersFile, opts.addUser, await readPassword());
        } catch (err) {
            process.stderr.write(`vestrel-ua: ${err.message}\n`);
            return 1;
        }
        process.stdout.write(`vestrel-ua: ${opts.addUser} is in ${usersFile}\n`);
        return 0;
    }
    const { Gateway } = require("../lib/gateway");
    let gateway;
    try {
        gateway = new Gateway({ endpoint: opts.endpoint, system: opts.system, usersFile,
            pkiDir: path.join(dataHome(), "loomcan/pki") });
    } catch (err) {
        process.stderr.write(`vestrel-ua: ${err.message}\n`);
        return 2;
    }
    try {
        await gateway.start();
    } catch (err) {
        process.stderr.write(`vestrel-ua: ${err.message}\n`);
        await gateway.stop().catch(() => {});
        return 1;
    }
    return new Promise((resolve) => {
        const stop = () => {
            gateway.stop().catch(() => {}).finally(() => resolve(0));
        };
        process.once("SIGTERM", stop);
        process.once("SIGINT", stop);
    });
}

main().then((status) => process.exit(status), (err) => {
    process.stderr.write(`vestrel-ua: ${err.stack || err}\n`);
    process.exit(1);
});
