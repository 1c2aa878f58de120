#pragma once

#include "ilocal_storage_manager.h"
#include "imqtt_endpoint.h"
#include "imqtt_link.h"
#include "mosquitto_sdk.h"
#include "mqtt_connector.h"
#include "result_callback.h"
#include "subscription_manager.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pellum_sdk/requester.h>
#include <pellum_sdk/responder.h>
#include <string>
#include <system_error>
#include <vector>

// The one registry of the process: live connectors and endpoints by node path, the link's
// lifecycle (root nodes, re-subscription, work waiting for a connection) and the DSA
// subscriptions of all connectors.
//
// Threads: lifecycle handlers, node creation callbacks and SDK completions arrive on the SDK
// executor; the registry operations may be called from any thread.
// Lock order: `mutex` is a leaf, except that remove_connector / remove_endpoint call
// MQTTConnector::disconnect() / IMQTTEndpoint::stop() under it (those take only their own
// locks and call no listener synchronously).
class MQTTLink : public IMQTTLink {
  public:
    using EndpointFactory =
        std::function<std::shared_ptr<IMQTTEndpoint>(const IMQTTEndpoint::Config&)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Registers the node creation callbacks of every node kind on `responder`.
    MQTTLink(tervik::pellum_sdk::IResponder& responder, tervik::pellum_sdk::IRequester& requester,
             const IMosquittoSDK& mosquitto, IResultCallback& internal_failure_callback,
             std::shared_ptr<IResultCallback> internal_failure_handler,
             EndpointFactory&& endpoint_factory, ILocalStorageManager& client_storage,
             ILocalStorageManager& server_storage, Clock&& clock);
    ~MQTTLink() override;
    MQTTLink(const MQTTLink&) = delete;
    MQTTLink& operator=(const MQTTLink&) = delete;

    // Link lifecycle, called by the SDK.
    void initialize(const std::string& link_name, const std::error_code& error);
    void deinitialize(const std::string& link_name, const std::error_code& error);
    void connected(const std::error_code& error);
    void disconnected(const std::error_code& error);

    // Subscribe / unsubscribe a DSA node through the SDK requester; the result goes to
    // `callback` (a zero code on success).
    void add_dsa_subscription(const DSASubscription& subscription,
                              const std::shared_ptr<IResultCallback>& callback);
    void remove_dsa_subscription(const DSASubscription& subscription,
                                 const std::shared_ptr<IResultCallback>& callback);

    static NodePath get_connector_path(const NodePath& path);

    tervik::pellum_sdk::IRequester& requester() const override;
    tervik::pellum_sdk::IResponder& responder() const override;
    ILocalStorageManager& get_client_storage_manager() const override;
    ILocalStorageManager& get_server_storage_manager() const override;
    NodePath get_connectors_root_path() const override;
    NodePath get_endpoints_root_path() const override;
    NodePath to_connector_path(const NodePath& path) const override;
    std::shared_ptr<MQTTConnector> get_connector_by_path(const NodePath& path) const override;
    std::shared_ptr<MQTTConnector> add_connector(const NodePath& path,
                                                 const MQTTConnector::Config& config) override;
    std::shared_ptr<MQTTConnector> remove_connector(const NodePath& path) override;
    std::shared_ptr<IMQTTEndpoint> get_endpoint_by_path(const NodePath& path) const override;
    std::shared_ptr<IMQTTEndpoint> add_endpoint(const NodePath& path,
                                                const IMQTTEndpoint::Config& config) override;
    std::shared_ptr<IMQTTEndpoint> remove_endpoint(const NodePath& path) override;
    void add_connected_callback(std::function<void()>&& fn) override;
    std::shared_ptr<IResultCallback> get_internal_failure_handler() const override;
    std::chrono::system_clock::time_point get_current_time() const override;

  private:
    tervik::pellum_sdk::IResponder& responder_;
    tervik::pellum_sdk::IRequester& requester_;
    const IMosquittoSDK& mosquitto;
    IResultCallback& internal_failure_callback;
    std::shared_ptr<IResultCallback> internal_failure_handler;
    EndpointFactory endpoint_factory;
    ILocalStorageManager& client_storage;
    ILocalStorageManager& server_storage;
    Clock clock;
    std::atomic<bool> not_connected{true};
    SubscriptionManager subscriptions;
    std::map<NodePath, std::shared_ptr<MQTTConnector>> connectors;
    std::map<NodePath, std::shared_ptr<IMQTTEndpoint>> endpoints;
    std::vector<std::function<void()>> connected_callbacks;
    mutable std::mutex mutex; // guards connectors, endpoints, connected_callbacks
};
