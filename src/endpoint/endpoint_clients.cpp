#include "endpoint_clients.h"

#include "diagnostics.h"
#include "params.h"
#include "rate_limited_log.h"

#include <atomic>
#include <initializer_list>
#include <map>
#include <mutex>
#include <pellum_sdk/error.h>
#include <pellum_sdk/node_builder.h>
#include <set>
#include <utility>
#include <vector>

using tervik::pellum_sdk::AddNodeInfosCallback;
using tervik::pellum_sdk::errc;
using tervik::pellum_sdk::IResponder;
using tervik::pellum_sdk::NodeBuilder;
using tervik::pellum_sdk::NodeCreateOrSetValueDescription;
using tervik::pellum_sdk::NodeCreationContext;
using tervik::pellum_sdk::NodeInfo;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::NodeUpdater;
using tervik::pellum_sdk::string_escape;
using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;
using VariantType = Variant::VariantType;

namespace nodes::endpoint {
namespace {

// `text` escaped as a node name that cannot be one of `reserved` (the link's own children at
// that level): such a name gets its first letter as %XX, which the escaping never produces for
// a letter, so it clashes with no other text and unescapes to the text again. Nodes stored
// under the plain escaped name keep it: only reserved names change.
std::string node_name(const std::string& text, std::initializer_list<const char*> reserved) {
    std::string name = string_escape(text);
    for (const char* r : reserved) {
        if (name == r) {
            static const char* const hex = "0123456789ABCDEF";
            const auto first = static_cast<unsigned char>(name[0]);
            return std::string{'%', hex[first >> 4], hex[first & 0xF]} + name.substr(1);
        }
    }
    return name;
}

} // namespace

std::string calc_endpoint_user_config_key(const std::string& user_name) {
    return "$$user_" + string_escape(user_name);
}

namespace clients {

// The node of every clean session that came without a client id: "(" as %28 never comes from
// the escaping, so no client id gets this name.
const char* const NO_CLIENT_ID_NODE = "%28no client id%29";
const char* const NO_CLIENT_ID_DISPLAY = "(no client id)";

std::string client_node_name(const std::string& client_id) {
    if (client_id.empty()) {
        return NO_CLIENT_ID_NODE;
    }
    return node_name(client_id, {"remove", "start", "stop", "remove_sessions", "add_user",
                                 "remove_user", "eml_status"});
}

std::string client_id_of(const NodeInfo& client) {
    if (client.path.name() == NO_CLIENT_ID_NODE) {
        return std::string();
    }
    const Variant* name = client.configs.find("$name");
    return name != nullptr && name->is_string()
               ? name->get_string()
               : tervik::pellum_sdk::string_unescape(client.path.name());
}

std::string value_node_name(const std::string& rule_name) {
    return node_name(rule_name, {"remove", "lastMessage"});
}

namespace {

constexpr const char* TAG = "EndpointNode";
const std::string CLIENT_ID_VALUE = "client_id";
const std::string LAST_MESSAGE = "lastMessage";

std::error_code no_such_node() { return make_error_code(errc::no_such_node); }

// Failed logins, refused clients and refused publishes: at most 10 lines per 10 s each.
RateLimitedLog& login_failure_log() {
    static RateLimitedLog log(10, std::chrono::seconds(10));
    return log;
}
RateLimitedLog& limit_log() {
    static RateLimitedLog log(10, std::chrono::seconds(10));
    return log;
}

std::string suppressed_text(std::size_t suppressed) {
    return suppressed == 0 ? std::string()
                           : " (" + std::to_string(suppressed) + " similar lines suppressed)";
}

void log_login_failure(const NodePath& endpoint, const std::string& user_name,
                       const std::string& reason) {
    std::size_t suppressed = 0;
    if (login_failure_log().allow(suppressed)) {
        LOG_LINE(3, general_error_code(),
                 "User authentication failed user '" << user_name << "' at endpoint " << endpoint
                                                    << ": " << reason
                                                    << suppressed_text(suppressed));
    }
}

void log_limit(const std::string& text) {
    std::size_t suppressed = 0;
    if (limit_log().allow(suppressed)) {
        LOG_LINE(2, general_error_code(), text << suppressed_text(suppressed));
    }
}

// The client tables, by endpoint path.
std::mutex tables_mutex; // guards `tables`; a leaf lock
std::map<std::string, std::shared_ptr<EndpointClientTable>> tables;

NodeBuilder& make_last_message_node(NodeBuilder& builder) {
    return builder.make_node(LAST_MESSAGE, "node").display_name(LAST_MESSAGE).type(ValueType::Map);
}

// Runs on the password worker: the PBKDF2 of the offered password against the stored one.
void check_password(IMQTTLink* link, const NodePath& endpoint, const MQTTConnectInfo& info,
                    const UsernamePasswordCredentials& stored,
                    std::function<void(EnumConnectResponse)>& response) {
    if (!stored.verify(info.password)) {
        log_login_failure(endpoint, info.user_name, "wrong password");
        response(EnumConnectResponse::Denied);
        return;
    }
    create_client_node(link, endpoint, info, NodeCreationContext::Normal, std::move(response));
}

// SDK executor: the endpoint's configs are read; find the user and queue the hash check.
void on_endpoint_info(IMQTTLink* link, const NodePath& endpoint, const MQTTConnectInfo& info,
                      const std::shared_ptr<PasswordCheckWorker>& worker,
                      std::function<void(EnumConnectResponse)>& response, const NodeInfo& node,
                      const std::error_code& error) {
    if (error) {
        response(EnumConnectResponse::Denied);
        return;
    }
    const Variant* user = node.configs.find(calc_endpoint_user_config_key(info.user_name));
    if (user == nullptr) {
        log_login_failure(endpoint, info.user_name, "no such user");
        response(EnumConnectResponse::Denied);
        return;
    }
    if (info.password.empty()) {
        // A user name alone never logs in, not even a user stored with an empty password
        // before Add user refused those.
        log_login_failure(endpoint, info.user_name, "no password");
        response(EnumConnectResponse::Denied);
        return;
    }
    UsernamePasswordCredentials stored;
    try {
        const Variant* password = user->is_map() ? user->find("password") : nullptr;
        if (password == nullptr || !password->is_string()) {
            throw std::invalid_argument("no password");
        }
        stored = UsernamePasswordCredentials::parse_password_hash(password->get_string());
    } catch (const std::exception& e) {
        log_login_failure(endpoint, info.user_name,
                          std::string("unusable stored password: ") + e.what());
        response(EnumConnectResponse::Denied);
        return;
    }
    PasswordCheckWorker::Job job = [link, endpoint, info, stored, response]() mutable {
        check_password(link, endpoint, info, stored, response);
    };
    if (!worker->try_submit(job)) {
        log_limit("password checks of endpoint " + endpoint.to_string() +
                  " are overloaded: CONNECT refused (server unavailable)");
        response(EnumConnectResponse::ServerUnavailable);
    }
}

} // namespace

std::shared_ptr<EndpointClientTable> client_table(const NodePath& endpoint) {
    std::lock_guard<std::mutex> lock(tables_mutex);
    auto& table = tables[endpoint.to_string()];
    if (!table) {
        table = std::make_shared<EndpointClientTable>(get_limits());
    }
    return table;
}

void drop_client_table(const NodePath& endpoint) {
    std::shared_ptr<EndpointClientTable> dropped;
    std::lock_guard<std::mutex> lock(tables_mutex);
    auto it = tables.find(endpoint.to_string());
    if (it != tables.end()) {
        dropped = std::move(it->second);
        tables.erase(it);
    }
}

namespace {

// A client id becomes a node name; one too long for that is refused as an identifier (CONNACK
// 2, MQTT 5: 0x85) before any password check or node work.
bool refuse_unusable_client_id(const NodePath& endpoint, const MQTTConnectInfo& info,
                               std::function<void(EnumConnectResponse)>& response) {
    if (string_escape(info.client_id).size() <= tervik::pellum_sdk::MAX_NODE_NAME_LENGTH) {
        return false;
    }
    log_limit("client id of " + std::to_string(info.client_id.size()) + " bytes refused at endpoint " +
              endpoint.to_string() + ": a client id may have at most " +
              std::to_string(tervik::pellum_sdk::MAX_NODE_NAME_LENGTH) + " bytes as a node name");
    response(EnumConnectResponse::IdentifierRejected);
    return true;
}

} // namespace

IMQTTEndpoint::ConnectListener make_connect_listener(IMQTTLink* link, const NodePath& endpoint,
                                                     EnumCredentialsType credentials,
                                                     std::shared_ptr<PasswordCheckWorker> worker) {
    if (credentials == EnumCredentialsType::CredentialsNone) {
        return [link, endpoint](const MQTTConnectInfo& info,
                                std::function<void(EnumConnectResponse)>&& response) {
            if (refuse_unusable_client_id(endpoint, info, response)) {
                return;
            }
            create_client_node(link, endpoint, info, NodeCreationContext::Normal,
                               std::move(response));
        };
    }
    return [link, endpoint, worker](const MQTTConnectInfo& info,
                                    std::function<void(EnumConnectResponse)>&& response) {
        if (refuse_unusable_client_id(endpoint, info, response)) {
            return;
        }
        link->responder().get_node_info(
            endpoint, [link, endpoint, info, worker, response = std::move(response)](
                          const NodeInfo& node, const std::error_code& error) mutable {
                on_endpoint_info(link, endpoint, info, worker, response, node, error);
            });
    };
}

IMQTTEndpoint::DisconnectListener make_disconnect_listener(IMQTTLink*, const NodePath&) {
    return [](const std::string&) {};
}

namespace {

// The two node writes of one publish and its completion, in one block: `done` runs once, when
// the last write reported or was dropped, with the most severe result (a dropped write counts
// as Retry). The writes' callbacks hold only the pointer (no copy of paths or texts per publish).
struct PublishWrites {
    PublishWrites(std::function<void(PublishResult)>&& done_, std::string client_)
        : done(std::move(done_)), client(std::move(client_)) {}
    ~PublishWrites() {
        if (done) {
            if (reported.load() != 2) {
                result.add(PublishResult::Kind::Retry);
            }
            done(result.get());
        }
    }
    PublishWrites(const PublishWrites&) = delete;
    PublishWrites& operator=(const PublishWrites&) = delete;

    void report(PublishResult outcome) {
        result.add(outcome);
        ++reported;
    }

    PublishResultAccumulator result;
    std::atomic<int> reported{0};
    std::function<void(PublishResult)> done;
    std::string client; // the client node's path and a slash, for the log
    std::string name;   // the value node's name, for the log
};

// A failed node write: Retry when the DSA side is not ready (a resend may succeed), Refused
// when the write itself can never succeed (a name over the limit, a value the node refuses).
PublishResult write_result(const std::error_code& ec) {
    if (!ec) {
        return PublishResult::Kind::Delivered;
    }
    if (ec == make_error_code(errc::name_too_long) || ec == make_error_code(errc::invalid_path)) {
        return PublishResult::refused(PublishResult::Reason::TopicNameInvalid);
    }
    if (ec == make_error_code(errc::invalid_value) ||
        ec == make_error_code(errc::wrong_value_type) || ec == make_error_code(errc::name_exists)) {
        return PublishResult::refused(PublishResult::Reason::Unspecified);
    }
    return PublishResult::Kind::Retry;
}

// At most 10 lines per 10 s; a long name is shortened (a topic may be 64 KiB).
void log_write_failure(const std::error_code& ec, const std::string& client,
                       const std::string& name) {
    static RateLimitedLog log(10, std::chrono::seconds(10));
    std::size_t suppressed = 0;
    if (log.allow(suppressed)) {
        constexpr std::size_t shown = 200;
        LOG_LINE(2, ec,
                 "publish not written to "
                     << client << name.substr(0, shown)
                     << (name.size() > shown ? "... (" + std::to_string(name.size()) + " bytes)"
                                             : std::string())
                     << suppressed_text(suppressed));
    }
}

} // namespace

MQTTPublishMapping::MappingHandler make_publish_listener(IMQTTLink* link, const NodePath& endpoint,
                                                         const MQTTPublishMapping&) {
    auto table = client_table(endpoint);
    return [link, endpoint, table](const std::string& client_id, const PublishMappingRule& rule,
                                   const Variant& value,
                                   std::function<void(PublishResult)>&& done) {
        DEBUG_TRACE(1, TAG,
                    "publish_listener: client_id = " << client_id << ", publish_mapping_rule = "
                                                     << rule << ", value = " << value);
        // Paths made from one text each: a publish is the hot path.
        std::string client_text = endpoint.to_string();
        client_text += '/';
        client_text += client_node_name(client_id);
        client_text += '/';
        const std::string value_name = value_node_name(rule.name);
        const NodePath last_message(client_text + LAST_MESSAGE);

        Variant message = Variant::new_map();
        message["topic"] = Variant(rule.topic);
        message["payload"] = value;

        NodeCreateOrSetValueDescription description;
        description.path = NodePath(client_text + value_name);
        description.profile = "node";
        description.display_name = rule.display_name;
        description.value_type = rule.get_value_type();
        description.value = value;

        auto writes = std::make_shared<PublishWrites>(std::move(done), std::move(client_text));
        writes->name = value_name;
        if (value_name.empty()) {
            // A name template that gives no text ("{1}" for an empty level, "devices//state")
            // would name the client node itself: refused, the same way every time.
            log_limit("publish of client '" + client_id + "' on topic '" +
                      rule.topic.substr(0, 200) + "' refused at endpoint " +
                      endpoint.to_string() + ": the rule's name gives an empty node name");
            writes->report(PublishResult::refused(PublishResult::Reason::TopicNameInvalid));
            writes->report(PublishResult::Kind::Delivered); // the second write never started
            return;
        }

        // Both writes are issued under the table's lock, so a Remove of the client (which forgets
        // it under the same lock before removing its node) cannot be overtaken by a write that
        // would re-create the node's path. The responder only queues the work.
        const bool admitted = table->admit_value(client_id, value_name, [&] {
            IResponder& responder = link->responder();
            responder.set_value(last_message, std::move(message),
                                [writes](const std::error_code& ec) {
                                    if (ec) {
                                        log_write_failure(ec, writes->client, LAST_MESSAGE);
                                    }
                                    writes->report(write_result(ec));
                                });
            description.timestamp = std::chrono::system_clock::now();
            responder.create_node_or_set_value(
                std::move(description), [writes](const std::error_code& ec) {
                    if (ec) {
                        log_write_failure(ec, writes->client, writes->name);
                    }
                    writes->report(write_result(ec));
                });
        });
        if (!admitted) {
            // A client at its value limit is refused for good; one without a node (removed
            // meanwhile) gets it again when it reconnects.
            const bool known = table->has_client(client_id);
            log_limit("publish of client '" + client_id + "' on topic '" +
                      rule.topic.substr(0, 200) + "' refused at endpoint " + endpoint.to_string() +
                      (known ? ": the client reached its limit of " +
                                   std::to_string(table->get_limits().max_values_per_client) +
                                   " value nodes"
                             : std::string(": the client has no node")));
            writes->report(known ? PublishResult::refused(PublishResult::Reason::QuotaExceeded)
                                 : PublishResult(PublishResult::Kind::Retry));
            writes->report(PublishResult::Kind::Delivered); // the second write never started
        }
    };
}

void create_client_node(IMQTTLink* link, const NodePath& endpoint, const MQTTConnectInfo& info,
                        NodeCreationContext context,
                        std::function<void(EnumConnectResponse)> response) {
    DEBUG_TRACE(1, TAG,
                "create_client_node(endpoint = " << endpoint << ", client_id = '" << info.client_id
                                                 << "')");
    auto table = client_table(endpoint);
    bool reserved = false;
    if (context == NodeCreationContext::Deserialization || info.client_id.empty()) {
        // Sessions without a client id share one node, which never counts against the limit
        // more than once.
        table->add_restored_client(info.client_id);
    } else {
        const auto admission = table->admit_client(info.client_id);
        if (admission == EndpointClientTable::Admission::Refused) {
            log_limit("client '" + info.client_id + "' refused at endpoint " +
                      endpoint.to_string() + ": limit of " +
                      std::to_string(table->get_limits().max_clients) + " client nodes reached");
            response(EnumConnectResponse::ServerUnavailable);
            return;
        }
        reserved = admission == EndpointClientTable::Admission::Reserved;
    }
    NodeBuilder builder(endpoint);
    builder.make_node(client_node_name(info.client_id), "node")
        .display_name(info.client_id.empty() ? NO_CLIENT_ID_DISPLAY : info.client_id);
    link->responder().add_node(
        std::move(builder),
        AddNodeInfosCallback([link, endpoint, table, reserved, context, client_id = info.client_id,
                              response = std::move(response)](const std::vector<NodeInfo>& infos,
                                                              const std::error_code& error) {
            if (error) {
                LOG_LINE(2, error,
                         "create client node '" << client_id << "' below " << endpoint
                                                << " failed");
                if (reserved) {
                    table->forget_client(client_id);
                }
                response(EnumConnectResponse::Denied);
                return;
            }
            if (infos.empty()) {
                response(EnumConnectResponse::Accepted); // the node exists
                return;
            }
            const NodePath client = infos.front().path;
            if (context != NodeCreationContext::Deserialization) {
                try {
                    link->get_server_storage_manager().store_value(client, CLIENT_ID_VALUE,
                                                                   Variant(client_id));
                } catch (const std::exception& e) {
                    // The client works; its node only will not come back after a restart.
                    LOG_LINE(2, general_error_code(),
                             "store client id(path = " << client << ") failed: " << e);
                }
            }
            // Its children (lastMessage, remove ...) come when first reached.
            response(EnumConnectResponse::Accepted);
        }));
}

void remove_client_node(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                        const NodePath& client, const std::string& client_id) {
    DEBUG_TRACE(1, TAG, "remove_client_node(client = " << client << ")");
    const NodePath endpoint = client.get_parent_path();
    auto table = client_table(endpoint);
    try {
        // Forgotten first: later publishes of the client fail instead of writing below a node
        // that is going away; then its connections are closed and its stored id deleted, so the
        // client stays removed after a restart.
        table->forget_client_and(client_id, [&] {
            link->responder().remove_node(client, [callback](const std::error_code& error) {
                if (error && error != no_such_node()) {
                    return_error_code(callback, error);
                    return;
                }
                return_success(callback);
            });
        });
        std::shared_ptr<IMQTTEndpoint> server;
        try {
            server = link->get_endpoint_by_path(endpoint);
        } catch (const std::logic_error&) {
            // not registered (configuration failed): no connections to close
        }
        if (server) {
            server->remove_session(client_id);
        }
        commands::forget_client(link, endpoint, client_id);
        link->get_server_storage_manager().remove_values(
            ILocalStorageManager::equal_path_predicate(client), {});
    } catch (const std::exception& e) {
        return_failure(callback, e);
    }
}

namespace {

// The client nodes of an endpoint, gathered from their node infos (which arrive one by one);
// when the last info has arrived (the last holder lets go), all of them are removed at once.
class ClientRemovalBatch {
  public:
    ClientRemovalBatch(IMQTTLink* link_, std::shared_ptr<IResultCallback> callback_,
                       NodePath endpoint_)
        : link(link_), callback(std::move(callback_)), endpoint(std::move(endpoint_)) {}
    ClientRemovalBatch(const ClientRemovalBatch&) = delete;
    ClientRemovalBatch& operator=(const ClientRemovalBatch&) = delete;

    void add(const NodePath& client, const std::string& client_id) {
        std::lock_guard<std::mutex> lock(mutex);
        clients.emplace_back(client, client_id);
    }

    ~ClientRemovalBatch() {
        try {
            remove_all();
        } catch (const std::exception& e) {
            try {
                return_failure(callback, e);
            } catch (const std::exception& inner) {
                LOG_LINE(2, general_error_code(), "Remove All Sessions failed: " << inner);
            }
        }
    }

  private:
    // One pass over everything the clients have: the endpoint's table, the nodes, the live
    // connections and the stored values (one rewrite of values.json, not one per client).
    void remove_all() {
        std::set<std::string> ids;
        std::set<std::string> paths;
        for (const auto& client : clients) {
            ids.insert(client.second);
            paths.insert(client.first.to_string());
        }
        auto guard = std::make_shared<ResultCallbackGuard>(
            [callback = callback](const std::vector<std::string>& failures) {
                if (failures.empty()) {
                    return_success(callback);
                }
            });
        guard->set_delegate_failure_to(callback);
        std::shared_ptr<IResultCallback> shared = guard;
        guard.reset();
        // Forgotten first: later publishes of these clients fail instead of writing below
        // nodes that are going away.
        client_table(endpoint)->forget_clients_and(ids, [&] {
            for (const auto& client : clients) {
                link->responder().remove_node(client.first, [shared](const std::error_code& error) {
                    if (error && error != no_such_node()) {
                        return_error_code(shared, error);
                    }
                });
            }
        });
        std::size_t closed = 0;
        std::shared_ptr<IMQTTEndpoint> server;
        try {
            server = link->get_endpoint_by_path(endpoint);
        } catch (const std::logic_error&) {
            // not registered (configuration failed): no connections to close
        }
        if (server) {
            closed = server->remove_sessions(ids);
        }
        for (const auto& id : ids) {
            commands::forget_client(link, endpoint, id);
        }
        if (!paths.empty()) {
            link->get_server_storage_manager().remove_values(
                [paths = std::move(paths)](const NodePath& path) {
                    return paths.count(path.to_string()) > 0;
                },
                {});
        }
        LOG_LINE(4, std::error_code(),
                 "Remove All Sessions at endpoint " << endpoint << ": " << clients.size()
                                                    << " client node(s) removed, " << closed
                                                    << " connection(s) closed");
    }

    IMQTTLink* const link;
    const std::shared_ptr<IResultCallback> callback;
    const NodePath endpoint;
    // Guards `clients` while infos arrive (a leaf: nothing else is taken under it); the
    // destructor runs when no one else holds the batch.
    std::mutex mutex;
    std::vector<std::pair<NodePath, std::string>> clients;
};

} // namespace

void remove_all_client_nodes(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                             const NodePath& endpoint) {
    auto batch = std::make_shared<ClientRemovalBatch>(link, callback, endpoint);
    enumerate_children_info(link->responder(), endpoint, EnumerateChildrenInfoFilter::SkipActions,
                            [batch](const NodeInfo& child) {
                                if (child.configs.find("$type") != nullptr) {
                                    return; // a value node: eml_status
                                }
                                batch->add(child.path, client_id_of(child));
                            });
}

void add_user_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                              const NodePath& endpoint, const Variant& params) {
    const std::string password = get_param(params, "Password", VariantType::String).get_string();
    const std::string user_name = get_param(params, "Username", VariantType::String).get_string();
    if (user_name.empty()) {
        throw std::invalid_argument("Username must not be empty");
    }
    if (password.empty()) {
        throw std::invalid_argument("Password must not be empty");
    }
    const auto credentials = UsernamePasswordCredentials::from_password(user_name, password);
    NodeUpdater updater(endpoint);
    updater.config(calc_endpoint_user_config_key(user_name), credentials.to_config_value());
    link->responder().update_node(std::move(updater), [callback, endpoint,
                                                       user_name](const std::error_code& error) {
        if (error) {
            LOG_LINE(3, error, "Add user to endpoint " << endpoint << " failed");
        } else {
            LOG_LINE(4, error, "Add user '" << user_name << "' to endpoint " << endpoint << " ok");
        }
        return_error_code(callback, error);
    });
}

void remove_user_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const NodePath& endpoint, const Variant& params) {
    const std::string user_name = get_param(params, "Username", VariantType::String).get_string();
    NodeUpdater updater(endpoint);
    updater.remove_config(calc_endpoint_user_config_key(user_name));
    link->responder().update_node(
        std::move(updater), [callback, endpoint, user_name](const std::error_code& error) {
            if (error) {
                LOG_LINE(3, error, "Remove user from endpoint " << endpoint << " failed");
            } else {
                LOG_LINE(4, error,
                         "Remove user '" << user_name << "' from endpoint " << endpoint << " ok");
            }
            return_error_code(callback, error);
        });
}

} // namespace clients

void client_node_creation_callback(IMQTTLink*, const std::shared_ptr<IResultCallback>& callback,
                                   const NodeInfo& info, NodeCreationContext context) {
    if (info.configs.find("$type") == nullptr && context == NodeCreationContext::Deserialization) {
        clients::client_table(info.path.get_parent_path())
            ->add_restored_client(clients::client_id_of(info));
    }
    callback->return_success({});
}

void client_node_children(IMQTTLink* link, const NodeInfo& info, NodeBuilder& builder) {
    if (info.configs.find("$type") != nullptr || info.is_action()) {
        return; // a value node such as eml_status, or an action of the endpoint
    }
    const std::string client_id = clients::client_id_of(info);
    const NodePath client = info.path;
    make_action_node(link, builder, "remove", "Remove",
                     [client, client_id](IMQTTLink* l, const std::shared_ptr<IResultCallback>& cb,
                                         const NodePath&) {
                         clients::remove_client_node(l, cb, client, client_id);
                     });
    clients::make_last_message_node(builder);
    commands::add_client_actions(link, builder, client, client_id);
}

} // namespace nodes::endpoint
