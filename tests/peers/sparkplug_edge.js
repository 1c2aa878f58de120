// A Sparkplug B edge node for the end-to-end tests, on the sparkplug-client package.
//
//   node sparkplug_edge.js '<json config>'
//   config: {"url": "mqtt://127.0.0.1:1883", "group": "G", "node": "E",
//            "metrics": [...NBIRTH metrics...], "devices": {"D": [...DBIRTH metrics...]}}
//
// Publishes the births on every connect and on every NCMD "Node Control/Rebirth". Reads commands
// from standard input, one JSON object a line:
//   {"cmd": "ndata", "metrics": [...]}     {"cmd": "ddata", "device": "D", "metrics": [...]}
//   {"cmd": "gap", "skip": n}  (the next message's sequence number jumps by n)
//   {"cmd": "metrics", "metrics": [...]}  (the NBIRTH metrics from the next birth on)
//   {"cmd": "stop"}            (a clean stop with NDEATH)
//   {"cmd": "burst", "messages": n}  (n NDATA at once, each with every generated metric by
//                              alias: message m sets Tag<k> to m * tags + k)
// config "tags": n adds Double metrics Tag1..Tag<n> (aliases 1001..) to the NBIRTH metrics.
// Writes events to standard output, one JSON object a line: {"event": "connected"},
// {"event": "birth"}, {"event": "ncmd", "metrics": [...]}, {"event": "dcmd", "device": "D",
// "metrics": [...]}, {"event": "done", "cmd": ...} after each command.
"use strict";
const readline = require("readline");
const sparkplug = require("sparkplug-client");

const config = JSON.parse(process.argv[2]);
const TAG_ALIAS = 1000;
for (let k = 1; k <= (config.tags || 0); k++) {
    config.metrics.push({ name: "Tag" + k, alias: TAG_ALIAS + k, type: "Double", value: 0 });
}
const copy = (value) => JSON.parse(JSON.stringify(value));
const emit = (event) => process.stdout.write(JSON.stringify(event) + "\n");
// Metric values as JSON (64-bit integers arrive as Long objects).
const plain = (metrics) => (metrics || []).map((m) => ({
    name: m.name, alias: m.alias !== undefined && m.alias !== null ? Number(m.alias) : undefined,
    type: m.type,
    value: m.value !== null && typeof m.value === "object" && "low" in m.value ? Number(m.value) : m.value,
}));

const client = sparkplug.newClient({
    serverUrl: config.url, username: "", password: "", groupId: config.group, edgeNode: config.node,
    clientId: "edge-" + config.node, keepalive: 5, publishDeath: true,
    mqttOptions: { reconnectPeriod: 500 },
});

function births() {
    client.publishNodeBirth({ timestamp: Date.now(), metrics: copy(config.metrics) });
    for (const [device, metrics] of Object.entries(config.devices || {})) {
        client.publishDeviceBirth(device, { timestamp: Date.now(), metrics: copy(metrics) });
    }
    emit({ event: "birth" });
}

client.on("connect", () => emit({ event: "connected" }));
client.on("birth", births);
client.on("ncmd", (payload) => {
    emit({ event: "ncmd", metrics: plain(payload.metrics) });
    if ((payload.metrics || []).some((m) => m.name === "Node Control/Rebirth" && m.value === true)) {
        births();
    }
});
client.on("dcmd", (device, payload) => emit({ event: "dcmd", device, metrics: plain(payload.metrics) }));
client.on("error", (error) => emit({ event: "error", text: String(error) }));

readline.createInterface({ input: process.stdin }).on("line", (line) => {
    const command = JSON.parse(line);
    switch (command.cmd) {
    case "ndata":
        client.publishNodeData({ timestamp: Date.now(), metrics: command.metrics });
        break;
    case "ddata":
        client.publishDeviceData(command.device, { timestamp: Date.now(), metrics: command.metrics });
        break;
    case "gap":
        client.seq = (client.seq + command.skip) % 256;
        break;
    case "metrics":
        config.metrics = command.metrics;
        break;
    case "burst":
        for (let m = 0; m < command.messages; m++) {
            const metrics = [];
            for (let k = 1; k <= config.tags; k++) {
                metrics.push({ alias: TAG_ALIAS + k, type: "Double", value: m * config.tags + k });
            }
            client.publishNodeData({ timestamp: Date.now(), metrics });
        }
        break;
    case "stop":
        client.stop();
        setTimeout(() => process.exit(0), 500);
        break;
    default:
        emit({ event: "error", text: "unknown command " + command.cmd });
    }
    emit({ event: "done", cmd: command.cmd });
});
