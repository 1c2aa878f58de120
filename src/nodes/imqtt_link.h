#pragma once

#include "ilocal_storage_manager.h"
#include "imqtt_endpoint.h"
#include "mqtt_connector.h"
#include "result_callback.h"

#include <chrono>
#include <functional>
#include <memory>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/requester.h>
#include <pellum_sdk/responder.h>

// The registry every node handler receives. Safe to call from any thread. Lookups of a path
// without a registered object throw std::logic_error; adding a path twice throws
// std::invalid_argument.
class IMQTTLink {
  public:
    using NodePath = tervik::pellum_sdk::NodePath;

    virtual ~IMQTTLink() = default;

    virtual tervik::pellum_sdk::IRequester& requester() const = 0;
    // The logging proxy around the SDK responder.
    virtual tervik::pellum_sdk::IResponder& responder() const = 0;
    virtual ILocalStorageManager& get_client_storage_manager() const = 0;
    virtual ILocalStorageManager& get_server_storage_manager() const = 0;
    // "/connectors"
    virtual NodePath get_connectors_root_path() const = 0;
    // "/endpoints"
    virtual NodePath get_endpoints_root_path() const = 0;
    // The connector node that owns `path` (for /connectors/a/mappings/m: /connectors/a); a path
    // with no segments for a path outside "/connectors".
    virtual NodePath to_connector_path(const NodePath& path) const = 0;
    virtual std::shared_ptr<MQTTConnector> get_connector_by_path(const NodePath& path) const = 0;
    virtual std::shared_ptr<MQTTConnector> add_connector(const NodePath& path,
                                                         const MQTTConnector::Config& config) = 0;
    // Disconnects and drops the connector; empty if none is registered under the path.
    virtual std::shared_ptr<MQTTConnector> remove_connector(const NodePath& path) = 0;
    virtual std::shared_ptr<IMQTTEndpoint> get_endpoint_by_path(const NodePath& path) const = 0;
    virtual std::shared_ptr<IMQTTEndpoint> add_endpoint(const NodePath& path,
                                                        const IMQTTEndpoint::Config& config) = 0;
    // Stops and drops the endpoint; empty if none is registered under the path.
    virtual std::shared_ptr<IMQTTEndpoint> remove_endpoint(const NodePath& path) = 0;
    // Runs `fn` now if the link is connected to the broker, else once at the next successful
    // connection (on the SDK executor).
    virtual void add_connected_callback(std::function<void()>&& fn) = 0;
    // The shared failure handler: failures given to it are only logged.
    virtual std::shared_ptr<IResultCallback> get_internal_failure_handler() const = 0;
    virtual std::chrono::system_clock::time_point get_current_time() const = 0;
};
