#include "configuration.h"

#include <pellum_sdk/json.h>

using tervik::pellum_sdk::Variant;

namespace nodes::configuration {

namespace {
std::string schema(const std::string& title) {
    Variant map = Variant::new_map();
    map["title"] = Variant(title);
    return tervik::pellum_sdk::json::to_json_string(map, false);
}
} // namespace

// Stand-in until the configuration actions land: the node gets no actions yet.
void head_node_creation_callback(IMQTTLink*, const std::shared_ptr<IResultCallback>& callback,
                                 const tervik::pellum_sdk::NodeInfo&,
                                 tervik::pellum_sdk::NodeCreationContext) {
    callback->return_success({});
}

std::string get_call_input_schema() { return schema("input schema"); }

std::string get_call_result_schema() { return schema("result schema"); }

} // namespace nodes::configuration
