#pragma once

#include "configuration_entries.h"
#include "imqtt_link.h"
#include "result_callback.h"

#include <functional>
#include <memory>
#include <pellum_sdk/node_path.h>
#include <string>

namespace nodes::configuration {

// The node operations a configuration call is carried out with. Each reports exactly one result
// on its callback. The defaults are the operator's own entry points; tests put recorders in.
struct ConfigurationOperations {
    using Callback = std::shared_ptr<IResultCallback>;
    using NodePath = tervik::pellum_sdk::NodePath;

    // Creates the endpoint below `parent`; success carries the endpoint node.
    std::function<void(IMQTTLink*, const Callback&, const NodePath& parent, const EndpointEntry&)>
        add_endpoint;
    std::function<void(IMQTTLink*, const Callback&, const NodePath& endpoint)> remove_endpoint;
    // Creates the connector below `parent` (connecting once the link is connected); success
    // carries the connector node.
    std::function<void(IMQTTLink*, const Callback&, const NodePath& parent, const ConnectorEntry&)>
        add_connector;
    std::function<void(IMQTTLink*, const Callback&, const NodePath& connector)> remove_connector;
    std::function<void(IMQTTLink*, const Callback&, const NodePath& mappings_head,
                       const std::string& name, const MQTTPublishTarget&, const DSASubscription&)>
        add_mapping;
    // Creates the subtree mapping node `name` (escaped) below the mappings head.
    std::function<void(IMQTTLink*, const Callback&, const NodePath& mappings_head,
                       const std::string& name, const std::string& display_name,
                       const nodes::subtree::Options&)>
        add_subtree_mapping;
};

// nodes::endpoint::add_endpoint_node and remove, nodes::connector::add_connector_node and
// remove, nodes::mapping::add_mapping, nodes::subtree::add_subtree_mapping.
ConfigurationOperations default_operations();

} // namespace nodes::configuration
