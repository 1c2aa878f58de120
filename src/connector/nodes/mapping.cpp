/*
 * Keeps the nodes below a connector's "mappings" node in step with the connector's registrations,
 * each of which ties a DSA subscription to an MQTT publish target. Add Mapping validates its
 * parameters and creates a node whose configs hold the whole mapping; the node's creation callback
 * then reads those configs back and registers the mapping with the connector. Removal runs the
 * other way: it rebuilds the target from the configs, unregisters it and then deletes the node.
 * Nodes with the subtree profile share the removal and creation entry points and are handed on to
 * the subtree code. Results arrive asynchronously through callbacks, so checks made before a node
 * is created are repeated afterwards.
 */
#include "mapping.h"

#include "diagnostics.h"
#include "mqtt_connector.h"
#include "params.h"
#include "subtree.h"

#include <boost/numeric/conversion/cast.hpp>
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
using tervik::pellum_sdk::NodeCreationContext;
using tervik::pellum_sdk::NodeInfo;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;
using VariantType = Variant::VariantType;

namespace nodes::mapping {

// A mapping node without the "$payload" config counts as "plain", so such a node still yields a
// complete target.
PayloadFormat payload_format_of(const NodeInfo& info) {
    return parse_payload_format(get_config(info, "$payload", [](const std::string&) {
                                    return Variant("plain");
                                }).get_string());
}

// Uses the same fallback as the stored config: a call that leaves out "Payload" gets "plain".
PayloadFormat payload_format_param(const Variant& params) {
    return parse_payload_format(
        get_param(params, "Payload", VariantType::String, [](const std::string&) {
            return Variant("plain");
        }).get_string());
}

// The enum values must stay names that parse_payload_format accepts, since the chosen text is
// passed to it unchanged.
ActionParameter make_payload_action_parameter() {
    return ActionParameter("Payload", ValueType::Enum, Variant("plain"))
        .enum_values("plain,json")
        .description("plain: the value alone; json: {\"value\": <value>, \"ts\": \"<DSA "
                     "timestamp>\"}");
}

namespace {

constexpr const char* TAG = "MappingNode";

// Int or UInt, as its decimal text.
std::string config_integer_text(const NodeInfo& info, const std::string& name) {
    // The action delivers the DSA QoS as text but the node stores it as a number. Turning the
    // number back into text lets parse_dsa_qos_number serve both: a stored 2 becomes "2", whether
    // it is held as int or uint. Any other type throws.
    const Variant v = get_config(info, name);
    if (v.is_int()) {
        return std::to_string(v.get_int());
    }
    if (v.is_uint()) {
        return std::to_string(v.get_uint());
    }
    throw tervik::pellum_sdk::exception(errc::wrong_value_type, "not an int");
}

// Rebuilds the publish target from the node's configs. Registration and removal both go through
// here, so the target handed to the connector for removal is built the same way as the one it was
// registered with. A change to how one config is read therefore affects both.
MQTTPublishTarget target_of(const NodeInfo& info) {
    MQTTPublishTarget target;
    target.topic = get_config_string(info, "$mqtt_topic");
    target.qos = get_config_int(info, "$mqtt_qos");
    target.retain = get_config_bool(info, "$mqtt_retained");
    target.payload = payload_format_of(info);
    return target;
}

// The connector of a node, or null when none is registered for it (its connector could not be
// built): then no mapping of it is registered anywhere.
std::shared_ptr<MQTTConnector> find_connector(IMQTTLink* link, const NodePath& path) {
    // Only std::logic_error counts as "no connector"; other exceptions pass through to the caller.
    try {
        return link->get_connector_by_path(path);
    } catch (const std::logic_error& e) {
        DEBUG_TRACE(1, TAG, "no connector for " << path << ": " << e.what());
        return nullptr;
    }
}

void add_mapping_action_make_node(IMQTTLink* link, NodeBuilder& builder) {
    Action action(2, to_action_callback(link, "add_mapping",
                                        ActionHandlerWithParams(add_mapping_action_callback),
                                        all_params_logging_filter()));
    // These names are the keys by which add_mapping_action_callback looks up its parameters, so a
    // rename has to be made in both places. "Name" may be left out, because the handler derives
    // one from the topic.
    add_params(action, {
                           ActionParameter("Name", ValueType::String),
                           ActionParameter("MQTT Topic", ValueType::String),
                           make_mqtt_qos_action_parameter("MQTT QoS", false),
                           ActionParameter("MQTT Retained", ValueType::Bool),
                           ActionParameter("DSA Path", ValueType::String),
                           make_dsa_qos_action_parameter("DSA QoS"),
                           make_payload_action_parameter(),
                       });
    builder.make_node("add_mapping", "node").display_name("Add Mapping").action(action);
}

void remove_mapping(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                    const NodeInfo& info) {
    // Subtree nodes are children of the same parent but carry no single mapping, so the profile
    // has to be checked before the mapping configs are read.
    if (info.profile == nodes::subtree::PROFILE_NAME) {
        nodes::subtree::remove(link, callback, info);
        return;
    }
    try {
        const MQTTPublishTarget target = target_of(info);
        auto connector = find_connector(link, info.path);
        auto removed =
            std::make_shared<ResultCallbackGuard>([](const std::vector<std::string>&) {});
        // A failed unregistration goes straight to the caller and the node stays, so the tree
        // still shows the mapping and Remove can be tried again.
        removed->set_delegate_failure_to(callback);
        // The node is deleted only after the connector has dropped the mapping. In the opposite
        // order, a failure in between would leave a registration with no node from which to remove
        // it. The path is copied because info is only a reference and the listener may run after
        // this function has returned.
        removed->set_on_success_listener(
            [link, callback, path = info.path](const IResultCallback::NodeInfos&) {
                link->responder().remove_node(path, [callback](const std::error_code& error) {
                    return_error_code(callback, error);
                });
            });
        if (connector) {
            connector->remove_mapping(target, std::move(removed));
        } else {
            // With no connector there is nothing to unregister, so success is signalled directly
            // and the same listener deletes the node.
            removed->return_success({});
        }
    } catch (const std::exception& e) {
        return_failure(callback, e);
    }
}

} // namespace

void head_node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const NodeInfo& head, NodeCreationContext) {
    NodeBuilder builder(head.path);
    add_mapping_action_make_node(link, builder);
    nodes::subtree::add_action_make_node(link, builder);
    // ReportAll, because creating these action nodes is the only work here and so the only source
    // of a result for the callback.
    simple_add_node(link->responder(), callback, std::move(builder), "mapping actions",
                    EnumResultCallbackHandling::ReportAll);
}

// Text for error messages, such as: MQTT topic 'a/b' with QoS 1 and retain on. The payload format
// is left out because it is not part of what makes two mappings clash.
std::string describe(const MQTTPublishTarget& target) {
    return "MQTT topic '" + target.topic + "' with QoS " + std::to_string(target.qos) +
           " and retain " + (target.retain ? "on" : "off");
}

// Tells whether a registration found under a target is the one just asked for or belongs to a
// different subscription.
bool same_subscription(const DSASubscription& a, const DSASubscription& b) {
    return a.path == b.path && a.qos == b.qos;
}

void add_mapping_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const NodePath& head_path, const Variant& params) {
    try {
        // The topic is read and checked first because the default node name is built from it. A
        // topic such as "a/b" holds a slash and cannot serve as a node name as it is, hence the
        // escaping. A name given by the user is not escaped; add_mapping rejects it if it is
        // invalid.
        const std::string topic = get_param(params, "MQTT Topic", VariantType::String).get_string();
        MQTTConnector::pub_topic_check(topic);
        const std::string name =
            get_param(params, "Name", VariantType::String, [&topic](const std::string&) {
                return Variant(tervik::pellum_sdk::string_escape(topic));
            }).get_string();
        const auto dsa_qos =
            parse_dsa_qos_number(get_param(params, "DSA QoS", VariantType::String).get_string());
        const NodePath dsa_path = parse_dsa_path(
            get_param(params, "DSA Path", VariantType::String).get_string(), "DSA Path");
        const int mqtt_qos = parse_mqtt_qos(
            get_param(params, "MQTT QoS", VariantType::String).get_string(), "MQTT QoS");
        const bool retained = get_param(params, "MQTT Retained", VariantType::Bool).get_bool();
        const MQTTPublishTarget target{topic, mqtt_qos, retained, payload_format_param(params)};
        const DSASubscription subscription{dsa_path, dsa_qos};
        // A connector publishes one mapping per topic, QoS and retain flag.
        auto connector = link->get_connector_by_path(head_path);
        // Rejects a known duplicate before any node is made. This alone is not enough: node
        // creation completes later, and another call can register the same target in the meantime,
        // so the success listener looks again.
        if (connector->find_mapping(target)) {
            throw std::invalid_argument("a mapping to " + describe(target) +
                                        " exists already on this connector");
        }
        // The node's creation registers the mapping; report success only when it did (another
        // Add Mapping of the same target may have come first).
        auto added = std::make_shared<ResultCallbackGuard>([](const std::vector<std::string>&) {});
        added->set_delegate_failure_to(callback);
        // Weak: a pending SDK completion must not keep a connector past the link's end.
        std::weak_ptr<MQTTConnector> weak = connector;
        added->set_on_success_listener([link, callback, weak, target,
                                        subscription](const IResultCallback::NodeInfos& infos) {
            const auto c = weak.lock();
            const auto registered = c ? c->find_mapping(target) : std::nullopt;
            // Finding the target is not proof enough, since a competing call may have registered
            // it with another path or DSA QoS. Comparing the subscription separates the two cases.
            if (registered && same_subscription(*registered, subscription)) {
                callback->return_success(infos);
                return;
            }
            for (const auto& info : infos) {
                // Deletes just the node, not through remove_mapping: that would unregister by
                // target and so take away the mapping that got there first.
                link->responder().remove_node(info.path, [](const std::error_code&) {});
            }
            return_failure(callback, std::invalid_argument("a mapping to " + describe(target) +
                                                           " exists already on this connector"));
        });
        // Passes the guard, not the caller's callback, so that success is reported only after the
        // registration has been confirmed.
        add_mapping(link, added, head_path, name, target, subscription);
    } catch (const std::exception& e) {
        return_failure(callback, e);
    }
}

// Creates the node only; it neither looks for duplicate targets nor touches the connector. Callers
// that need the duplicate check must make it themselves, as add_mapping_action_callback does.
void add_mapping(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                 const NodePath& head_path, const std::string& name,
                 const MQTTPublishTarget& target, const DSASubscription& subscription) {
    DEBUG_TRACE(1, TAG,
                "add_mapping(parent_path = " << head_path << ", name = " << name
                                             << ", mqtt_target = " << target
                                             << ", dsa_subscription = " << subscription << ")");
    // The name is used as it is; one holding '/' or other reserved characters would place the
    // node somewhere else in the tree.
    if (!tervik::pellum_sdk::is_valid_node_name(name)) {
        return_failure(callback, std::invalid_argument("not a valid node name: '" + name + "'"));
        return;
    }
    NodeBuilder builder(head_path);
    // The configs are written without the "$" but read back as "$mqtt_topic", "$dsa_path" and so
    // on. They are all that node_creation_callback and remove_mapping have to work from, so a new
    // mapping setting must be stored here and read there.
    builder.make_node(name, PROFILE_NAME)
        .serializable(2)
        .config("mapping_name", Variant(name))
        .config("mqtt_topic", Variant(target.topic))
        .config("mqtt_qos", Variant(target.qos))
        .config("mqtt_retained", Variant(target.retain))
        .config("dsa_path", Variant(subscription.path.to_string()))
        .config("dsa_qos", Variant(to_dsa_qos_number(subscription.qos)))
        .config("payload", Variant(payload_format_name(target.payload)));
    link->responder().add_node(
        std::move(builder), AddNodeInfosCallback([callback](const std::vector<NodeInfo>& infos,
                                                            const std::error_code& error) {
            if (error) {
                std::ostringstream text;
                text << "create node of type '"
                     << "mapping node"
                     << "'"
                     << "(paths = " << infos << ")";
                callback->return_failure(infos, error, text.str());
            } else if (infos.empty()) {
                // No error and yet no created node is treated as a name already taken under this
                // parent, so the caller gets a failure and not an empty success.
                callback->return_failure({}, make_error_code(errc::name_exists), "Name exists");
            } else {
                callback->return_success(infos);
            }
        }));
}

void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const NodeInfo& info, NodeCreationContext context) {
    // The creation context matters only to the subtree code. A mapping is registered the same way
    // whatever the context, since everything needed is in its configs.
    if (info.profile == nodes::subtree::PROFILE_NAME) {
        nodes::subtree::node_creation_callback(link, callback, info, context);
        return;
    }
    NodeBuilder builder(info.path);
    nodes::make_action_node(link, builder, "remove", "Remove", remove);
    // Reports failures only, because the same callback also goes to the connector's add_mapping
    // below, which is to supply the success. ReportAll could signal success before the mapping is
    // registered.
    simple_add_node(link->responder(), callback, std::move(builder), "mapping actions",
                    EnumResultCallbackHandling::ReportFailureOnly);

    const MQTTPublishTarget target = target_of(info);
    const std::string dsa_path = get_config_string(info, "$dsa_path");
    const auto dsa_qos = parse_dsa_qos_number(config_integer_text(info, "$dsa_qos"));
    auto connector = link->get_connector_by_path(info.path);
    connector->add_mapping(target, DSASubscription{NodePath(dsa_path), dsa_qos},
                           std::shared_ptr<IResultCallback>(callback));
}

void remove(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
            const NodePath& mapping_path) {
    DEBUG_TRACE(1, TAG,
                "remove"
                    << "(mapping_path = " << mapping_path << ")");
    // The path alone is not enough: remove_mapping needs the profile to pick the kind of node and
    // the configs to rebuild the target, so the node info is fetched first.
    link->responder().get_node_info(
        mapping_path, [link, callback](const NodeInfo& info, const std::error_code& error) {
            if (error) {
                callback->return_failure({}, error, "");
                return;
            }
            remove_mapping(link, callback, info);
        });
}

void remove_all_mappings(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                         const NodePath& connector_path) {
    DEBUG_TRACE(1, TAG,
                "remove_all_mappings"
                    << "(connector_path = " << connector_path << ")");
    // Merges the results of many removals into one for the caller: an empty failure list means
    // success, otherwise the collected texts form a single message.
    auto guard =
        std::make_shared<ResultCallbackGuard>([callback](const std::vector<std::string>& failures) {
            if (failures.empty()) {
                callback->return_success({});
                return;
            }
            std::ostringstream text;
            text << "could not remove every mapping: " << failures;
            callback->return_failure({}, text.str());
        });
    // Actions such as "add_mapping" sit beside the mappings and have no mapping configs, so they
    // are skipped. Each remaining child, subtree or single mapping, reports to the shared guard.
    nodes::enumerate_children_info(
        link->responder(), connector_path / "mappings", EnumerateChildrenInfoFilter::SkipActions,
        [link, guard](const NodeInfo& child) { remove_mapping(link, guard, child); });
}

} // namespace nodes::mapping
