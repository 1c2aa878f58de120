#include "endpoint.h"

// Stand-ins until the endpoint nodes land: node creation succeeds without adding anything.
namespace nodes::endpoint {

void head_node_creation_callback(IMQTTLink*, const std::shared_ptr<IResultCallback>& callback,
                                 const tervik::pellum_sdk::NodeInfo&,
                                 tervik::pellum_sdk::NodeCreationContext) {
    callback->return_success({});
}

void node_creation_callback(IMQTTLink*, const std::shared_ptr<IResultCallback>& callback,
                            const tervik::pellum_sdk::NodeInfo&,
                            tervik::pellum_sdk::NodeCreationContext) {
    callback->return_success({});
}

void client_node_creation_callback(IMQTTLink*, const std::shared_ptr<IResultCallback>& callback,
                                   const tervik::pellum_sdk::NodeInfo&,
                                   tervik::pellum_sdk::NodeCreationContext) {
    callback->return_success({});
}

} // namespace nodes::endpoint
