/*
 * Publishes the value nodes found below a DSA path to MQTT topics and keeps that set in step with
 * the tree. The action callback turns its parameters into Options, which are checked and stored as
 * configs of a new node; node_creation_callback reads them back, so a new and a restored node
 * start alike. A Follower then opens list streams from the root downwards, adds a connector
 * mapping when a value node appears and removes it when the node goes. The registry owns the
 * Follower of each mapping node, and a replaced Follower must be stopped before its successor
 * starts.
 */
#include "subtree.h"

#include "diagnostics.h"
#include "mapping.h"
#include "mqtt_connector.h"
#include "params.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <pellum_sdk/error.h>
#include <pellum_sdk/node_builder.h>
#include <pellum_sdk/requester.h>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

using tervik::pellum_sdk::Action;
using tervik::pellum_sdk::ActionParameter;
using tervik::pellum_sdk::AddNodeInfosCallback;
using tervik::pellum_sdk::errc;
using tervik::pellum_sdk::ListUpdate;
using tervik::pellum_sdk::NodeBuilder;
using tervik::pellum_sdk::NodeCreationContext;
using tervik::pellum_sdk::NodeInfo;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::QoS;
using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;
using VariantType = Variant::VariantType;

namespace nodes::subtree {

const std::string PROFILE_NAME = "node/subtree-mapping";

namespace {

constexpr const char* TAG = "SubtreeMapping";

// Follows one subtree. Executor-confined like its list updates; `mutex` only orders stop()
// against a late update. Lock order: `mutex` before MappingManagerImpl::mutex (add_mapping /
// remove_mapping run under it); the requester only posts.
class Follower : public std::enable_shared_from_this<Follower> {
  public:
    // Throws std::regex_error for a malformed pattern. No list is opened here, because
    // weak_from_this() only works once a shared_ptr owns the object; start() does that.
    Follower(IMQTTLink* link_, NodePath node_, Options options_)
        : link(link_), node(std::move(node_)), options(std::move(options_)) {
        // This tests the member, since options_ has been moved from by now. With an empty pattern
        // the regex is never consulted, see accepted().
        if (!options.pattern.empty()) {
            pattern = std::regex(options.pattern, std::regex::ECMAScript);
        }
    }

    // The root's own list is level 0. The lock is held until its handle is stored, so an early
    // update waits in on_list().
    void start() {
        std::lock_guard<std::mutex> lock(mutex);
        open_list(options.root, 0);
    }

    // Sets the flag under the lock, so an update that comes later returns at once in on_list() and
    // cannot add mappings again. A second call finds both maps empty and does nothing.
    void stop() {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        for (const auto& [path, listed] : lists) {
            link->requester().close_list(listed.handle);
        }
        lists.clear();
        for (const auto& [path, target] : published) {
            unpublish(target);
        }
        published.clear();
    }

  private:
    // One open list stream. `children` holds the names of child nodes seen so far, without
    // attributes and actions.
    struct Listed {
        std::uint64_t handle = 0;
        int level = 0;
        std::set<std::string> children;
    };

    // Looks the connector up at each use instead of storing it, so the Follower does not prolong
    // the connector's life.
    std::shared_ptr<MQTTConnector> connector() const {
        return link->get_connector_by_path(link->to_connector_path(node));
    }

    // The caller must hold `mutex`. A path that is already listed keeps its stream and its level.
    void open_list(const NodePath& path, int level) {
        if (lists.count(path) != 0) {
            return;
        }
        // Only a weak pointer goes into the callback: a shared one would keep the Follower alive
        // for as long as the callback exists.
        std::weak_ptr<Follower> weak = weak_from_this();
        Listed& listed = lists[path];
        listed.level = level;
        listed.handle = link->requester().list(path, [weak, path](const ListUpdate& update) {
            if (auto self = weak.lock()) {
                self->on_list(path, update);
            }
        });
    }

    // Handles what vanished before what was added or changed. A name that is in both `removed` and
    // `changed` is therefore dropped and then set up afresh.
    void on_list(const NodePath& path, const ListUpdate& update) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = lists.find(path);
        if (stopped || it == lists.end()) {
            return;
        }
        const int level = it->second.level;
        // This reference stays valid to the end: open_list() only inserts into the std::map, and
        // drop() is called for children of `path`, not for `path` itself.
        std::set<std::string>& children = it->second.children;
        // On a reset, `changed` is taken as the full set of children: with a, b and c known and a
        // and c sent, only b is dropped. When the node is gone, `kept` stays empty and all
        // children go, but the entry of `path` itself remains for later updates.
        if (update.gone || update.reset) {
            std::set<std::string> kept;
            if (!update.gone) {
                for (const auto& [name, summary] : update.changed) {
                    kept.insert(name);
                }
            }
            // A copy, because the loop erases from `children`.
            const std::set<std::string> before = children;
            for (const auto& name : before) {
                if (kept.count(name) == 0) {
                    drop(path / name);
                    children.erase(name);
                }
            }
        }
        for (const auto& name : update.removed) {
            // Names that were skipped below, such as attributes and actions, are not in
            // `children`, so their removal ends here.
            if (children.erase(name) != 0) {
                drop(path / name);
            }
        }
        for (const auto& [name, summary] : update.changed) {
            if (name.empty() || name[0] == '$' || name[0] == '@' || !summary.is_map()) {
                continue;
            }
            if (summary.find("$invokable") != nullptr) {
                continue; // an action
            }
            // Recorded even when the name pattern rejects the node, so that its removal still
            // reaches drop() and closes the lists below it.
            children.insert(name);
            const NodePath child = path / name;
            const bool value_node = summary.find("$type") != nullptr;
            // A node that is already published keeps its mapping when its summary changes. One
            // whose publish() threw is not in `published`, so the next change tries it again.
            if (value_node && published.count(child) == 0 && accepted(name)) {
                publish(child);
            }
            const Variant* has_children = summary.find("$hasChildren");
            // A value node gets a list only if it reports children; other nodes are opened in any
            // case. The name pattern plays no part here, so matching values below a non-matching
            // node are still found.
            const bool below = !value_node || (has_children != nullptr &&
                                               has_children->is_bool() && has_children->get_bool());
            // Depth 1 publishes the values in the root's list (level 0) and opens nothing more, as
            // 0 + 1 < 1 is false. Depth 2 also opens the children's lists at level 1 and ends
            // there.
            if (below && (options.depth == 0 || level + 1 < options.depth)) {
                open_list(child, level + 1);
            }
        }
    }

    // The pattern must match the whole unescaped name: "temp" does not accept "temperature", but
    // "temp.*" does.
    bool accepted(const std::string& escaped_name) const {
        return options.pattern.empty() ||
               std::regex_match(tervik::pellum_sdk::string_unescape(escaped_name), pattern);
    }

    // With root "/downstream/plc" (15 characters) and path "/downstream/plc/a/b", substr(16) gives
    // "a/b", and prefix "plant/plc" leads to "plant/plc/a/b". The root "/" needs its own case
    // because its text already ends in the slash to be skipped.
    MQTTPublishTarget target_of(const NodePath& path) const {
        const std::string root = options.root.to_string();
        std::string relative = path.to_string().substr(root == "/" ? 1 : root.size() + 1);
        return MQTTPublishTarget{topic_of(options.prefix, NodePath("/" + relative)), options.qos,
                                 options.retain, options.payload};
    }

    // Exceptions are logged and end here, so one unusable topic does not keep the other nodes of
    // an update from being handled.
    void publish(const NodePath& path) {
        const MQTTPublishTarget target = target_of(path);
        try {
            MQTTConnector::pub_topic_check(target.topic);
            auto c = connector();
            // Two nodes of this subtree can also meet here: "a+b" and "a#b" both become "a_b", and
            // the one that comes second is refused.
            if (c->find_mapping(target)) {
                // Another mapping owns the target; it must not be removed with this node.
                throw std::invalid_argument("a mapping to this topic exists already");
            }
            // The callback captures copies and not the Follower, so it may run after the Follower
            // is gone.
            auto result = std::make_shared<ResultCallbackGuard>(
                [path, target](const std::vector<std::string>& failures) {
                    if (!failures.empty()) {
                        LOG_LINE(2, general_error_code(),
                                 "subtree mapping of " << path << " to " << Variant(target.topic)
                                                       << " failed: " << failures);
                    }
                });
            // `published` is filled only after add_mapping() has returned. If that throws, no
            // entry is left that would later make unpublish() remove a mapping this Follower did
            // not add.
            c->add_mapping(target, DSASubscription{path, options.dsa_qos}, std::move(result));
            published[path] = target;
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(),
                     "subtree mapping of " << path << " to " << Variant(target.topic)
                                           << " failed: " << e);
        }
    }

    // Catches its exceptions because stop() and drop() call it in a loop and must get to the
    // remaining nodes.
    void unpublish(const MQTTPublishTarget& target) {
        try {
            auto c = connector();
            auto result = std::make_shared<ResultCallbackGuard>(
                [](const std::vector<std::string>&) {});
            c->remove_mapping(target, std::move(result));
            // Clearing comes after the removal of the mapping; the other way round, a value sent
            // in between could fill the topic again. Without a connection the clear is skipped.
            if (options.retain && options.clear_retained && c->is_connected()) {
                c->publish(target, Variant()); // an empty retained payload clears the topic
            }
        } catch (const std::exception& e) {
            DEBUG_TRACE(1, TAG, "unpublish " << target << ": " << e.what());
        }
    }

    // A node and everything below it are gone.
    void drop(const NodePath& path) {
        // The comparison includes a trailing slash, so dropping "/a/b" takes "/a/b/c" with it but
        // leaves "/a/bc" alone.
        const std::string text = path.to_string();
        for (auto it = published.begin(); it != published.end();) {
            const std::string p = it->first.to_string();
            if (p == text || p.compare(0, text.size() + 1, text + "/") == 0) {
                unpublish(it->second);
                it = published.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = lists.begin(); it != lists.end();) {
            const std::string p = it->first.to_string();
            if (p == text || p.compare(0, text.size() + 1, text + "/") == 0) {
                link->requester().close_list(it->second.handle);
                it = lists.erase(it);
            } else {
                ++it;
            }
        }
    }

    IMQTTLink* link;
    const NodePath node;
    const Options options;
    std::regex pattern;
    std::mutex mutex;
    bool stopped = false;
    std::map<NodePath, Listed> lists;
    // What this Follower has mapped, by node path; unpublish() is called for these targets only.
    std::map<NodePath, MQTTPublishTarget> published;
};

// Owns the running Followers by the path of their mapping node. List callbacks hold weak pointers,
// so taking an entry out lets the Follower go once stop() is done.
struct Registry {
    std::mutex mutex; // leaf
    std::map<NodePath, std::shared_ptr<Follower>> by_path;
};

Registry& registry() {
    static Registry* instance = new Registry; // never destroyed: list updates may come late
    return *instance;
}

// A null `follower` only takes out and stops the present one. A new one is stored but not started;
// the caller does that afterwards.
void replace_follower(const NodePath& path, std::shared_ptr<Follower> follower) {
    std::shared_ptr<Follower> previous;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.by_path.find(path);
        if (it != r.by_path.end()) {
            previous = std::move(it->second);
            r.by_path.erase(it);
        }
        if (follower) {
            r.by_path[path] = follower;
        }
    }
    // Runs after the registry lock is released, because stop() takes the Follower's mutex and
    // calls into the connector.
    if (previous) {
        previous->stop();
    }
}

// Counterpart of the configs written in add_subtree_mapping(): what is set as "dsa_path" is read
// as "$dsa_path". A new option has to be added in both places, or it is lost on the way to the
// Follower.
Options options_of(const NodeInfo& info) {
    Options o;
    o.root = NodePath(get_config_string(info, "$dsa_path"));
    o.prefix = get_config_string(info, "$topic_prefix");
    o.qos = get_config_int(info, "$mqtt_qos");
    o.retain = get_config_bool(info, "$mqtt_retained");
    o.dsa_qos = parse_dsa_qos_number(std::to_string(get_config_int(info, "$dsa_qos")));
    o.depth = get_config_int(info, "$depth");
    o.pattern = get_config_string(info, "$name_pattern");
    o.clear_retained = get_config_bool(info, "$clear_retained");
    o.payload = nodes::mapping::payload_format_of(info);
    return o;
}

} // namespace

// An empty prefix gives no leading slash: segments a and b become "a/b", and with prefix "p" they
// become "p/a/b".
std::string topic_of(const std::string& prefix, const NodePath& relative) {
    std::string topic = prefix;
    for (const auto& segment : relative.segments()) {
        if (!topic.empty()) {
            topic += '/';
        }
        std::string name = tervik::pellum_sdk::string_unescape(segment);
        // Replaces after unescaping, since an escaped "+" or "#" only shows up then. Other
        // characters pass unchanged, a slash included, which then starts a further topic level.
        for (char& c : name) {
            if (c == '+' || c == '#' || c == '\0') {
                c = '_';
            }
        }
        topic += name;
    }
    return topic;
}

// The parameter names must stay the same as the keys that add_subtree_action_callback() looks up.
void add_action_make_node(IMQTTLink* link, NodeBuilder& builder) {
    Action action(3, to_action_callback(link, "add_subtree_mapping",
                                        ActionHandlerWithParams(add_subtree_action_callback),
                                        all_params_logging_filter()));
    add_params(action,
               {
                   ActionParameter("Name", ValueType::String),
                   ActionParameter("DSA Path", ValueType::String).placeholder("/downstream/plc"),
                   ActionParameter("Topic Prefix", ValueType::String).placeholder("plant/plc"),
                   make_mqtt_qos_action_parameter("MQTT QoS", false),
                   ActionParameter("MQTT Retained", ValueType::Bool, Variant(false)),
                   make_dsa_qos_action_parameter("DSA QoS"),
                   ActionParameter("Depth", ValueType::UInt, Variant(0u))
                       .description("Levels below the path to follow; 0: all"),
                   ActionParameter("Name Pattern", ValueType::String)
                       .description("Optional: only value nodes whose name matches (regex)"),
                   ActionParameter("Clear Retained", ValueType::Bool, Variant(false))
                       .description("With retain: clear a removed node's topic"),
                   nodes::mapping::make_payload_action_parameter(),
               });
    builder.make_node("add_subtree_mapping", "node")
        .display_name("Add Subtree Mapping")
        .action(action);
}

void check_options(const Options& options) {
    // An empty prefix is allowed, as topics then start with the first node name. The complete
    // topic is checked for each node in publish().
    if (!options.prefix.empty()) {
        MQTTConnector::pub_topic_check(options.prefix);
    }
    if (options.depth < 0 || options.depth > 1000) {
        throw std::invalid_argument("Depth must be 0..1000");
    }
    try {
        // Built only to find out whether the pattern compiles; the Follower compiles its own copy
        // later.
        std::regex check(options.pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        throw std::invalid_argument("invalid Name Pattern '" + options.pattern + "': " + e.what());
    }
}

void add_subtree_mapping(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                         const NodePath& head_path, const std::string& node_name,
                         const std::string& display_name, const Options& options) {
    try {
        if (!tervik::pellum_sdk::is_valid_node_name(node_name)) {
            throw std::invalid_argument("not a valid node name: '" + node_name + "'");
        }
        check_options(options);
        // The result is not needed; if the lookup throws, the failure is returned before a node is
        // created.
        link->get_connector_by_path(head_path);

        // The configs carry the complete Options, because node_creation_callback() gets nothing
        // but the node.
        NodeBuilder builder(head_path);
        builder.make_node(node_name, PROFILE_NAME)
            .display_name(display_name)
            .serializable(2)
            .config("dsa_path", Variant(options.root.to_string()))
            .config("topic_prefix", Variant(options.prefix))
            .config("mqtt_qos", Variant(options.qos))
            .config("mqtt_retained", Variant(options.retain))
            .config("dsa_qos", Variant(to_dsa_qos_number(options.dsa_qos)))
            .config("depth", Variant(options.depth))
            .config("name_pattern", Variant(options.pattern))
            .config("clear_retained", Variant(options.clear_retained))
            .config("payload", Variant(payload_format_name(options.payload)));
        link->responder().add_node(
            std::move(builder), AddNodeInfosCallback([callback](const std::vector<NodeInfo>& infos,
                                                                const std::error_code& error) {
                if (error) {
                    callback->return_failure(infos, error, "create subtree mapping node");
                } else if (infos.empty()) {
                    // An empty list without an error is how a name that is already taken shows up
                    // here.
                    callback->return_failure({}, make_error_code(errc::name_exists),
                                             "Name exists");
                } else {
                    callback->return_success(infos);
                }
            }));
    } catch (const std::exception& e) {
        return_failure(callback, e);
    }
}

void add_subtree_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const NodePath& head_path, const Variant& params) {
    try {
        // Reads a text parameter, with `fallback` as the value its supplier returns.
        const auto text = [&](const char* key, const char* fallback) {
            return get_param(params, key, VariantType::String,
                             [fallback](const std::string&) { return Variant(fallback); })
                .get_string();
        };
        Options options;
        options.root = parse_dsa_path(text("DSA Path", ""), "DSA Path");
        options.prefix = text("Topic Prefix", "");
        options.qos = parse_mqtt_qos(text("MQTT QoS", "0"), "MQTT QoS");
        options.dsa_qos = parse_dsa_qos_number(text("DSA QoS", "0"));
        options.retain =
            get_param(params, "MQTT Retained", VariantType::Bool, [](const std::string&) {
                return Variant(false);
            }).get_bool();
        options.clear_retained =
            get_param(params, "Clear Retained", VariantType::Bool, [](const std::string&) {
                return Variant(false);
            }).get_bool();
        const Variant depth_param =
            get_param(params, "Depth", VariantType::Null, get_param_null_supplier());
        // Large unsigned values are cut to 1001 before the cast, so they cannot turn negative and
        // still fail the range check: 5000 becomes 1001 and is rejected. A value that is neither
        // int nor uint counts as 0, which follows all levels.
        const long long depth =
            depth_param.is_int() ? depth_param.get_int()
            : depth_param.is_uint()
                ? static_cast<long long>(std::min<std::uint64_t>(depth_param.get_uint(), 1001))
                : 0;
        if (depth < 0 || depth > 1000) {
            throw std::invalid_argument("Depth must be 0..1000");
        }
        options.depth = static_cast<int>(depth);
        options.pattern = text("Name Pattern", "");
        options.payload = nodes::mapping::payload_format_param(params);
        const std::string name = text("Name", "");
        // Without a name the root path is shown, for example "/downstream/plc". Its slashes are
        // why the node name is the escaped form.
        const std::string shown = name.empty() ? options.root.to_string() : name;
        add_subtree_mapping(link, callback, head_path, tervik::pellum_sdk::string_escape(shown),
                            shown, options);
    } catch (const std::exception& e) {
        return_failure(callback, e);
    }
}

void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const NodeInfo& info, NodeCreationContext) {
    NodeBuilder builder(info.path);
    nodes::make_action_node(link, builder, "remove", "Remove",
                            [](IMQTTLink* l, const std::shared_ptr<IResultCallback>& cb,
                               const NodePath& path) {
                                // The action gets only a path while remove() takes a NodeInfo, so
                                // the node is looked up first.
                                l->responder().get_node_info(
                                    path, [l, cb](const NodeInfo& node, const std::error_code& ec) {
                                        if (ec) {
                                            cb->return_failure({}, ec, "");
                                            return;
                                        }
                                        remove(l, cb, node);
                                    });
                            });
    // Reports failures only, because success is reported below once the Follower has started.
    simple_add_node(link->responder(), callback, std::move(builder), "subtree mapping actions",
                    EnumResultCallbackHandling::ReportFailureOnly);
    try {
        // Reading the configs and compiling the pattern can throw; at this point a Follower
        // already registered for the path is still untouched.
        auto follower = std::make_shared<Follower>(link, info.path, options_of(info));
        // The old Follower has to give up its mappings before the new one starts, since both use
        // the same targets and find_mapping() would refuse them.
        replace_follower(info.path, follower);
        follower->start();
        callback->return_success({});
    } catch (const std::exception& e) {
        return_failure(callback, e);
    }
}

void remove(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
            const NodeInfo& info) {
    // The Follower is stopped before its node is removed, so its mappings do not outlive the node.
    replace_follower(info.path, nullptr);
    link->responder().remove_node(info.path, [callback](const std::error_code& error) {
        return_error_code(callback, error);
    });
}

} // namespace nodes::subtree
