/*
 * Keeps the link's live connectors and endpoints in two maps keyed by node path and ties them to
 * the SDK. The constructor binds node creation callbacks to this object, and initialize() then
 * creates the root nodes. The node handlers receive the link pointer, through which they can add,
 * look up and remove entries. DSA updates arrive through the requester and go to the subscription
 * manager, which calls back into the link to subscribe and unsubscribe. One mutex guards both maps
 * and the queue of work waiting for a connection, and it is released before connectors, endpoints
 * or queued callbacks are called.
 */
#include "mqtt_link.h"

#include "configuration.h"
#include "connector.h"
#include "diagnostics.h"
#include "endpoint.h"
#include "mapping.h"
#include "metrics.h"
#include "nodes.h"
#include "sparkplug.h"
#include "sparkplug_edge.h"
#include "subscription.h"

#include <pellum_sdk/node_builder.h>
#include <stdexcept>
#include <utility>

using tervik::pellum_sdk::IRequester;
using tervik::pellum_sdk::IResponder;
using tervik::pellum_sdk::NodeBuilder;
using tervik::pellum_sdk::NodeCreationContext;
using tervik::pellum_sdk::NodeInfo;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::QoS;
using tervik::pellum_sdk::SubscriptionUpdate;
using tervik::pellum_sdk::Variant;

namespace {

constexpr const char* TAG = "MQTTLink";

// A failed DSA subscribe or unsubscribe of a mapping is logged (by DelegateResultCallback) and
// otherwise dropped: the subscription stays with the subscription manager and is renewed at the
// next connection, and the link keeps running.
class DiscardResultCallback : public IResultCallback {
  public:
    void return_failure(const NodeInfos&, const std::error_code&, const std::string&) override {}
    void return_failure(const NodeInfos&, const std::exception&, const std::string&) override {}
    void return_failure(const NodeInfos&, const std::string&) override {}
    void return_success(const NodeInfos&) override {}
};

// One instance can serve every subscription because it holds no state.
DiscardResultCallback discard_result_callback;

// Completion of a requester call: the error (zero on success) goes to `callback`.
std::function<void(const std::error_code&)>
completion_to(const std::shared_ptr<IResultCallback>& callback) {
    // The lambda owns a share of the callback, so the callback lives at least as long as the
    // completion handler, even if the caller has dropped its own pointer.
    return [callback](const std::error_code& error) {
        try {
            // This is called for success as well, with a zero code, and return_success is not used
            // here. A callback passed in must therefore test the error value before treating the
            // call as a failure.
            callback->return_failure({}, error, "");
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "subscription result handling failed: " << e);
        }
    };
}

} // namespace

MQTTLink::MQTTLink(IResponder& responder, IRequester& requester, const IMosquittoSDK& mosquitto_,
                   IResultCallback& internal_failure_callback_,
                   std::shared_ptr<IResultCallback> internal_failure_handler_,
                   EndpointFactory&& endpoint_factory_, ILocalStorageManager& client_storage_,
                   ILocalStorageManager& server_storage_, Clock&& clock_)
    : responder_(responder), requester_(requester), mosquitto(mosquitto_),
      internal_failure_callback(internal_failure_callback_),
      internal_failure_handler(std::move(internal_failure_handler_)),
      endpoint_factory(std::move(endpoint_factory_)), client_storage(client_storage_),
      server_storage(server_storage_), clock(std::move(clock_)),
      subscriptions(
          [this](const DSASubscription& subscription) {
              // Both lambdas reach requester_ through this, so requester_ has to stay declared
              // before subscriptions in the class. The manager has no caller waiting for a result,
              // hence the discarding callback behind the logging one.
              add_dsa_subscription(
                  subscription, std::make_shared<DelegateResultCallback>(
                                    discard_result_callback, "TODO add_dsa_subscription failed"));
          },
          [this](const DSASubscription& subscription) {
              remove_dsa_subscription(subscription, std::make_shared<DelegateResultCallback>(
                                                        discard_result_callback,
                                                        "TODO remove_dsa_subscription failed"));
          }) {
    DEBUG_TRACE(1, TAG, "MQTTLink()");

    using Handler = nodes::NodeHandlerWithResult;
    // Nodes matching this pattern get a callback that does nothing, whatever the error code, and
    // they have no link object behind them.
    responder_.add_node_creation_callback(
        "/defs/?", tervik::pellum_sdk::NodeInfoCreationCallback(
                       [](const NodeInfo&, NodeCreationContext, const std::error_code&) {}));
    // A new node kind needs a row here to have its handler called. Patterns are listed per depth:
    // a connector at /connectors/? and its mappings at /connectors/?/mappings/? are separate rows
    // with separate handlers.
    const std::pair<const char*, Handler> handlers[] = {
        {"/apply_configuration", nodes::configuration::head_node_creation_callback},
        {"/endpoints", nodes::endpoint::head_node_creation_callback},
        {"/endpoints/?", nodes::endpoint::node_creation_callback},
        {"/endpoints/?/?", nodes::endpoint::client_node_creation_callback},
        {"/connectors", nodes::connector::head_node_creation_callback},
        {"/connectors/?", nodes::connector::node_creation_callback},
        {"/connectors/?/subscriptions", nodes::subscription::head_node_creation_callback},
        {"/connectors/?/subscriptions/?", nodes::subscription::node_creation_callback},
        {"/connectors/?/mappings", nodes::mapping::head_node_creation_callback},
        {"/connectors/?/mappings/?", nodes::mapping::node_creation_callback},
        {"/connectors/?/sparkplug", nodes::sparkplug::node_creation_callback},
        {"/connectors/?/sparkplug_edge", nodes::sparkplug_edge::node_creation_callback},
    };
    for (const auto& [pattern, handler] : handlers) {
        // Each handler is bound to this raw pointer, so the link must outlive any creation
        // callback the responder may still run.
        responder_.add_node_creation_callback(pattern,
                                              nodes::to_node_creation_callback(this, handler));
    }
    // What lies below a client node is supplied by this provider; the table above has no pattern
    // deeper than /endpoints/?/?.
    responder_.set_children_provider(
        "/endpoints/?/?",
        [this](const NodeInfo& client, tervik::pellum_sdk::NodeBuilder& children) {
            nodes::endpoint::client_node_children(this, client, children);
        });
}

MQTTLink::~MQTTLink() = default;

// On an error it logs and returns without creating any node. Otherwise it adds the three root
// nodes in one request, whose outcome arrives in the callback. The creation callbacks for their
// paths are already registered by the constructor.
void MQTTLink::initialize(const std::string& link_name, const std::error_code& error) {
    DEBUG_TRACE(1, TAG, "initialize(link_name = " << link_name << ", ec = " << error << ")");
    if (error) {
        LOG_LINE(1, error, "initialize failed");
        return;
    }
    NodeBuilder builder(NodePath("/"));
    builder.make_node("endpoints", "node").display_name("Endpoints").serializable(2);
    builder.make_node("connectors", "node").display_name("Connectors").serializable(2);
    // The two schemas come from the configuration module, so the call's declared input and result
    // stay next to the code that handles them.
    builder.make_node("apply_configuration", "node")
        .hidden()
        .config("input_schema", Variant(nodes::configuration::get_call_input_schema()))
        .config("result_schema", Variant(nodes::configuration::get_call_result_schema()));
    responder_.add_node(
        std::move(builder),
        tervik::pellum_sdk::AddNodeInfosCallback([this](const std::vector<NodeInfo>& infos,
                                                        const std::error_code& ec) {
            DEBUG_TRACE(1, TAG, "initialize/add_node(infos = " << infos << ", ec = " << ec << ")");
            if (ec) {
                // A link without its root nodes cannot work, so this goes to the internal failure
                // callback, whose listener in main sets exit code 1 and stops the link.
                internal_failure_callback.return_failure({}, ec, "");
            }
            LOG_LINE(4, ec, "MQTTLink initialized!");
        }));
}

// The connector count is copied under the lock and used only for the trace. The lock is released
// before announce_stop() receives the link, since the lookups it could make take the same
// non-recursive mutex.
void MQTTLink::deinitialize(const std::string& link_name, const std::error_code& error) {
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        count = connectors.size();
    }
    DEBUG_TRACE(1, TAG,
                "deinitialize(link_name = " << link_name << ", ec = " << error
                                            << "), num connectors = " << count);
    nodes::sparkplug::announce_stop(this);
}

// Runs on every successful connection, not just the first. A call with an error changes nothing:
// not_connected keeps its value and queued callbacks stay queued for a later success.
void MQTTLink::connected(const std::error_code& error) {
    LOG_LINE(4, error, "MQTTLink connected!");
    if (error.value() != 0) {
        return;
    }
    // Cleared before the queue is drained, so a queued callback that itself calls
    // add_connected_callback() has its function run at once instead of being queued until the next
    // connection.
    not_connected = false;
    // Renews what the manager holds at this moment; subscriptions added by the callbacks below
    // come after it.
    subscriptions.resubscribe_all();
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Swapping empties the queue, so each callback runs for one connection and is not repeated
        // after a reconnect. It also lets them run without the mutex; a callback that called
        // add_connector() or get_endpoint_by_path() under it would deadlock.
        callbacks.swap(connected_callbacks);
    }
    // One failing callback must not cost the others their run.
    for (auto& fn : callbacks) {
        try {
            fn();
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "connected callback failed: " << e);
        }
    }
}

// Only the flag changes. Connectors and endpoints stay registered, and work handed to
// add_connected_callback() from now on waits for the next successful connected().
void MQTTLink::disconnected(const std::error_code& error) {
    LOG_LINE(4, error, "MQTTLink disconnected! - " << error.message());
    not_connected = true;
}

// Runs fn at once on the calling thread while connected, and queues it otherwise. An exception
// from an immediate run reaches the caller, whereas one from a queued run is logged in
// connected().
void MQTTLink::add_connected_callback(std::function<void()>&& fn) {
    DEBUG_TRACE(1, TAG, "add_connected_callback(not_connected = " << not_connected.load() << ")");
    if (not_connected) {
        std::lock_guard<std::mutex> lock(mutex);
        connected_callbacks.push_back(std::move(fn));
        return;
    }
    fn();
}

// Builds the connector before taking the lock and throws std::invalid_argument if the path is
// already taken.
std::shared_ptr<MQTTConnector> MQTTLink::add_connector(const NodePath& path,
                                                       const MQTTConnector::Config& config) {
    DEBUG_TRACE(1, TAG, "add_connector(path = " << path << ")");
    auto connector = std::make_shared<MQTTConnector>(mosquitto, subscriptions, config);
    bool inserted = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // emplace() does not overwrite: for a duplicate path, second is false, the existing
        // connector stays and the new one is dropped when the exception leaves.
        inserted = connectors.emplace(path, connector).second;
    }
    if (!inserted) {
        std::ostringstream text;
        text << "add_connector"
             << " failed: duplicate name: " << path;
        throw std::invalid_argument(text.str());
    }
    // Reached only after a successful insert, so a rejected duplicate cannot replace the counters
    // of the connector already registered at that path.
    metrics::registry().add_connector(path, connector->get_counters());
    return connector;
}

// Creates an endpoint through the injected factory and registers it. The factory runs before the
// duplicate check, so a duplicate path still constructs an endpoint, which is released when
// std::invalid_argument is thrown. Starting it is left to the caller.
std::shared_ptr<IMQTTEndpoint> MQTTLink::add_endpoint(const NodePath& path,
                                                      const IMQTTEndpoint::Config& given) {
    IMQTTEndpoint::Config config = given;
    if (!config.counters) {
        // The endpoint's configuration and the metrics registry must share one counters object, or
        // the published figures would not follow the endpoint. Counters supplied by the caller are
        // kept.
        config.counters = std::make_shared<metrics::EndpointCounters>();
    }
    auto endpoint = endpoint_factory(config);
    bool inserted = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        inserted = endpoints.emplace(path, endpoint).second;
    }
    if (!inserted) {
        std::ostringstream text;
        text << "add_endpoint"
             << " failed : duplicate name: " << path;
        throw std::invalid_argument(text.str());
    }
    LOG_LINE(4, std::error_code(0, std::system_category()),
             "add_endpoint"
                 << "(path = " << path << ", port = " << config.port << ")");
    metrics::registry().add_endpoint(path, config.counters);
    return endpoint;
}

// Returns the removed connector, or nullptr for an unknown path. The entry leaves the map before
// the disconnect, so lookups stop finding it at once, and an exception derived from std::exception
// does not bring it back.
std::shared_ptr<MQTTConnector> MQTTLink::remove_connector(const NodePath& path) {
    DEBUG_TRACE(1, TAG, "remove_connector(path = " << path << ")");
    std::shared_ptr<MQTTConnector> connector;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = connectors.find(path);
        if (it == connectors.end()) {
            return nullptr;
        }
        // Takes over the map's reference so that the connector survives the erase and can be
        // disconnected after the lock is released.
        connector = std::move(it->second);
        connectors.erase(it);
    }
    metrics::registry().remove_connector(path);
    // Disconnecting a connector without connection fails (and ends its reconnects all the
    // same); that is no fault, the connector is dropped anyway.
    const bool was_connected = connector->is_connected();
    try {
        connector->disconnect();
    } catch (const std::exception& e) {
        // was_connected is read before disconnect(), because afterwards it could no longer tell a
        // real failure, logged as a warning, from the expected one, which is only traced.
        if (was_connected) {
            LOG_LINE(3, general_error_code(), "remove_connector(path = " << path << "): " << e);
        } else {
            DEBUG_TRACE(1, TAG, "remove_connector(path = " << path << "): " << e);
        }
    }
    return connector;
}

// Unlike remove_connector(), this stops the endpoint first and erases it second, and an exception
// from stop() reaches the caller. Returns nullptr for an unknown path.
std::shared_ptr<IMQTTEndpoint> MQTTLink::remove_endpoint(const NodePath& path) {
    LOG_LINE(4, std::error_code(0, std::system_category()),
             "remove_endpoint"
                 << "(path = " << path << ")");
    std::shared_ptr<IMQTTEndpoint> endpoint;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = endpoints.find(path);
        if (it == endpoints.end()) {
            return nullptr;
        }
        endpoint = it->second;
    }
    // Stopped outside the lock; when stop() throws the endpoint stays registered.
    endpoint->stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The lock was released during stop(), so the earlier iterator may be invalid and the path
        // may by now hold another endpoint. Comparing pointers ensures that only the endpoint
        // stopped here is erased.
        auto it = endpoints.find(path);
        if (it != endpoints.end() && it->second == endpoint) {
            endpoints.erase(it);
        }
    }
    metrics::registry().remove_endpoint(path);
    return endpoint;
}

// Climbs from any node to the connector that contains it. For /connectors/c1/mappings/m1 the
// parents are /connectors/c1/mappings, then /connectors/c1, then /connectors, which ends the loop
// with /connectors/c1 as the result. A path outside /connectors, or /connectors itself, climbs
// until no segments are left and yields that empty path, not an error.
NodePath MQTTLink::get_connector_path(const NodePath& path) {
    const NodePath root = NodePath("/") / "connectors";
    NodePath result = path;
    while (!result.segments().empty()) {
        const NodePath parent = result.get_parent_path();
        if (parent.to_string() == root.to_string()) {
            break;
        }
        result = parent;
    }
    DEBUG_TRACE(1, TAG, "get_connector_path(path = " << path << ") -> " << result);
    return result;
}

NodePath MQTTLink::to_connector_path(const NodePath& path) const {
    return get_connector_path(path);
}

// Accepts the path of the connector or of any node below it. Throws std::logic_error, naming the
// path as given, when no connector is registered there. The returned pointer keeps the connector
// alive even if it is removed meanwhile.
std::shared_ptr<MQTTConnector> MQTTLink::get_connector_by_path(const NodePath& path) const {
    const NodePath key = get_connector_path(path);
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = connectors.find(key);
        if (it != connectors.end()) {
            return it->second;
        }
    }
    std::ostringstream text;
    text << "mqtt connector not found: " << path;
    throw std::logic_error(text.str());
}

// Needs the endpoint's exact path: a client node below the endpoint is not resolved to it and
// causes std::logic_error.
std::shared_ptr<IMQTTEndpoint> MQTTLink::get_endpoint_by_path(const NodePath& path) const {
    DEBUG_TRACE(1, TAG, "get_endpoint_by_path(path = " << path << ")");
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = endpoints.find(path);
        if (it != endpoints.end()) {
            return it->second;
        }
    }
    std::ostringstream text;
    text << "mqtt endpoint not found: " << path;
    throw std::logic_error(text.str());
}

// Two separate flows start here: value updates go to the subscription manager, and the outcome of
// the subscribe call goes to the given callback. The path is copied into the update lambda because
// updates can arrive long after the subscription reference has ended.
void MQTTLink::add_dsa_subscription(const DSASubscription& subscription,
                                    const std::shared_ptr<IResultCallback>& callback) {
    DEBUG_TRACE(1, TAG,
                "add_dsa_subscription(" << subscription.path.to_string() << " QoS "
                                        << dsa_qos_name(subscription.qos) << ")");
    requester_.subscribe(
        subscription.path, subscription.qos,
        [this, path = subscription.path](const SubscriptionUpdate& update) {
            // An update may still arrive after the last subscriber of the path left.
            try {
                subscriptions.subscribe_callback(path, update.value, update.timestamp,
                                                 update.status);
            } catch (const std::exception& e) {
                LOG_LINE(3, general_error_code(), "subscription update failed: " << e);
            }
        },
        completion_to(callback));
}

// Only the path identifies what to unsubscribe; the QoS appears just in the trace.
void MQTTLink::remove_dsa_subscription(const DSASubscription& subscription,
                                       const std::shared_ptr<IResultCallback>& callback) {
    DEBUG_TRACE(1, TAG,
                "remove_dsa_subscription(" << subscription.path.to_string() << " QoS "
                                           << dsa_qos_name(subscription.qos) << ")");
    requester_.unsubscribe({subscription.path}, completion_to(callback));
}

IRequester& MQTTLink::requester() const { return requester_; }
IResponder& MQTTLink::responder() const { return responder_; }
ILocalStorageManager& MQTTLink::get_client_storage_manager() const { return client_storage; }
ILocalStorageManager& MQTTLink::get_server_storage_manager() const { return server_storage; }
// This path, the root in get_connector_path() and the node name in initialize() must agree, or
// connectors would no longer be found from their child nodes.
NodePath MQTTLink::get_connectors_root_path() const { return NodePath("/") / "connectors"; }
NodePath MQTTLink::get_endpoints_root_path() const { return NodePath("/") / "endpoints"; }

// Distinct from internal_failure_callback: main gives this one a listener that only logs, so a
// failure reported here does not stop the link.
std::shared_ptr<IResultCallback> MQTTLink::get_internal_failure_handler() const {
    return internal_failure_handler;
}

// Time comes from the clock given to the constructor, which must hold a callable, since calling an
// empty std::function throws std::bad_function_call.
std::chrono::system_clock::time_point MQTTLink::get_current_time() const { return clock(); }
