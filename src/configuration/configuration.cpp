/*
 * Offers two actions below a head node, one applying a JSON configuration and one removing it.
 * head_node_creation_callback builds both nodes; when one is invoked, its callback goes through
 * start, which turns the parameters into tasks and hands them with the result stream to a
 * ConfigurationContext. The two actions differ only in name and in the removal flag.
 */
#include "configuration.h"

#include "configuration_context.h"
#include "configuration_operations.h"

#include <pellum_sdk/json.h>
#include <utility>

using tervik::pellum_sdk::Action;
using tervik::pellum_sdk::ActionColumn;
using tervik::pellum_sdk::ActionParameter;
using tervik::pellum_sdk::IActionResultStream;
using tervik::pellum_sdk::NodeBuilder;
using tervik::pellum_sdk::NodeCreationContext;
using tervik::pellum_sdk::NodeInfo;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::PermissionLevel;
using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;

namespace nodes::configuration {

namespace {

constexpr const char* PROFILE = "node/configure";

// The schema consists of a title alone, for example {"title":"input schema"}; it describes no
// fields.
std::string schema(const std::string& title) {
    Variant map = Variant::new_map();
    map["title"] = Variant(title);
    return tervik::pellum_sdk::json::to_json_string(map, false);
}

void make_action_node(IMQTTLink* link, NodeBuilder& builder, const std::string& name,
                      StreamActionHandler handler) {
    // The document carries stored password forms and connector passwords: no parameter is
    // logged.
    Action action(PermissionLevel::Config, to_action_callback(link, name, std::move(handler),
                                                              whitelist_params_logging_filter({})));
    // The whole document arrives as one string parameter, so the action itself does not check its
    // structure.
    action.add_param(ActionParameter("Configuration", ValueType::String)
                         .editor(ActionParameter::Editor::TextArea)
                         .placeholder("Configuration as JSON")
                         .description("Specify the configuration"));
    action.add_column(ActionColumn("Result", ValueType::String));
    // "SUCCESS" and each path are rows of the one column.
    action.result_type(Action::ResultType::Table);
    builder.make_node(name, PROFILE).action(action);
}

void start(IMQTTLink* link, const std::shared_ptr<IActionResultStream>& stream,
           const Variant& params, bool removal) {
    // The tasks are made before the context exists, so if make_tasks throws, no context is
    // created. The removal flag is used only here.
    auto context = std::make_shared<ConfigurationContext>(link, stream, make_tasks(params, removal),
                                                          default_operations());
    // Moving the pointer gives up the local reference; from here on the context's lifetime is up
    // to process.
    ConfigurationContext::process(std::move(context));
}

} // namespace

void head_node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const NodeInfo& head, NodeCreationContext) {
    // Both action nodes must be in the builder before it is moved into simple_add_node, as they
    // are added to the head's path in one step.
    NodeBuilder builder(head.path);
    call_action_make_node(link, builder);
    remove_action_make_node(link, builder);
    simple_add_node(link->responder(), callback, std::move(builder), head.path.name() + " actions",
                    EnumResultCallbackHandling::ReportAll);
}

void call_action_make_node(IMQTTLink* link, NodeBuilder& builder) {
    make_action_node(link, builder, CALL_ACTION_NAME, StreamActionHandler(call_action_callback));
}

void remove_action_make_node(IMQTTLink* link, NodeBuilder& builder) {
    make_action_node(link, builder, REMOVE_ACTION_NAME,
                     StreamActionHandler(remove_action_callback));
}

// The node path is ignored: what is configured depends on the parameters, not on the node the
// action was invoked on.
void call_action_callback(IMQTTLink* link, const std::shared_ptr<IActionResultStream>& stream,
                          const NodePath&, const Variant& params) {
    start(link, stream, params, false);
}

void remove_action_callback(IMQTTLink* link, const std::shared_ptr<IActionResultStream>& stream,
                            const NodePath&, const Variant& params) {
    start(link, stream, params, true);
}

std::string get_call_input_schema() { return schema("input schema"); }

std::string get_call_result_schema() { return schema("result schema"); }

} // namespace nodes::configuration
