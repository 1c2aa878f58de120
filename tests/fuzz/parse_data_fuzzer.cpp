// Feeds arbitrary bytes to MQTTProcessor::parse_data, split into reads of a size chosen by the
// first input byte, the way a session would: after the first exception the connection ends.
// Listeners answer at once, so CONNECT, PUBLISH and DISCONNECT go all the way through.

#include "mqtt_processor.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <pellum_sdk/logging.h>

namespace {

class NullHandler : public MQTTProcessor::IHandler {
  public:
    void add_send_packet(std::unique_ptr<vesk::mqtt::ControlPacket> packet) override {
        sent += packet ? 1 : 0;
    }
    void on_connect_packet(const MQTTConnectInfo&) override {}
    void on_disconnect_packet() override { closed = true; }
    void on_publish_failed() override { closed = true; }
    void do_send_conn_ack(const std::string&, EnumConnectResponse) override {}

    std::size_t sent = 0;
    bool closed = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tervik::pellum_sdk::set_log_level(0);
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = (data[0] % 64) + 1;
    ++data;
    --size;
    bool toggle = false;
    MQTTProcessor processor(
        [](const MQTTConnectInfo&, std::function<void(EnumConnectResponse)>&& answer) {
            answer(EnumConnectResponse::Accepted);
        },
        [](const std::string&) {},
        [&toggle](const std::string&, const std::string&, const std::vector<unsigned char>&,
                  std::function<void(bool)>&& done) {
            toggle = !toggle;
            done(toggle);
        });
    auto handler = std::make_shared<NullHandler>();
    try {
        for (std::size_t offset = 0; offset < size && !handler->closed; offset += chunk) {
            const std::size_t n = size - offset < chunk ? size - offset : chunk;
            processor.parse_data(handler, data + offset, n);
        }
    } catch (const std::exception&) {
        // A protocol error ends the connection; that is a valid outcome.
    }
    return 0;
}
