// Feeds arbitrary bytes to the Sparkplug B payload decoder: every metric value under every
// datatype, and the host (birth, data, death, device data) with its state kept across inputs,
// so a birth of one input meets data of a later one.
#include "sparkplug_host.h"
#include "sparkplug_payload.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

sparkplug::Host& host() {
    static sparkplug::Host* instance = [] {
        sparkplug::HostSettings settings;
        settings.writes = true;
        settings.max_edge_nodes = 4;
        settings.max_metrics = 256;
        settings.rebirth_cooldown = std::chrono::milliseconds(0);
        return new sparkplug::Host(settings);
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the message type and edge node; the rest is the payload.
    static const char* const topics[] = {
        "spBv1.0/G/NBIRTH/E", "spBv1.0/G/NDATA/E",    "spBv1.0/G/NDEATH/E",
        "spBv1.0/G/DBIRTH/E/D", "spBv1.0/G/DDATA/E/D", "spBv1.0/G/DDEATH/E/D",
        "spBv1.0/G/NBIRTH/F", "spBv1.0/G/NDATA/F",
    };
    const std::string topic = topics[data[0] % 8];
    const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        const spb::Payload parsed = sparkplug::parse(data + 1, size - 1);
        for (const auto& metric : parsed.metrics()) {
            for (std::uint32_t datatype = 0; datatype <= 35; ++datatype) {
                try {
                    sparkplug::metric_value(metric, datatype);
                } catch (const sparkplug::PayloadError&) {
                }
            }
            sparkplug::metric_properties(metric);
        }
    } catch (const sparkplug::PayloadError&) {
    }
    const auto effects = host().on_message(topic, payload, std::chrono::system_clock::now());
    for (const auto& change : effects.nodes) {
        if (change.writable) {
            try {
                host().write(change.path, tervik::pellum_sdk::Variant(1), std::chrono::system_clock::now());
            } catch (const std::invalid_argument&) {
            }
        }
    }
    return 0;
}
