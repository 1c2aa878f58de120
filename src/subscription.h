#pragma once

#include "nodes.h"

// Stand-in until the subscription node kind lands: node creation succeeds without adding anything.
namespace nodes::subscription {

inline void head_node_creation_callback(IMQTTLink*, const std::shared_ptr<IResultCallback>& callback,
                                        const tervik::pellum_sdk::NodeInfo&,
                                        tervik::pellum_sdk::NodeCreationContext) {
    callback->return_success({});
}

inline void node_creation_callback(IMQTTLink*, const std::shared_ptr<IResultCallback>& callback,
                                   const tervik::pellum_sdk::NodeInfo&,
                                   tervik::pellum_sdk::NodeCreationContext) {
    callback->return_success({});
}

} // namespace nodes::subscription
