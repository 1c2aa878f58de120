// Sparkplug B load for bench/sparkplug.py: EDGES edge nodes of group G on one MQTT connection.
//   node sparkplug_load.js births <port> <edges> <metrics>
//        one NBIRTH per edge node with <metrics> Double metrics (aliases 1..n, names
//        "Area<k/100>/Tag<k>"), seq 0, bdSeq 0
//   node sparkplug_load.js data <port> <edges> <metrics> <updates/s> <seconds> <per message>
//        <first seq>
//        NDATA by alias at the given metric update rate, round robin over the edge nodes (the
//        same number of messages for each), seq <first seq>, +1, ... per edge node; the last
//        message of each edge node sets alias 1 to -1 (the end marker)
//   node sparkplug_load.js burst <port> <edges> <metrics> <messages> <first seq>
//        <messages> NDATA per edge node, each with every one of its <metrics> metrics by alias,
//        as fast as MQTT.js writes them; the last message of each edge node sets alias 1 to -1
// Needs NODE_PATH=tests/peers/node_modules. Prints one JSON object; started_ms is the wall clock
// time of the first publish.
"use strict";
const mqtt = require("mqtt");
const sparkplug = require("sparkplug-payload").get("spBv1.0");

const [mode, port, edges, metrics, rate, seconds, perMessage, firstSeq] = process.argv.slice(2).map(
    (v, i) => (i === 0 ? v : Number(v)));
const client = mqtt.connect("mqtt://127.0.0.1:" + port, { clientId: "sparkplug-load", clean: true });
const encode = (payload) => Buffer.from(sparkplug.encodePayload(payload));

function births() {
    const t0 = Date.now();
    for (let e = 0; e < edges; e++) {
        const list = [{ name: "bdSeq", type: "UInt64", value: 0 }];
        for (let k = 1; k <= metrics; k++) {
            list.push({ name: "Area" + Math.floor(k / 100) + "/Tag" + k, alias: k, type: "Double",
                        value: k, properties: { engUnit: { type: "String", value: "kW" } } });
        }
        client.publish("spBv1.0/G/NBIRTH/E" + e, encode({ timestamp: Date.now(), seq: 0, metrics: list }));
    }
    return { edges, metrics, started_ms: t0, publish_seconds: (Date.now() - t0) / 1000 };
}

function data(done) {
    const messages = Math.max(1, Math.round((rate * seconds) / perMessage / edges)) * edges;
    const interval = 1000 / (rate / perMessage);
    const seq = new Array(edges).fill(firstSeq);
    let sent = 0;
    const t0 = Date.now();
    const tick = () => {
        // As many messages as are due by now, then wait for the next millisecond.
        const due = Math.min(messages, Math.floor((Date.now() - t0) / interval) + 1);
        for (; sent < due; sent++) {
            const e = sent % edges;
            const last = sent >= messages - edges;
            const list = [];
            for (let j = 0; j < perMessage; j++) {
                const alias = last && j === 0 ? 1 : 1 + ((sent * perMessage + j) % metrics);
                list.push({ alias, type: "Double", value: last && j === 0 ? -1 : sent + j / 10 });
            }
            client.publish("spBv1.0/G/NDATA/E" + e,
                           encode({ timestamp: Date.now(), seq: seq[e]++ % 256, metrics: list }));
        }
        if (sent < messages) {
            setTimeout(tick, 1);
        } else {
            done({ messages, per_edge: messages / edges, updates: messages * perMessage, started_ms: t0,
                   publish_seconds: (Date.now() - t0) / 1000 });
        }
    };
    tick();
}

function burst(done) {
    const messages = rate; // the fifth argument
    const first = seconds; // the sixth
    const t0 = Date.now();
    let bytes = 0;
    for (let m = 0; m < messages; m++) {
        for (let e = 0; e < edges; e++) {
            const list = [];
            for (let k = 1; k <= metrics; k++) {
                const end = m === messages - 1 && k === 1;
                list.push({ alias: k, type: "Double", value: end ? -1 : m * metrics + k });
            }
            const payload = encode({ timestamp: Date.now(), seq: (first + m) % 256, metrics: list });
            bytes += payload.length;
            client.publish("spBv1.0/G/NDATA/E" + e, payload);
        }
    }
    done({ messages: messages * edges, bytes, started_ms: t0, publish_seconds: (Date.now() - t0) / 1000 });
}

client.on("connect", () => {
    const finish = (result) => client.end(false, {}, () => {
        process.stdout.write(JSON.stringify(result) + "\n");
        process.exit(0);
    });
    if (mode === "births") {
        finish(births());
    } else if (mode === "burst") {
        burst(finish);
    } else {
        data(finish);
    }
});
