// Publishes with MQTT.js and exits 0 once every publish is acknowledged (non-zero on an error).
//   node mqtt_publish.js URL CLIENT_ID TOPIC QOS VERSION [CA_FILE] -- PAYLOAD...
// URL: mqtt://, mqtts://, ws:// or wss://host:port/path; VERSION: 4 (MQTT 3.1.1) or 5.
const fs = require("fs");
const mqtt = require("mqtt");

const separator = process.argv.indexOf("--");
const [url, clientId, topic, qos, version, ca] = process.argv.slice(2, separator);
const payloads = process.argv.slice(separator + 1);
const options = {clientId, protocolVersion: Number(version), reconnectPeriod: 0,
                 connectTimeout: 10000};
if (ca) {
  options.ca = fs.readFileSync(ca);
}
const client = mqtt.connect(url, options);
const timer = setTimeout(() => { console.error("timed out"); process.exit(2); }, 20000);
client.on("error", (e) => { console.error("error: " + e.message); process.exit(1); });
client.on("connect", async () => {
  try {
    for (const payload of payloads) {
      await client.publishAsync(topic, payload, {qos: Number(qos)});
    }
    await client.endAsync();
    clearTimeout(timer);
    process.exit(0);
  } catch (e) {
    console.error("publish failed: " + e.message);
    process.exit(1);
  }
});
