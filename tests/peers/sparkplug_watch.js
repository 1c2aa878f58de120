// Subscribes to Sparkplug B topics and prints every message decoded by the sparkplug-payload
// package (an implementation independent of the link's), one JSON object a line:
//   node sparkplug_watch.js '{"url": "mqtt://127.0.0.1:1883", "filter": "spBv1.0/#",
//                            "clientId": "optional, keeps the session"}'
//   {"event": "subscribed"}
//   {"topic": "...", "retain": false, "qos": 0, "payload": {"timestamp": ..., "seq": ...,
//     "metrics": [{"name": ..., "alias": ..., "type": "Double", "value": ..., "timestamp": ...,
//                  "isHistorical": true, "properties": {...}}]}}
// A STATE message (JSON) is printed as {"topic": ..., "text": "..."}; a payload that does not
// decode as {"topic": ..., "error": "..."}.
"use strict";
const mqtt = require("mqtt");
const spb = require("sparkplug-payload").get("spBv1.0");

const config = JSON.parse(process.argv[2]);
// 64-bit integers arrive as Long objects.
const plain = (value) => {
    if (value !== null && typeof value === "object") {
        if ("low" in value && "high" in value && typeof value.toNumber === "function") {
            return value.toNumber();
        }
        if (Buffer.isBuffer(value) || value instanceof Uint8Array) {
            return Array.from(value);
        }
        const out = Array.isArray(value) ? [] : {};
        for (const [k, v] of Object.entries(value)) out[k] = plain(v);
        return out;
    }
    return value;
};

// With a "clientId" the session is kept (clean: false), so a broker with persistence hands over
// what was published while the watcher was away.
const client = mqtt.connect(config.url, {
    clientId: config.clientId || "spb-watch-" + process.pid, clean: !config.clientId,
    reconnectPeriod: 200,
});
client.on("connect", () => {
    client.subscribe(config.filter || "spBv1.0/#", { qos: 1 }, () => {
        process.stdout.write(JSON.stringify({ event: "subscribed" }) + "\n");
    });
});
client.on("message", (topic, payload, packet) => {
    const out = { topic, retain: packet.retain, qos: packet.qos };
    if (topic.startsWith("spBv1.0/STATE/")) {
        out.text = payload.toString();
    } else {
        try {
            out.payload = plain(spb.decodePayload(payload));
        } catch (e) {
            out.error = String(e);
        }
    }
    process.stdout.write(JSON.stringify(out) + "\n");
});
