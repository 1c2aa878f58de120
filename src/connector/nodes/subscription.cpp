/*
 * Turns MQTT subscriptions into nodes: an action checks the entered settings and stores them as
 * configs on a new node, and the creation callback for such a node reads them back and subscribes
 * on the connector. Each message then goes through publish_data, or through publish_typed_data
 * when a JSON Pointer or a datatype other than String is set, and lands in a topic node below
 * "data". The node's configs are thus the only link between adding, starting and removing a
 * subscription, so their keys must stay in step. Results travel back through the callback passed
 * along each asynchronous responder call.
 */
#include "subscription.h"

#include "diagnostics.h"
#include "json_field.h"
#include "mqtt_connector.h"
#include "params.h"
#include "rate_limited_log.h"

#include <boost/numeric/conversion/cast.hpp>
#include <chrono>
#include <pellum_sdk/error.h>
#include <pellum_sdk/node_builder.h>
#include <sstream>
#include <stdexcept>
#include <utility>

using tervik::pellum_sdk::Action;
using tervik::pellum_sdk::ActionParameter;
using tervik::pellum_sdk::AddNodeInfosCallback;
using tervik::pellum_sdk::errc;
using tervik::pellum_sdk::NodeBuilder;
using tervik::pellum_sdk::NodeCreateOrSetValueDescription;
using tervik::pellum_sdk::NodeCreationContext;
using tervik::pellum_sdk::NodeInfo;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;
using VariantType = Variant::VariantType;

namespace nodes::subscription {
namespace {

constexpr const char* TAG = "SubscriptionNode";

// The connector of a node, or null when none is registered for it (its connector could not be
// built): then there is nothing to unsubscribe.
std::shared_ptr<MQTTConnector> find_connector(IMQTTLink* link, const NodePath& path) {
    // Only std::logic_error is turned into null; another exception type passes through to the
    // caller.
    try {
        return link->get_connector_by_path(path);
    } catch (const std::logic_error& e) {
        DEBUG_TRACE(1, TAG, "no connector for " << path << ": " << e.what());
        return nullptr;
    }
}

// Adds the node and fails when a node of that name exists already.
void add_new_node(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                  NodeBuilder&& builder, const std::string& type_name) {
    // The outcome has three cases: an error, no error but an empty list (nothing new was made,
    // hence name_exists), and the list of created nodes. The lambda holds its own copies of
    // callback and type_name because it may run after this function has returned.
    link->responder().add_node(
        std::move(builder),
        AddNodeInfosCallback([callback, type_name](const std::vector<NodeInfo>& infos,
                                                   const std::error_code& error) {
            if (error) {
                std::ostringstream text;
                text << "create node of type '" << type_name << "'"
                     << "(paths = " << infos << ")";
                callback->return_failure(infos, error, text.str());
            } else if (infos.empty()) {
                callback->return_failure({}, make_error_code(errc::name_exists), "Name exists");
            } else {
                callback->return_success(infos);
            }
        }));
}

void add_subscription_action_make_node(IMQTTLink* link, NodeBuilder& builder) {
    Action action(3, to_action_callback(link, "add_subscription",
                                        ActionHandlerWithParams(add_subscription_action_callback),
                                        all_params_logging_filter()));
    // The parameter names are the keys add_subscription_action_callback looks up, so rename them
    // in both places. That handler also supplies its own defaults, since a caller may leave a
    // parameter out whatever the form shows.
    add_params(action,
               {
                   ActionParameter("Name", ValueType::String),
                   ActionParameter("Topic", ValueType::String).placeholder("+/path/topics/#"),
                   make_mqtt_qos_action_parameter("QoS", false),
                   ActionParameter("JSON Pointer", ValueType::String)
                       .placeholder("/sensor/temp")
                       .description("Optional: store this field of a JSON payload (RFC 6901)"),
                   ActionParameter("Datatype", ValueType::Enum, Variant("String"))
                       .enum_values("String,Int,Double,Bool")
                       .description("Value type of the topic nodes"),
               });
    builder.make_node("add_subscription", "node").display_name("Add Subscription").action(action);
}

// Serves both the Remove action and remove_all_subscriptions, where the callback is a guard shared
// by several removals. The topic is read first because it exists only in the node's configs. If
// anything throws before remove_node is called, the node stays and the callback gets the failure.
void remove_subscription(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                         const NodeInfo& info) {
    try {
        const std::string topic = get_config_string(info, "$mqtt_topic");
        if (auto connector = find_connector(link, info.path)) {
            connector->unsubscribe(topic);
        }
        link->responder().remove_node(info.path, [callback](const std::error_code& error) {
            return_error_code(callback, error);
        });
    } catch (const std::exception& e) {
        return_failure(callback, e);
    }
}

VariantType to_datatype(const std::string& text) { return parse_datatype_name(text); }

// Double becomes Number, the SDK's numeric type for it. String and any type without a case of its
// own end up as String.
ValueType to_value_type(VariantType type) {
    switch (type) {
    case VariantType::Int:
        return ValueType::Int;
    case VariantType::Double:
        return ValueType::Number;
    case VariantType::Bool:
        return ValueType::Bool;
    default:
        return ValueType::String;
    }
}

// At most 10 conversion failure lines per 10 seconds; `suppressed` receives the lines held back
// since the last one written.
bool conversion_log_allowed(std::size_t& suppressed) {
    // The limiter is a function-level static, so all subscriptions of the process share one
    // budget: a noisy one can use up the ten lines and hold back those of another.
    static RateLimitedLog log(10, std::chrono::seconds(10));
    return log.allow(suppressed);
}

// An optional String config of a subscription node; empty when absent.
std::string optional_config(const NodeInfo& info, const std::string& key) {
    // The null supplier makes an absent key come back as null instead of failing. A value of
    // another type is treated like an absent one and also gives an empty string.
    const Variant value = get_config(info, key, get_param_null_supplier());
    return value.is_string() ? value.get_string() : std::string();
}

} // namespace

void head_node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const NodeInfo& head, NodeCreationContext) {
    NodeBuilder builder(head.path);
    add_subscription_action_make_node(link, builder);
    simple_add_node(link->responder(), callback, std::move(builder), "subscription actions",
                    EnumResultCallbackHandling::ReportAll);
}

void add_subscription_action_callback(IMQTTLink* link,
                                      const std::shared_ptr<IResultCallback>& callback,
                                      const NodePath& head_path, const Variant& params) {
    try {
        // Every setting is checked before the node is built, so a bad one ends in the catch block
        // and leaves nothing behind. Topic is the one parameter read without a fallback.
        const std::string topic = get_param(params, "Topic", VariantType::String).get_string();
        MQTTConnector::sub_topic_check(topic);
        const std::string qos_text =
            get_param(params, "QoS", VariantType::String, [](const std::string&) {
                return Variant("0");
            }).get_string();
        const int qos = parse_mqtt_qos(qos_text, "QoS");
        // An omitted name falls back to the topic, so a subscription to "plant/+/temp" without a
        // name is shown as "plant/+/temp".
        const std::string name =
            get_param(params, "Name", VariantType::String, [&topic](const std::string&) {
                return Variant(topic);
            }).get_string();
        const std::string pointer =
            get_param(params, "JSON Pointer", VariantType::String, [](const std::string&) {
                return Variant("");
            }).get_string();
        json_field::check_pointer(pointer);
        const std::string datatype =
            get_param(params, "Datatype", VariantType::String, [](const std::string&) {
                return Variant("String");
            }).get_string();
        // The result is dropped; the call is here to check the name before it is written to a
        // config.
        to_datatype(datatype);
        // Also called just as a check: it throws when no connector is registered, so no
        // subscription node is made below a missing one.
        link->get_connector_by_path(link->to_connector_path(head_path));

        // A name may contain characters such as the slashes of a topic, so the node name uses the
        // escaped form while the display name keeps the text as entered.
        const std::string escaped = tervik::pellum_sdk::string_escape(name);
        NodeBuilder builder(head_path);
        // Nothing is subscribed here. The node carries the settings, and node_creation_callback
        // reads them under the same keys with a leading "$".
        builder.make_node(escaped, PROFILE_NAME)
            .display_name(name)
            .config("subscription_name", Variant(escaped))
            .config("mqtt_topic", Variant(topic))
            .config("mqtt_qos", Variant(qos))
            .serializable(2);
        // Written only when used, so a plain subscription is stored as it always was.
        if (!pointer.empty()) {
            builder.config("json_pointer", Variant(pointer));
        }
        // "String" leaves no config behind; node_creation_callback reads the absent key as empty
        // and falls back to String, so both forms mean the same.
        if (datatype != "String") {
            builder.config("datatype", Variant(datatype));
        }
        add_new_node(link, callback, std::move(builder), PROFILE_NAME + " " + name);
    } catch (const std::exception& e) {
        return_failure(callback, e);
    }
}

// Requests the child nodes first and subscribes afterwards, since incoming messages create their
// topic nodes below "data". There is no catch block here: a missing connector or an unusable
// config leaves this function as an exception.
void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const NodeInfo& info, NodeCreationContext) {
    NodeBuilder builder(info.path);
    nodes::make_action_node(link, builder, "clean", "Clean", clean_action_callback)
        .config("preserve", Variant(true));
    nodes::make_action_node(link, builder, "remove", "Remove", remove);
    builder.make_node("data", "node")
        .display_name("Data")
        .config("preserve", Variant(true))
        .type(ValueType::String);
    // With ReportFailureOnly a success is not reported here, because the subscription is still to
    // be made; the success answer comes from the last line of this function.
    simple_add_node(link->responder(), callback, std::move(builder), "subscription actions",
                    EnumResultCallbackHandling::ReportFailureOnly);

    auto connector = link->get_connector_by_path(link->to_connector_path(info.path));
    const std::string topic = get_config_string(info, "$mqtt_topic");
    const int qos = get_config_int(info, "$mqtt_qos");
    const NodePath data_path = info.path / "data";
    const std::string pointer = optional_config(info, "$json_pointer");
    const std::string datatype = optional_config(info, "$datatype");
    const VariantType type = datatype.empty() ? VariantType::String : to_datatype(datatype);
    // Without a pointer and with type String there is nothing to convert, so the value is stored
    // as it arrived. Either setting alone selects the typed path: datatype Int with no pointer
    // still has to parse the whole payload as a number.
    if (pointer.empty() && type == VariantType::String) {
        connector->subscribe(
            topic, qos, [link, data_path](const std::string& message_topic, const Variant& value) {
                publish_data(link, data_path, message_topic, value);
            });
    } else {
        // The pointer comes from the node's config here, not from the action's parameters, so it
        // is checked again before any message depends on it.
        json_field::check_pointer(pointer);
        // The pointer and type are captured by value and stay fixed for the life of this
        // subscription; later config edits don't reach the lambda. The link is captured as a raw
        // pointer and must outlive the subscription.
        connector->subscribe(topic, qos,
                             [link, data_path, pointer, type, counters = connector->get_counters()](
                                 const std::string& message_topic, const Variant& value) {
                                 publish_typed_data(link, data_path, message_topic, value, pointer,
                                                    type, *counters);
                             });
    }
    callback->return_success({});
}

// Converts first and touches the node only on success, so a payload that can't be converted leaves
// the topic node with its previous value. For example, pointer "/sensor/temp" with type Double
// takes 21.5 from {"sensor":{"temp":21.5}} and stores it in a Number node.
void publish_typed_data(IMQTTLink* link, const NodePath& data_path, const std::string& topic,
                        const Variant& value, const std::string& pointer, VariantType type,
                        metrics::ConnectorCounters& counters) {
    Variant converted;
    try {
        // The payload bytes again (a payload that was no clean text arrives in binary form).
        const std::string payload = to_mqtt_value(value);
        // A view into payload, not a copy, so payload has to stay alive and unchanged until the
        // conversion is done.
        const auto* data = reinterpret_cast<const std::uint8_t*>(payload.data());
        converted = pointer.empty() ? json_field::text_to_variant(payload, type)
                                    : json_field::to_variant(data, payload.size(), pointer, type,
                                                             json_field::text_to_variant);
    } catch (const std::exception& e) {
        // Counted before the log limiter is asked, so the counter includes failures whose log line
        // is held back.
        metrics::add(counters.messages_dropped);
        std::size_t suppressed = 0;
        if (conversion_log_allowed(suppressed)) {
            // If 25 messages fail in quick succession, 10 lines are written and 15 held back; the
            // next line let through then ends with "(15 similar lines suppressed)".
            LOG_LINE(2, general_error_code(),
                     "message on topic "
                         << Variant(topic) << " for " << data_path << " not converted: " << e
                         << (suppressed
                                 ? " (" + std::to_string(suppressed) + " similar lines suppressed)"
                                 : std::string()));
        }
        return;
    }
    // A topic with an empty inner level, such as "a//b", gets no node. The test comes after the
    // conversion, so a bad payload on such a topic is still counted and logged.
    if (topic.find("//") != std::string::npos) {
        return;
    }
    NodeCreateOrSetValueDescription description;
    description.path = data_path / NodePath(tervik::pellum_sdk::string_escape(topic));
    description.profile = "node";
    description.display_name = topic;
    // The type comes from the subscription's setting, not from the single message, so the topic
    // nodes of one subscription share it.
    description.value_type = to_value_type(type);
    description.value = std::move(converted);
    description.timestamp = std::chrono::system_clock::now();
    // Copied before description is moved into the call below, because the callback still needs the
    // path for its log line.
    const NodePath path = description.path;
    link->responder().create_node_or_set_value(
        std::move(description), [path](const std::error_code& error) {
            if (error) {
                LOG_LINE(2, error, "create_node_or_set_value failed, value_node_path = " << path);
            }
        });
}

void publish_data(IMQTTLink* link, const NodePath& data_path, const std::string& topic,
                  const Variant& value) {
    DEBUG_TRACE(1, TAG,
                "publish_data(target_path = " << data_path << ", topic = " << Variant(topic)
                                              << ", value = " << value << ")");
    if (topic.find("//") != std::string::npos) {
        return;
    }
    const auto now = std::chrono::system_clock::now();
    NodeCreateOrSetValueDescription description;
    description.path = data_path / NodePath(tervik::pellum_sdk::string_escape(topic));
    description.profile = "node";
    description.display_name = topic;
    description.value_type = ValueType::String;
    description.value = value;
    description.timestamp = now;
    const NodePath path = description.path;
    // The first message on a topic creates its node and later ones update the value, so no record
    // of known topics is kept here. There is no callback to answer; a failure is only logged.
    link->responder().create_node_or_set_value(
        std::move(description), [path](const std::error_code& error) {
            if (error) {
                LOG_LINE(2, error, "create_node_or_set_value failed, value_node_path = " << path);
            }
        });
}

// Removes the topic nodes but keeps "data" and the subscription itself, so the next message on a
// topic creates its node again. Success means the children were listed and their removal
// requested: the removals are not waited for, and one that fails is logged without changing the
// answer.
void clean_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                           const NodePath& subscription_path) {
    link->responder().enumerate_children(
        subscription_path / "data",
        [link, callback](const std::vector<NodePath>& children, const std::error_code& error) {
            if (error) {
                callback->return_failure({}, error, "Could not clean");
                return;
            }
            for (const auto& child : children) {
                link->responder().remove_node(child, [child](const std::error_code& ec) {
                    if (ec) {
                        LOG_LINE(3, ec, "Remove node " << child << "' failed");
                    }
                });
            }
            callback->return_success({});
        });
}

void remove(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
            const NodePath& subscription_path) {
    // The path alone is not enough for the removal: the topic to unsubscribe is in the node's
    // configs, so these are fetched first.
    link->responder().get_node_info(
        subscription_path, [link, callback](const NodeInfo& info, const std::error_code& error) {
            if (error) {
                callback->return_failure({}, error, "");
                return;
            }
            remove_subscription(link, callback, info);
        });
}

void remove_all_subscriptions(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                              const NodePath& connector_path) {
    DEBUG_TRACE(1, TAG, "remove_all_subscriptions(connector_path = " << connector_path << ")");
    // One guard stands in as the callback of every removal, so the caller gets a single answer
    // built from the collected failures instead of one per subscription.
    auto guard =
        std::make_shared<ResultCallbackGuard>([callback](const std::vector<std::string>& failures) {
            if (failures.empty()) {
                callback->return_success({});
                return;
            }
            std::ostringstream text;
            text << "could not remove every subscription: " << failures;
            callback->return_failure({}, text.str());
        });
    // Action nodes such as "add_subscription" have no "$mqtt_topic" config, so remove_subscription
    // would report a failure for them; the filter keeps them out. The lambda's copy of guard keeps
    // it alive while children are still being delivered.
    nodes::enumerate_children_info(
        link->responder(), connector_path / "subscriptions",
        EnumerateChildrenInfoFilter::SkipActions,
        [link, guard](const NodeInfo& child) { remove_subscription(link, guard, child); });
}

} // namespace nodes::subscription
