#pragma once

#include "imqtt_link.h"
#include "result_callback.h"

#include <chrono>
#include <functional>
#include <memory>
#include <pellum_sdk/action.h>
#include <pellum_sdk/node_builder.h>
#include <pellum_sdk/responder.h>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>
#include <string>
#include <vector>

// Helpers shared by every node kind: adapters from plain handlers to SDK callbacks (with
// logging, exception capture and exactly one result), node creation with result reporting,
// child enumeration, parameter filters for logging, action nodes and the health status value.
namespace nodes {

namespace connector {
extern const std::string PROFILE_NAME;              // "node/connector"
extern const std::string ADD_CONNECTOR_ACTION_NAME; // "add_connector"
} // namespace connector
namespace endpoint {
extern const std::string PROFILE_NAME;             // "node/endpoint"
extern const std::string ADD_ENDPOINT_ACTION_NAME; // "add_endpoint"
} // namespace endpoint
namespace mapping {
extern const std::string PROFILE_NAME; // "node/mapping"
} // namespace mapping
namespace subscription {
extern const std::string PROFILE_NAME; // "node/subscription"
} // namespace subscription
namespace configuration {
extern const std::string CALL_ACTION_NAME;   // "@call"
extern const std::string REMOVE_ACTION_NAME; // "@remove"
} // namespace configuration

// Whether simple_add_node also reports success.
enum class EnumResultCallbackHandling : int { ReportFailureOnly = 0, ReportAll = 1 };
// Whether enumerate_children_info leaves out action nodes.
enum class EnumerateChildrenInfoFilter : int { AllChildren = 0, SkipActions = 1 };

// Handler forms. They run on the SDK executor; exceptions they throw are caught by the adapters.
using NodeHandlerWithResult = std::function<void(
    IMQTTLink*, const std::shared_ptr<IResultCallback>&, const tervik::pellum_sdk::NodeInfo&,
    tervik::pellum_sdk::NodeCreationContext)>;
using StreamActionHandler =
    std::function<void(IMQTTLink*, const std::shared_ptr<tervik::pellum_sdk::IActionResultStream>&,
                       const tervik::pellum_sdk::NodePath&, const tervik::pellum_sdk::Variant&)>;
using ActionHandlerWithParams =
    std::function<void(IMQTTLink*, const std::shared_ptr<IResultCallback>&,
                       const tervik::pellum_sdk::NodePath&, const tervik::pellum_sdk::Variant&)>;
using ActionHandlerWithoutParams = std::function<void(
    IMQTTLink*, const std::shared_ptr<IResultCallback>&, const tervik::pellum_sdk::NodePath&)>;
// Decides only what of the parameters is shown in log lines and failure texts.
using ParamsFilter = std::function<tervik::pellum_sdk::Variant(const tervik::pellum_sdk::Variant&)>;

// SDK node creation callback that calls `handler` with the link's shared failure handler as
// result callback. SDK errors and action nodes do not reach the handler.
tervik::pellum_sdk::NodeInfoCreationCallback
to_node_creation_callback(IMQTTLink* link, NodeHandlerWithResult handler);

// SDK action handlers. The stream form hands the stream to the handler; the other forms give it
// an ActionResultStreamResultCallback so the stream gets exactly one answer.
tervik::pellum_sdk::ActionHandler to_action_callback(IMQTTLink* link, const std::string& name,
                                                     StreamActionHandler handler,
                                                     ParamsFilter filter);
tervik::pellum_sdk::ActionHandler to_action_callback(IMQTTLink* link, const std::string& name,
                                                     ActionHandlerWithParams handler,
                                                     ParamsFilter filter);
tervik::pellum_sdk::ActionHandler to_action_callback(IMQTTLink* link, const std::string& name,
                                                     ActionHandlerWithoutParams handler);

// add_node; a failure goes to `callback` as "create node of type '<type_name>'(paths = ...)",
// success only with ReportAll.
void simple_add_node(tervik::pellum_sdk::IResponder& responder,
                     const std::shared_ptr<IResultCallback>& callback,
                     tervik::pellum_sdk::NodeBuilder&& builder, const std::string& type_name,
                     EnumResultCallbackHandling handling);

// Calls `handler` with the info of each child of `parent` (in SDK order); vanished children
// (9000) are skipped, and action nodes with SkipActions.
void enumerate_children_info(tervik::pellum_sdk::IResponder& responder,
                             const tervik::pellum_sdk::NodePath& parent,
                             EnumerateChildrenInfoFilter filter,
                             std::function<void(const tervik::pellum_sdk::NodeInfo&)> handler);

// Shows every parameter.
ParamsFilter all_params_logging_filter();
// Shows only the named entries of a non-empty Map; anything else unchanged.
ParamsFilter whitelist_params_logging_filter(std::vector<std::string> names);

// Adds an action node (permission Write, not serializable) to `builder`.
tervik::pellum_sdk::NodeBuilder&
make_action_node(IMQTTLink* link, tervik::pellum_sdk::NodeBuilder& builder, const std::string& name,
                 const std::string& display_name, ActionHandlerWithoutParams handler);

void add_params(tervik::pellum_sdk::Action& action,
                const std::vector<tervik::pellum_sdk::ActionParameter>& params);

// { "error": { "v": message, "ts": milliseconds since the epoch }, "processedTs": null }
tervik::pellum_sdk::Variant create_eml_health_status(const std::string& message,
                                                     std::chrono::system_clock::time_point time);

} // namespace nodes
