#pragma once

#include "nodes.h"

#include <memory>
#include <pellum_sdk/action.h>
#include <pellum_sdk/node_builder.h>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/variant.h>
#include <string>

// The hidden "/apply_configuration" node: its "@call" action applies a whole JSON document of
// endpoints and connectors, its "@remove" action removes the items such a document names. Each
// call answers once: "SUCCESS" (one row) and one row per created item's "eml_status" path, or a
// failure "FAILURE: " + the indexed texts, after what the call created has been removed again.
//
// Threads: the handlers run on the SDK executor; the items are started from the completion of the
// one before, on whatever thread that arrives.
namespace nodes::configuration {

// "/apply_configuration": adds the "@call" and "@remove" actions.
void head_node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const tervik::pellum_sdk::NodeInfo& head,
                                 tervik::pellum_sdk::NodeCreationContext context);

void call_action_make_node(IMQTTLink* link, tervik::pellum_sdk::NodeBuilder& builder);
void remove_action_make_node(IMQTTLink* link, tervik::pellum_sdk::NodeBuilder& builder);

// The action handlers; the parameter "Configuration" holds the document.
void call_action_callback(IMQTTLink* link,
                          const std::shared_ptr<tervik::pellum_sdk::IActionResultStream>& stream,
                          const tervik::pellum_sdk::NodePath& path,
                          const tervik::pellum_sdk::Variant& params);
void remove_action_callback(IMQTTLink* link,
                            const std::shared_ptr<tervik::pellum_sdk::IActionResultStream>& stream,
                            const tervik::pellum_sdk::NodePath& path,
                            const tervik::pellum_sdk::Variant& params);

// Compact JSON {"title":"input schema"} / {"title":"result schema"}.
std::string get_call_input_schema();
std::string get_call_result_schema();

} // namespace nodes::configuration
