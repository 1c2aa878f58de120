// Feeds arbitrary text to the configuration document reader as the "Configuration" parameter of
// @call and of @remove: the JSON document is parsed and every endpoint, user, connector and
// mapping entry read, as the action does before it changes anything. A clear error (an exception
// derived from std::exception) is a valid outcome; a crash, a sanitizer report or any other
// exception is a finding.

#include "configuration_context.h"
#include "configuration_entries.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <pellum_sdk/logging.h>
#include <pellum_sdk/variant.h>
#include <string>

namespace {

using tervik::pellum_sdk::Variant;
namespace cfg = nodes::configuration;

void read_all(const Variant& params, bool removal) {
    for (const auto& task : cfg::make_tasks(params, removal)) {
        try {
            switch (task.kind) {
            case cfg::TaskInfo::AddEndpoint:
                cfg::read_endpoint_entry(task.parameters);
                break;
            case cfg::TaskInfo::AddConnector: {
                auto connector = cfg::read_connector_entry(task.parameters);
                if (connector.mappings.is_array()) {
                    for (const auto& m : connector.mappings.get_array()) {
                        try {
                            cfg::read_connector_mapping_entry(m);
                        } catch (const std::exception&) {
                        }
                    }
                }
                break;
            }
            default:
                cfg::read_entry_name(task.parameters);
                break;
            }
        } catch (const std::exception&) {
            // a bad entry fails alone, with a clear text
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tervik::pellum_sdk::set_log_level(0);
    Variant params = Variant::new_map();
    params["Configuration"] = Variant(std::string(reinterpret_cast<const char*>(data), size));
    for (bool removal : {false, true}) {
        try {
            read_all(params, removal);
        } catch (const std::exception&) {
            // not JSON, or not the document's shape: a clear error
        }
    }
    return 0;
}
