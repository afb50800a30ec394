"use strict";
// The README's node-opcua example runs as written against the whole stack.
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const { AttributeIds, DataType } = require("node-opcua");

const { Stack, Program, bin, sleep, waitFor } = require("./support/stack");
const { connect } = require("./support/ua");

function extract(readme, name) {
    const lines = fs.readFileSync(readme, "utf8").split("\n");
    const start = lines.indexOf(`<!-- readme-example: ${name} -->`) + 1;
    assert.ok(start > 0 && lines[start].startsWith("```"), "the example's marker must stand right before its code fence");
    const end = lines.indexOf("```", start + 1);
    return lines.slice(start + 1, end).join("\n") + "\n";
}

test("the README's OPC UA example", async (t) => {
    const readme = process.env.LOOMCAN_README || path.resolve(__dirname, "../../README.md");
    const stack = new Stack();
    try {
        await stack.startAll({});
        // The engine sets a port up shortly after the OPC server opened it: the example's
        // one message goes out once a first one has.
        const c = await connect(stack.uaEndpoint);
        const dump = new Program(path.join(bin, "loomcan-dump"), ["-L", "1,7FF:7FF", "-n", "1", "-T", "120000"],
            { log: path.join(stack.dir, "dump.log") });
        await waitFor("port 0 set up", async () => {
            await c.session.write({ nodeId: "ns=1;s=LoomCAN_Port_00.Out", attributeId: AttributeIds.Value,
                value: { value: { dataType: DataType.String, value: "t7FF0" } } });
            await sleep(300);
            return /loomcan1 7FF#/.test(dump.output());
        }, 60000);
        await dump.stop();
        await c.close();

        const file = path.join(stack.dir, "example.js");
        fs.writeFileSync(file, extract(readme, "opcua-node"));
        const r = spawnSync(process.execPath, [file], { env: { ...process.env, VESTREL_UA_ENDPOINT: stack.uaEndpoint },
            encoding: "utf8", timeout: 120000 });
        t.diagnostic(r.stdout);
        assert.strictEqual(r.status, 0, r.stderr);
        assert.match(r.stdout, /^tags: ns=1;s=LoomCAN_Port_00.In ns=1;s=LoomCAN_Port_00.Out$/m);
        assert.match(r.stdout, /^write: Good$/m);
        assert.match(r.stdout, /^LoomCAN_Port_01.In: t1232AB01000000000000 \(Good\)$/m);
    } catch (err) {
        t.diagnostic(stack.logs());
        throw err;
    } finally {
        await stack.stopAll();
    }
});
