#pragma once

#include "nodes.h"

#include <string>

// The hidden "/apply_configuration" node that applies or removes a whole JSON configuration.
namespace nodes::configuration {

// "/apply_configuration"
void head_node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const tervik::pellum_sdk::NodeInfo& head,
                                 tervik::pellum_sdk::NodeCreationContext context);

// Compact JSON {"title":"input schema"} / {"title":"result schema"}.
std::string get_call_input_schema();
std::string get_call_result_schema();

} // namespace nodes::configuration
