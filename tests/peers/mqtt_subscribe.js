// Subscribes with MQTT.js and prints one JSON line per event until standard input closes:
//   {"event":"suback","granted":[1]}  then  {"event":"message","topic":..,"payload":..,"qos":..,"retain":..}
//   node mqtt_subscribe.js URL CLIENT_ID FILTER QOS VERSION [CLEAN]
// URL: mqtt://, mqtts://, ws:// or wss://host:port/path; VERSION: 4 (MQTT 3.1.1) or 5;
// CLEAN: "0" keeps the session (MQTT 5: Session Expiry Interval 300 s).
const mqtt = require("mqtt");

const [url, clientId, filter, qos, version, clean] = process.argv.slice(2);
const keep = clean === "0";
const options = {clientId, protocolVersion: Number(version), reconnectPeriod: 0,
                 connectTimeout: 10000, clean: !keep, rejectUnauthorized: false};
if (keep && Number(version) === 5) {
  options.properties = {sessionExpiryInterval: 300};
}
const print = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
const client = mqtt.connect(url, options);
client.on("error", (e) => { print({event: "error", message: e.message}); process.exit(1); });
client.on("message", (topic, payload, packet) => {
  print({event: "message", topic, payload: payload.toString(), qos: packet.qos,
         retain: packet.retain, dup: packet.dup});
});
client.on("connect", (connack) => {
  print({event: "connack", sessionPresent: connack.sessionPresent});
  client.subscribe(filter, {qos: Number(qos)}, (err, granted) => {
    if (err) {
      print({event: "suback", error: err.message});
      return;
    }
    print({event: "suback", granted: granted.map((g) => g.qos)});
  });
});
process.stdin.on("data", () => {});
process.stdin.on("end", () => { client.end(false, () => process.exit(0)); });
