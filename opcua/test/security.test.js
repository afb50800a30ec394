"use strict";
// Security as UA users expect it: the endpoints a loopback server offers, Basic256Sha256
// with a client certificate that the server must trust first, and on an address that is not
// loopback (in a network namespace of the test's own) no anonymous login, only users.
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const {
    OPCUAClient, OPCUACertificateManager, MessageSecurityMode, SecurityPolicy, AttributeIds, StatusCodes,
    UserTokenType,
} = require("node-opcua");

const { Stack, waitFor } = require("./support/stack");
const { connect } = require("./support/ua");

const secure = (mode) => ({ securityMode: mode, securityPolicy: SecurityPolicy.Basic256Sha256 });

async function clientCertificateManager(dir) {
    const cm = new OPCUACertificateManager({ rootFolder: dir, automaticallyAcceptUnknownCertificate: true });
    await cm.initialize();
    return cm;
}

// Moves what the server refused into its trust list.
function trustRejected(pki) {
    const rejected = path.join(pki, "rejected");
    const trusted = path.join(pki, "trusted/certs");
    const found = fs.existsSync(rejected) ? fs.readdirSync(rejected, { recursive: true }).filter((f) => /\.(pem|der)$/.test(f)) : [];
    for (const f of found) fs.renameSync(path.join(rejected, f), path.join(trusted, path.basename(f)));
    return found.length;
}

test("loopback: None and Basic256Sha256 endpoints; a client certificate is accepted once trusted", async (t) => {
    const stack = new Stack();
    try {
        await stack.startAll({});
        const probe = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
        await probe.connect(stack.uaEndpoint);
        const endpoints = (await probe.getEndpoints()).map((e) => `${MessageSecurityMode[e.securityMode]} ${e.securityPolicyUri.split("#")[1]}`);
        await probe.disconnect();
        assert.deepStrictEqual([...new Set(endpoints)].sort(),
            ["None None", "Sign Basic256Sha256", "SignAndEncrypt Basic256Sha256"]);

        const pki = path.join(stack.dir, "data/loomcan/pki");
        assert.ok(fs.existsSync(path.join(pki, "own/certs/vestrel-ua.pem")), "no certificate made on first start");
        const cm = await clientCertificateManager(path.join(stack.dir, "client-pki"));
        for (const mode of [MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt]) {
            const options = { ...secure(mode), clientOptions: { clientCertificateManager: cm } };
            if (mode === MessageSecurityMode.Sign) {
                // An unknown client certificate is refused and kept for the administrator.
                await assert.rejects(connect(stack.uaEndpoint, options));
                assert.strictEqual(trustRejected(pki), 1);
            }
            // The server's trust list takes the file when it notices it.
            const c = await waitFor("a trusted connection", () => connect(stack.uaEndpoint, options).catch(() => null),
                30000, 500);
            const dv = await c.session.read({ nodeId: "ns=1;s=LoomCAN_Port_00.Out", attributeId: AttributeIds.Value }, 0);
            assert.strictEqual(dv.statusCode, StatusCodes.Good, MessageSecurityMode[mode]);
            await c.close();
        }
    } catch (err) {
        t.diagnostic(stack.logs());
        throw err;
    } finally {
        await stack.stopAll();
    }
});

test("an address that is not loopback: users only, encrypted only, anonymous refused", (t) => {
    const probe = spawnSync("unshare", ["-n", "true"]);
    if (probe.status !== 0) {
        t.skip("no network namespaces here (unshare -n)");
        return;
    }
    const r = spawnSync("unshare", ["-n", process.execPath, path.join(__dirname, "support/netns_scenario.js")],
        { env: process.env, encoding: "utf8", timeout: 600000 });
    if (r.status !== 0) t.diagnostic(r.stdout + r.stderr);
    assert.strictEqual(r.status, 0, r.stdout.slice(-3000) + r.stderr.slice(-3000));
});

