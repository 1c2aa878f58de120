// Feeds arbitrary bytes to the MQTT 5 property decoder in every packet kind (the first byte picks
// it), and to the byte-at-a-time block reader that collects a block before decoding.

#include "mqtt_properties.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk::mqtt;
    if (size == 0) {
        return 0;
    }
    const auto context = static_cast<PropertyContext>(data[0] % 7);
    ++data;
    --size;
    Properties properties;
    (void)decode_properties(data, size, context, properties);

    PropertyBlockReader reader;
    reader.start();
    for (std::size_t i = 0; i < size; ++i) {
        const auto left = static_cast<std::uint32_t>(size - i - 1);
        const auto step = reader.parse(data[i], left);
        if (step == PropertyBlockReader::Step::Failed) {
            break;
        }
        if (step == PropertyBlockReader::Step::Complete) {
            Properties decoded;
            (void)decode_properties(reader.bytes().data(), reader.bytes().size(), context, decoded);
            break;
        }
    }
    return 0;
}
