"use strict";
// Run inside a network namespace of its own (unshare -n): loopback up and the test address
// 10.200.0.1 on it, a dbus-daemon, and vestrel-ua listening on that address, which is not
// loopback. No OPC server is needed: what is checked is who may log in where.
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const {
    OPCUAClient, OPCUACertificateManager, MessageSecurityMode, SecurityPolicy, UserTokenType,
} = require("node-opcua");
const { Stack, freePort, waitFor } = require("./stack");

async function main() {
    execFileSync("ip", ["link", "set", "lo", "up"]);
    execFileSync("ip", ["addr", "add", "10.200.0.1/32", "dev", "lo"]);
    const stack = new Stack();
    try {
        await stack.startBus();
        stack.uaEnv = { XDG_DATA_HOME: path.join(stack.dir, "data"), XDG_CONFIG_HOME: path.join(stack.dir, "config") };

        // Without a user the server refuses to start, and says why.
        await assert.rejects(stack.startUa({ host: "10.200.0.1", wait: "serving" }), /add-user/);
        stack.addUser("operator", "s3cret pass");
        await stack.startUa({ host: "10.200.0.1", wait: "serving" });
        const endpoint = stack.uaEndpoint;

        const cm = new OPCUACertificateManager({ rootFolder: path.join(stack.dir, "client-pki"),
            automaticallyAcceptUnknownCertificate: true });
        await cm.initialize();
        const client = (mode, policy) => OPCUAClient.create({ endpointMustExist: false, securityMode: mode,
            securityPolicy: policy, clientCertificateManager: cm, connectionStrategy: { maxRetry: 0 } });

        // Only the encrypted endpoint, and only user logins on it.
        const probe = client(MessageSecurityMode.None, SecurityPolicy.None);
        await probe.connect(endpoint);
        const endpoints = await probe.getEndpoints();
        await probe.disconnect();
        assert.deepStrictEqual([...new Set(endpoints.map((e) => `${MessageSecurityMode[e.securityMode]} ` +
            e.securityPolicyUri.split("#")[1]))], ["SignAndEncrypt Basic256Sha256"]);
        for (const e of endpoints) {
            assert.ok(!e.userIdentityTokens.some((u) => u.tokenType === UserTokenType.Anonymous), "anonymous offered");
        }

        // An unencrypted channel is refused.
        const plain = client(MessageSecurityMode.None, SecurityPolicy.None);
        await assert.rejects(async () => {
            await plain.connect(endpoint);
            await plain.createSession();
        });
        await plain.disconnect().catch(() => {});

        // The client certificate must be trusted first.
        const pki = path.join(stack.dir, "data/loomcan/pki");
        const enc = () => client(MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256);
        const first = enc();
        await assert.rejects(first.connect(endpoint));
        await first.disconnect().catch(() => {});
        await waitFor("the refused certificate", () => fs.existsSync(path.join(pki, "rejected")) &&
            fs.readdirSync(path.join(pki, "rejected"), { recursive: true }).some((f) => f.endsWith(".pem") || f.endsWith(".der")), 10000);
        for (const f of fs.readdirSync(path.join(pki, "rejected"), { recursive: true }).filter((x) => /\.(pem|der)$/.test(x))) {
            fs.renameSync(path.join(pki, "rejected", f), path.join(pki, "trusted/certs", path.basename(f)));
        }

        // The server's trust list takes the file when it notices it.
        const c = await waitFor("a trusted connection", async () => {
            const attempt = enc();
            try {
                await attempt.connect(endpoint);
                return attempt;
            } catch {
                await attempt.disconnect().catch(() => {});
                return null;
            }
        }, 120000, 500);
        // Anonymous and a wrong password are refused, the user's password is taken.
        await assert.rejects(c.createSession(), /BadIdentityToken|BadUserAccessDenied|anonymous/i);
        await assert.rejects(c.createSession({ type: UserTokenType.UserName, userName: "operator", password: "wrong" }),
            /BadUserAccessDenied|BadIdentityToken/);
        const session = await c.createSession({ type: UserTokenType.UserName, userName: "operator", password: "s3cret pass" });
        await session.close();
        await c.disconnect();
        assert.match(stack.ua.output(), /login refused for user "operator"/);
        console.log("netns scenario: ok");
    } finally {
        await stack.stopAll();
    }
}

main().then(() => process.exit(0), (err) => {
    console.error(err);
    process.exit(1);
});
