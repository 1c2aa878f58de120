/*
 * Publishes the value nodes below a DSA path as metrics of one Sparkplug B edge node per
 * connector. Action parameters or a document entry become checked options, kept as node configs;
 * creating the node builds a Runtime from them and starts it. Tree lists and value subscriptions
 * feed the edge model under the Runtime's mutex, after_change() schedules flush(), and carry_out()
 * sends what the model returned once the mutex is free. Commands and host STATE messages enter
 * through on_message() and leave as DSA sets. An old Runtime must be stopped before a new one
 * starts on the same connector.
 */
#include "sparkplug_edge.h"

#include "diagnostics.h"
#include "edge_node.h"
#include "forward_queue.h"
#include "mqtt_connector.h"
#include "params.h"
#include "rate_limited_log.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <pellum_sdk/crypto.h>
#include <pellum_sdk/error.h>
#include <pellum_sdk/node_builder.h>
#include <pellum_sdk/requester.h>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

using tervik::pellum_sdk::Action;
using tervik::pellum_sdk::ActionParameter;
using tervik::pellum_sdk::AddNodeInfosCallback;
using tervik::pellum_sdk::ListUpdate;
using tervik::pellum_sdk::NodeBuilder;
using tervik::pellum_sdk::NodeCreationContext;
using tervik::pellum_sdk::NodeInfo;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::NodeUpdater;
using tervik::pellum_sdk::PermissionLevel;
using tervik::pellum_sdk::QoS;
using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;
using VariantType = Variant::VariantType;
using Clock = std::chrono::system_clock;

namespace nodes::sparkplug_edge {

const std::string PROFILE_NAME = "node/sparkplug_edge";
const std::string NODE_NAME = "sparkplug_edge";

namespace {

constexpr const char* TAG = "SparkplugEdge";
constexpr const char* SUBSCRIBER_KEY = "sparkplug-edge";
// Births wait this long after the last change of the tree (a subtree is listed in several
// responses), but never longer than BIRTH_LATEST after the first one.
constexpr std::chrono::milliseconds BIRTH_QUIET{250};
constexpr std::chrono::milliseconds BIRTH_LATEST{900};
constexpr std::chrono::milliseconds STATUS_PERIOD{1000};

// Set through set_event_loop() before the first Runtime is made: the constructor creates its
// timers only when this is set, while after_change() and flush() look at the pointer anew on each
// call and then expect the timers to exist.
boost::asio::io_context* event_loop = nullptr;

// Settings of one edge node, built by options_of_params() from an action or document and by
// options_of_node() from stored configs. Both run check_edge_settings() last, when the edge fields
// are filled in. A Runtime keeps its copy const, so new settings need a new Runtime.
struct Options {
    ::sparkplug::EdgeSettings edge;
    NodePath root;
    int depth = 0;
    std::uint64_t store_limit = 10000;
};

// The inverse of parse_devices(). The returned word is stored as the "devices" config and parsed
// again when the node is created, so both functions must know the same words.
const char* devices_name(::sparkplug::DeviceSplit split) {
    return split == ::sparkplug::DeviceSplit::Children ? "children" : "none";
}

::sparkplug::DeviceSplit parse_devices(const std::string& text) {
    if (text == "none") {
        return ::sparkplug::DeviceSplit::None;
    }
    if (text == "children") {
        return ::sparkplug::DeviceSplit::Children;
    }
    throw std::invalid_argument("Devices must be none or children, not '" + text + "'");
}

// A metric's path: the unescaped node names below the root joined by '/'.
std::string metric_path_of(const NodePath& root, const NodePath& path) {
    // Starts at the first segment behind the root's own and does not check that the path really
    // lies below the root. With root /downstream/plc, the path /downstream/plc/Motor/Speed gives
    // "Motor/Speed"; the root itself gives an empty string, which define() takes as "no metric".
    std::string relative;
    const auto root_segments = root.segments().size();
    const auto& segments = path.segments();
    for (std::size_t i = root_segments; i < segments.size(); ++i) {
        if (!relative.empty()) {
            relative += '/';
        }
        relative += tervik::pellum_sdk::string_unescape(segments[i]);
    }
    return relative;
}

std::optional<double> number_of(const Variant& value) {
    if (value.is_number()) {
        return value.get_number();
    }
    if (value.is_string()) {
        char* end = nullptr;
        // The whole text has to be one finite number. "12.5" gives 12.5; "12 bar" stops at the
        // blank, so *end is not the terminator and there is no result; "inf" is parsed but refused
        // by isfinite.
        const double parsed = std::strtod(value.get_string().c_str(), &end);
        if (end != value.get_string().c_str() && *end == '\0' && std::isfinite(parsed)) {
            return parsed;
        }
    }
    return std::nullopt;
}

// The MQTT payload bytes of a message the connector delivered as a DSA value.
std::string payload_bytes(const Variant& value) {
    if (!value.is_string()) {
        return {};
    }
    // Encoded binary, as a protobuf command may arrive, is turned back into its raw bytes; plain
    // text such as a STATE message passes through unchanged.
    if (tervik::pellum_sdk::is_dsa_binary(value.get_string())) {
        const auto bytes = tervik::pellum_sdk::decode_dsa_binary(value.get_string());
        return std::string(bytes.begin(), bytes.end());
    }
    return value.get_string();
}

// One running edge node.
class Runtime : public std::enable_shared_from_this<Runtime> {
  public:
    // Only builds the members. weak_from_this() yields nothing until a shared_ptr owns the object,
    // so everything that registers a callback waits for start(). The callbacks hold weak pointers,
    // which lets the Runtime die when the registry and the running calls let go of it.
    Runtime(IMQTTLink* link_, NodePath node_, Options options_,
            const std::shared_ptr<MQTTConnector>& connector_, std::uint64_t bd_seq,
            const std::string& store_file)
        : link(link_), node(std::move(node_)), options(std::move(options_)),
          connector_path(node.get_parent_path()), connector(connector_), edge(options.edge, bd_seq),
          store(store_file, ForwardQueueLimits{options.store_limit, 64ull * 1024 * 1024},
                "Sparkplug edge node " + node.to_string()) {
        // Without an event loop both timers stay null: after_change() then flushes on the caller's
        // thread and schedule_status() does nothing.
        if (event_loop != nullptr) {
            timer = std::make_unique<boost::asio::steady_timer>(*event_loop);
            status_timer = std::make_unique<boost::asio::steady_timer>(*event_loop);
        }
    }

    // Called once, after the Runtime is owned by a shared_ptr and after a previous Runtime of this
    // connector was stopped. Throws when the connector is gone. The order is Will, status
    // listener, root list, command subscriptions, and a reconnect last, so that the new connection
    // finds all of them in place.
    void start() {
        auto c = connector.lock();
        if (!c) {
            throw std::logic_error("connector removed");
        }
        bool renew = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set before any reconnect because MQTT carries the Will in the CONNECT packet. The
            // payload comes from the model and so holds the bdSeq that the next births have to
            // match.
            c->will_set(edge.topic("NDEATH"), edge.death_payload(), 1, false);
            previous_listener = c->get_status_listener();
            std::weak_ptr<Runtime> weak = weak_from_this();
            // The connector has one listener slot, so the earlier listener is kept and called
            // first. It is captured by value and goes on being called even if this Runtime has
            // already been destroyed.
            c->set_status_listener([weak, previous = previous_listener](
                                       MQTTConnector::Status status, const std::string& message) {
                if (previous) {
                    previous(status, message);
                }
                if (auto self = weak.lock()) {
                    self->on_status(status);
                }
            });
            // The root has level 0. Its updates open the lists of the children, so this one call
            // starts the walk of the whole tree.
            open_list(options.root, 0);
            renew = c->is_connected();
        }
        auto listener = [weak = weak_from_this()](const std::string& topic, const Variant& value) {
            if (auto self = weak.lock()) {
                self->on_message(topic, payload_bytes(value));
            }
        };
        // Done after the mutex is released, since on_message() takes it. Each filter is noted only
        // after its subscribe succeeded, and stop() unsubscribes exactly the noted ones.
        for (const auto& filter : edge.command_filters()) {
            c->subscribe(filter, 1, listener);
            filters.push_back(filter);
        }
        if (!options.edge.primary_host.empty()) {
            c->subscribe(edge.state_topic(), 1, listener);
            filters.push_back(edge.state_topic());
        }
        if (renew) {
            // The Will goes with the CONNECT: a connection made before this edge node existed
            // is renewed, so that a lost connection publishes this NDEATH.
            LOG_LINE(4, general_error_code(),
                     "Sparkplug edge node " << node
                                            << ": reconnecting the connector so that its Will is "
                                               "the NDEATH");
            // The renewal also brings a fresh Connected status to on_status(), the one place that
            // calls edge.connected(); nothing here tells the model about a connection that is
            // already up.
            c->renew_connection();
        }
        schedule_status();
    }

    // Collects all that has to be undone under the mutex and undoes it after releasing it. With
    // discard_store the stored data messages are deleted too, as for a removed edge node; without
    // it they stay for a Runtime that takes over the same store.
    void stop(bool discard_store) {
        std::vector<std::uint64_t> handles;
        std::vector<SubscriptionIdentifier> subscribed;
        std::optional<::sparkplug::Publish> death;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // From here on callbacks that still arrive return early, so clearing the containers
            // below cannot be undone by a late list update or value.
            stopped = true;
            for (auto& [path, listed] : lists) {
                handles.push_back(listed.handle);
            }
            lists.clear();
            for (const auto& path : values) {
                subscribed.push_back(identifier(path));
            }
            values.clear();
            // The payload is taken while the mutex guards the model, and sent at the end. It is
            // needed because a broker publishes the Will only when a connection ends without a
            // DISCONNECT, and removing an edge node does not break the connection.
            if (edge.online()) {
                death = ::sparkplug::Publish{edge.topic("NDEATH"), edge.death_payload(), 0, false};
            }
            if (timer) {
                // Cancelled waits call their handlers with an error, and the handlers return on
                // it. Both timers exist or neither does, so one test is enough.
                timer->cancel();
                status_timer->cancel();
            }
        }
        for (const auto handle : handles) {
            link->requester().close_list(handle);
        }
        // The lists are closed before this test since they belong to the link's requester; the
        // rest needs the connector and is pointless once it is gone.
        auto c = connector.lock();
        if (!c) {
            return;
        }
        for (const auto& id : subscribed) {
            // Each removal has its own try block, so that one failure does not keep the remaining
            // subscriptions, the listener or the NDEATH from being handled.
            try {
                c->dsa_subscriptions().remove_subscription(id);
            } catch (const std::exception& e) {
                DEBUG_TRACE(1, TAG, "unsubscribe " << id.to_string() << ": " << e.what());
            }
        }
        // Puts back the listener found by start(), replacing whatever is set now. This is why an
        // old Runtime is stopped before its successor starts: the other way round, the successor's
        // listener would be thrown out here.
        c->set_status_listener(std::move(previous_listener));
        for (const auto& filter : filters) {
            try {
                c->unsubscribe(filter);
            } catch (const std::exception& e) {
                LOG_LINE(3, general_error_code(), "Sparkplug edge node: unsubscribe failed: " << e);
            }
        }
        if (death) {
            publish(*c, *death);
        }
        if (discard_store) {
            store.discard();
        }
    }

  private:
    // One open list request. `children` holds the names accepted as nodes, so that a later reset
    // can tell which of them vanished; `definition` gathers the unit and range attributes until
    // the node is defined as a metric.
    struct Listed {
        std::uint64_t handle = 0;
        int level = 0;
        std::set<std::string> children;
        std::string type; // "$type" of a value node
        ::sparkplug::MetricDefinition definition;
    };

    // The key of a value subscription. Adding and removing must build the same one, so both go
    // through this method; SUBSCRIBER_KEY sets it apart from other subscriptions to the same path
    // on this connector.
    SubscriptionIdentifier identifier(const NodePath& path) const {
        return SubscriptionIdentifier{connector_path.to_string(), DSASubscription{path, QoS::None},
                                      SUBSCRIBER_KEY};
    }

    // --- the tree (SDK executor) ---

    void open_list(const NodePath& path, int level) {
        // Caller holds `mutex`. The summary of a child can come again in later updates of its
        // parent, and this test keeps it from being listed twice.
        if (lists.count(path) != 0) {
            return;
        }
        std::weak_ptr<Runtime> weak = weak_from_this();
        Listed& listed = lists[path];
        listed.level = level;
        listed.handle = link->requester().list(path, [weak, path](const ListUpdate& update) {
            if (auto self = weak.lock()) {
                self->on_list(path, update);
            }
        });
    }

    // Depth 0 means no limit. The root is level 0, so with depth 1 its children pass (1 <= 1) and
    // their children (level 2) are neither defined nor listed.
    bool within_depth(int level) const { return options.depth == 0 || level <= options.depth; }

    void on_list(const NodePath& path, const ListUpdate& update) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // An update can still be under way when drop() or stop() has closed its list; without
            // an entry in `lists` it is ignored.
            auto it = lists.find(path);
            if (stopped || it == lists.end()) {
                return;
            }
            Listed& listed = it->second;
            // A reset carries the full new content, so children it does not name are gone; a gone
            // node loses all children. With children a, b, c and a reset naming a and d, b and c
            // are dropped here and d is added by the loop over the changes below.
            if (update.gone || update.reset) {
                std::set<std::string> kept;
                if (!update.gone) {
                    for (const auto& [name, summary] : update.changed) {
                        kept.insert(name);
                    }
                }
                // A copy, because the loop erases from listed.children while it walks the names.
                const std::set<std::string> before = listed.children;
                for (const auto& name : before) {
                    if (kept.count(name) == 0) {
                        // `listed` stays valid: drop() erases only entries at or below the child,
                        // and a std::map keeps references to its other elements. The same holds
                        // when open_list() inserts further down.
                        drop(path / name);
                        listed.children.erase(name);
                    }
                }
                if (update.reset || update.gone) {
                    listed.definition = {};
                }
            }
            // A removed name may be a child node or an attribute. Only names in `children` are
            // dropped; for "@unit", "@min" and "@max" the null pointer clears the stored value.
            for (const auto& name : update.removed) {
                if (listed.children.erase(name) != 0) {
                    drop(path / name);
                }
                attribute(listed, name, nullptr);
            }
            // A reset has cleared the attributes above, so the metric is defined again even if the
            // update brings no attribute at all.
            bool definition_changed = update.reset;
            for (const auto& [name, summary] : update.changed) {
                if (name.empty()) {
                    continue;
                }
                if (name[0] == '@') {
                    definition_changed |= attribute(listed, name, &summary);
                    continue;
                }
                if (name == "$type" && summary.is_string()) {
                    definition_changed |= listed.type != summary.get_string();
                    listed.type = summary.get_string();
                    continue;
                }
                // Leaves out other configs, entries without a summary map and actions, which carry
                // $invokable. What remains is a child node.
                if (name[0] == '$' || !summary.is_map() || summary.find("$invokable") != nullptr) {
                    continue;
                }
                if (!within_depth(listed.level + 1)) {
                    continue;
                }
                listed.children.insert(name);
                const NodePath child = path / name;
                const Variant* type = summary.find("$type");
                // Only for a child not yet subscribed: the summary has no unit or range here, and
                // defining a known metric from it would wipe what its own list has already
                // supplied.
                if (type != nullptr && type->is_string() && values.count(child) == 0) {
                    // Defined now from the summary; the node's own list adds its attributes.
                    define(child, type->get_string(), {});
                }
                // Done for folders and value nodes alike, as a value node may have children of its
                // own and its attributes come only through its own list.
                open_list(child, listed.level + 1);
            }
            // Runs after the loop, so a type and several attributes from one update lead to a
            // single define(). The root is never a metric, and a node without a value subscription
            // has nothing to redefine.
            if (definition_changed && path != options.root && values.count(path) != 0) {
                define(path, listed.type, listed.definition);
            }
        }
        after_change();
    }

    // A unit or range attribute of a value node; true when the definition changed.
    static bool attribute(Listed& listed, const std::string& name, const Variant* value) {
        auto& d = listed.definition;
        // Compares before and after, so an attribute sent again with the same value does not count
        // as a change and causes no new birth. A limit that is not a number is stored as no limit.
        const auto before = d;
        if (name == "@unit") {
            d.unit = value != nullptr && value->is_string() ? value->get_string() : std::string();
        } else if (name == "@min") {
            d.low = value != nullptr ? number_of(*value) : std::nullopt;
        } else if (name == "@max") {
            d.high = value != nullptr ? number_of(*value) : std::nullopt;
        }
        return before != d;
    }

    void define(const NodePath& path, const std::string& type,
                ::sparkplug::MetricDefinition definition) {
        // Caller holds `mutex`. Overwrites any datatype in the argument: the DSA type alone
        // decides it, while the definition brings unit and range.
        definition.datatype = ::sparkplug::datatype_of_dsa_type(type);
        const std::string metric = metric_path_of(options.root, path);
        if (metric.empty()) {
            return;
        }
        // Read before edge.define(), which makes the metric known. A metric known already has only
        // its definition updated; subscribing again is left out. A new one is subscribed and then
        // entered in `values`.
        const bool known = edge.has_metric(metric);
        edge.define(metric, definition);
        note_structure();
        if (known || values.count(path) != 0) {
            return;
        }
        auto c = connector.lock();
        if (!c) {
            return;
        }
        std::weak_ptr<Runtime> weak = weak_from_this();
        try {
            c->dsa_subscriptions().add_subscription(
                Subscription{identifier(path), nullptr,
                             [weak, metric](const Variant& value, Clock::time_point ts,
                                            const std::string& status) {
                                 if (auto self = weak.lock()) {
                                     self->on_value(metric, value, ts, status);
                                 }
                             }});
            values.insert(path);
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(),
                     "Sparkplug edge node " << node << ": subscribe " << path << " failed: " << e);
        }
    }

    // A node and everything below it are gone.
    void drop(const NodePath& path) {
        // Caller holds `mutex`. Compares with a '/' added to the path, so that dropping /plc/Motor
        // takes /plc/Motor/Speed with it but leaves /plc/Motor2 alone.
        const std::string text = path.to_string();
        const auto below = [&text](const NodePath& p) {
            const std::string t = p.to_string();
            return t == text || t.compare(0, text.size() + 1, text + "/") == 0;
        };
        for (auto it = lists.begin(); it != lists.end();) {
            if (below(it->first)) {
                link->requester().close_list(it->second.handle);
                it = lists.erase(it);
            } else {
                ++it;
            }
        }
        // The connector may be gone already. `values` is cleaned up all the same, so that a node
        // coming back under this path is subscribed anew.
        auto c = connector.lock();
        for (auto it = values.begin(); it != values.end();) {
            if (below(*it)) {
                if (c) {
                    try {
                        c->dsa_subscriptions().remove_subscription(identifier(*it));
                    } catch (const std::exception& e) {
                        DEBUG_TRACE(1, TAG, "unsubscribe " << *it << ": " << e.what());
                    }
                }
                it = values.erase(it);
            } else {
                ++it;
            }
        }
        edge.forget(metric_path_of(options.root, path));
        // A metric that vanished changes the birth certificate just as a new one does, so the
        // quiet time starts over.
        note_structure();
    }

    void note_structure() {
        const auto now = std::chrono::steady_clock::now();
        // Keeps the first change and the latest one apart: flush() counts BIRTH_QUIET from the
        // latest and BIRTH_LATEST from the first. The first is kept until a birth has gone out or
        // a message asks for a flush at once.
        if (!structure_since) {
            structure_since = now;
        }
        structure_last = now;
    }

    // --- values, messages and the connection ---

    void on_value(const std::string& metric, const Variant& value, Clock::time_point ts,
                  const std::string& status) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped) {
                return;
            }
            // A status other than "ok" is handed on as false, together with the value and its
            // timestamp.
            edge.update(metric, value, ts, status == "ok");
        }
        after_change();
    }

    void on_message(const std::string& topic, const std::string& payload) {
        ::sparkplug::EdgeOutput out;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped) {
                return;
            }
            // Remembered before the message is processed, so that only the change from offline to
            // online counts; a repeated online STATE does not start another wait.
            const bool was_online = edge.host_online();
            out = edge.on_message(topic, payload, Clock::now());
            if (edge.host_online() && !was_online) {
                note_structure(); // births once the primary host is online
            }
            if (edge.pending()) {
                // A rebirth asked for goes out at once.
                structure_since.reset();
            }
        }
        // Publishes and node writes happen after the mutex is released, as carry_out() may end in
        // update_status(), which locks it again. after_change() follows for whatever the message
        // left pending.
        carry_out(std::move(out));
        after_change();
    }

    void on_status(MQTTConnector::Status status) {
        if (status == MQTTConnector::Status::Connected) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopped) {
                    return;
                }
                edge.connected();
                note_structure();
            }
            // Called outside the block above because save_bd_seq() and after_change() lock the
            // mutex themselves and it is not recursive.
            save_bd_seq();
            after_change();
        } else if (status == MQTTConnector::Status::NotConnected) {
            std::lock_guard<std::mutex> lock(mutex);
            // A repeated NotConnected, for which disconnected() returns false, leaves the Will as
            // it is. Otherwise the model has moved on and death_payload() below already belongs to
            // the next connection.
            if (stopped || !edge.disconnected()) {
                return;
            }
            // The next connection's Will: the NDEATH of the next bdSeq. This listener runs
            // before the reconnect is made (the network loop waits a second first).
            if (auto c = connector.lock()) {
                try {
                    c->will_set(edge.topic("NDEATH"), edge.death_payload(), 1, false);
                } catch (const std::exception& e) {
                    LOG_LINE(2, general_error_code(),
                             "Sparkplug edge node " << node << ": Will not set: " << e);
                }
            }
        }
    }

    void save_bd_seq() {
        std::uint64_t bd_seq = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Copied under the mutex; the node update goes out without it. The saved number lets a
            // restarted link begin above the last one used, see node_creation_callback(). A failed
            // save is logged and not repeated.
            bd_seq = edge.bd_seq();
        }
        NodeUpdater updater(node);
        updater.config("bd_seq", Variant(static_cast<long long>(bd_seq)));
        link->responder().update_node(std::move(updater), [n = node](const std::error_code& e) {
            if (e) {
                LOG_LINE(3, e, "Sparkplug edge node " << n << ": bdSeq not saved");
            }
        });
    }

    // Something changed: flush at the end of this turn (or at the next publish period, or when
    // the tree has been quiet long enough for a birth).
    void after_change() {
        // Caller must not hold `mutex`: it is taken here or in flush(). Without a loop each change
        // is flushed right away on the calling thread.
        if (event_loop == nullptr) {
            flush();
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // flush_posted also covers an armed timer, so a burst of changes leads to one flush that
        // carries all of them.
        if (stopped || flush_posted || !edge.pending()) {
            return;
        }
        const auto period = options.edge.publish_period;
        // The period slows down data messages only. With a period of 500 ms the first change arms
        // the timer for 500 ms later and the changes until then ride along; when births are due
        // the flush is posted instead and applies its own wait.
        if (period.count() > 0 && !edge.births_due()) {
            arm(std::chrono::steady_clock::now() + period);
            return;
        }
        flush_posted = true;
        boost::asio::post(*event_loop, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->flush();
            }
        });
    }

    // Caller holds `mutex`.
    void arm(std::chrono::steady_clock::time_point at) {
        // Keeps the earlier of two times: a wait set for 250 ms is not pushed back by a request
        // for 450 ms, since the flush it runs looks at the state again and arms anew if needed.
        if (timer_armed && timer_at <= at) {
            return;
        }
        timer_armed = true;
        timer_at = at;
        // Tells after_change() that a flush is already on its way; flush() clears it.
        flush_posted = true;
        // Changing the expiry cancels a wait still pending. Its handler gets an error and returns
        // without touching timer_armed, which by then belongs to the new wait.
        timer->expires_at(at);
        timer->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            if (auto self = weak.lock()) {
                {
                    std::lock_guard<std::mutex> lock(self->mutex);
                    // Cleared before flush(), which may call arm() again; with the flag still set
                    // and timer_at in the past, arm() would return and no timer would run.
                    self->timer_armed = false;
                }
                self->flush();
            }
        });
    }

    void flush() {
        ::sparkplug::EdgeOutput out;
        std::size_t taken = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Cleared under the same lock that reads the model, so a change arriving after this
            // block posts a flush of its own.
            flush_posted = false;
            if (stopped) {
                return;
            }
            if (edge.births_due() && structure_since && event_loop != nullptr) {
                // Example with changes at 0, 200, 400, 600 and 800 ms: the flush at 0 arms 250,
                // and the later ones arm 450, 650 and 850 as the latest change moves. At 850 the
                // choice is between 800 + 250 = 1050 and 0 + 900 = 900, so the births go out at
                // 900 although the tree is still changing. A single change is born after 250 ms.
                const auto now = std::chrono::steady_clock::now();
                const auto at =
                    std::min(*structure_last + BIRTH_QUIET, *structure_since + BIRTH_LATEST);
                if (now < at) {
                    arm(at);
                    return;
                }
            }
            std::vector<::sparkplug::StoredBatch> history;
            if (edge.births_due() && !store.empty()) {
                // A snapshot, not a removal: the entries stay in the store until the model reports
                // that it took them. The topic field of an entry holds the device of the batch, as
                // pushed below, and not an MQTT topic.
                for (auto& entry : store.snapshot()) {
                    history.push_back(
                        ::sparkplug::StoredBatch{std::move(entry.topic), std::move(entry.payload)});
                }
            }
            bool history_taken = false;
            // Read before edge.flush(), which may carry out the births and so change the answer.
            const bool births = edge.births_due();
            out = edge.flush(Clock::now(), history, &history_taken);
            // The time marks are cleared only when the births really happened. If the edge node is
            // not online afterwards, for example while the primary host is offline, they are kept.
            if (births && edge.online()) {
                structure_since.reset();
                structure_last.reset();
            }
            if (history_taken) {
                // The mutex has been held since the snapshot and pushes happen only below, so the
                // first history.size() entries are the ones just taken. Popping before the push
                // matters: a full store drops its oldest entries, and the count would no longer
                // fit.
                taken = history.size();
                for (std::size_t i = 0; i < taken; ++i) {
                    store.pop_front();
                }
            }
            // Batches the model could not send now. They are stored under the mutex to keep their
            // order, and carry_out() does not look at them.
            for (auto& batch : out.stored) {
                store.push(
                    QueuedPublish{std::move(batch.device), std::move(batch.payload), 1, false});
            }
            out.stored.clear();
        }
        carry_out(std::move(out));
    }

    // Does not throw: a failed publish is logged, at a limited rate, and neither repeated nor put
    // into the store. The callers can therefore go on with the next message.
    void publish(MQTTConnector& c, const ::sparkplug::Publish& p) {
        try {
            c.publish_payload(p.topic, p.payload, p.qos, p.retain);
        } catch (const std::exception& e) {
            std::size_t suppressed = 0;
            if (publish_log.allow(suppressed)) {
                LOG_LINE(3, general_error_code(),
                         "Sparkplug edge node " << node << ": publish to " << Variant(p.topic)
                                                << " failed: " << e << " (" << suppressed
                                                << " more not logged)");
            }
        }
    }

    // Caller must not hold `mutex`. Publishes go out in the order the model gave them, which
    // Sparkplug needs: the NBIRTH comes before the DBIRTHs and the sequence numbers have to rise
    // without gaps. If the connector is gone they are lost, while the writes are still made.
    void carry_out(::sparkplug::EdgeOutput&& out) {
        if (!out.publishes.empty()) {
            if (auto c = connector.lock()) {
                for (const auto& p : out.publishes) {
                    publish(*c, p);
                }
            }
        }
        for (auto& write : out.writes) {
            set_node(write);
        }
        for (const auto& line : out.log) {
            std::size_t suppressed = 0;
            if (command_log.allow(suppressed)) {
                LOG_LINE(3, general_error_code(), "Sparkplug edge node " << node << ": " << line);
            }
        }
        // Shows the new state right after a birth instead of at the next status period.
        if (out.born) {
            update_status();
        }
    }

    void set_node(const ::sparkplug::EdgeWrite& write) {
        // Turns a metric path back into a node path, the reverse of metric_path_of(). For
        // "Motor/Speed" the first round cuts "Motor" and sets start to 6; the second finds no
        // further '/', takes "Speed" and leaves the loop.
        NodePath path = options.root;
        std::size_t start = 0;
        while (start <= write.path.size()) {
            const auto end = write.path.find('/', start);
            const std::string segment = write.path.substr(
                start, end == std::string::npos ? std::string::npos : end - start);
            path = path / tervik::pellum_sdk::string_escape(segment);
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        // The result is only logged; the sender of the command learns of a write through the value
        // the node reports afterwards.
        link->requester().set(path, write.value, [n = node, path](const std::error_code& error) {
            if (error) {
                LOG_LINE(3, error,
                         "Sparkplug edge node " << n << ": write to " << path << " refused");
            }
        });
    }

    // --- status nodes ---

    void schedule_status() {
        if (!status_timer) {
            return;
        }
        status_timer->expires_after(STATUS_PERIOD);
        status_timer->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            // Each run arms the next, so the chain ends when the Runtime is gone or stop() cancels
            // the wait.
            if (auto self = weak.lock()) {
                self->update_status();
                self->schedule_status();
            }
        });
    }

    void update_status() {
        // Filled under the mutex, sent after it. Each name must be one of the child nodes that
        // node_creation_callback() makes.
        std::vector<std::pair<const char*, Variant>> changed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped) {
                return;
            }
            const auto& counters = edge.counters();
            // The first case that fits wins. An edge node that is connected while its primary host
            // is offline shows the wait for the host; "connecting" is left for a connection that
            // is up with the births still to come.
            const char* status = edge.online()           ? "online"
                                 : !edge.connection_up() ? "offline"
                                 : !edge.host_online()   ? "waiting for primary host"
                                                         : "connecting";
            const std::pair<const char*, Variant> now[] = {
                {"status", Variant(status)},
                {"bd_seq", Variant(static_cast<unsigned long long>(edge.bd_seq()))},
                {"births", Variant(static_cast<unsigned long long>(counters.births))},
                {"messages", Variant(static_cast<unsigned long long>(counters.messages))},
                {"commands", Variant(static_cast<unsigned long long>(counters.commands))},
                {"commands_ignored",
                 Variant(static_cast<unsigned long long>(counters.commands_ignored))},
                {"metrics", Variant(static_cast<unsigned long long>(edge.metric_count()))},
                {"store_depth", Variant(static_cast<unsigned long long>(store.size()))},
                {"store_dropped", Variant(static_cast<unsigned long long>(
                                      store.dropped() + counters.historical_dropped))},
            };
            for (const auto& [name, value] : now) {
                // Compared with the value last shown, so an idle edge node sends no updates
                // although this runs every STATUS_PERIOD.
                auto& last = shown[name];
                if (last != value) {
                    last = value;
                    changed.emplace_back(name, value);
                }
            }
        }
        for (auto& [name, value] : changed) {
            link->responder().set_value(node / name, std::move(value),
                                        [](const std::error_code&) {});
        }
    }

  public:
    // The order of these members matters, as C++ initializes in order of declaration:
    // connector_path is computed from node, and edge and store further down read options, not the
    // constructor argument that was moved from.
    IMQTTLink* const link;
    const NodePath node;
    const Options options;
    const NodePath connector_path;
    // Weak, so that the edge node does not keep a removed connector alive. Each use locks it and
    // copes with null.
    const std::weak_ptr<MQTTConnector> connector;

  private:
    // Lock order: `mutex` first; under it only calls that queue work (requester lists, the
    // subscription manager, the connector's Will). Publishes and node writes go after it.
    std::mutex mutex;
    bool stopped = false;
    ::sparkplug::EdgeNode edge;
    ForwardQueue store;
    std::map<NodePath, Listed> lists;
    std::set<NodePath> values; // subscribed value nodes
    // First and latest change of the tree not yet covered by a birth; see note_structure() and
    // flush().
    std::optional<std::chrono::steady_clock::time_point> structure_since;
    std::optional<std::chrono::steady_clock::time_point> structure_last;
    bool flush_posted = false;
    // True while a wait on `timer` is pending; timer_at is its time and means nothing otherwise.
    bool timer_armed = false;
    std::chrono::steady_clock::time_point timer_at{};
    std::unique_ptr<boost::asio::steady_timer> timer;
    std::unique_ptr<boost::asio::steady_timer> status_timer;
    // The value last sent to each status node, by node name.
    std::map<std::string, Variant> shown;
    std::vector<std::string> filters; // set in start(), read in stop() (both on the executor)
    MQTTConnector::StatusListener previous_listener;
    RateLimitedLog publish_log{10, std::chrono::seconds(10)};
    RateLimitedLog command_log{10, std::chrono::seconds(10)};
};

// The running edge nodes. The key is the connector path, so a connector has at most one. Runtimes
// are taken out under the mutex and stopped after it, because stop() calls into the link and the
// connector.
struct Registry {
    std::mutex mutex; // leaf: guards edges; nothing is called while it is held
    std::map<std::string, std::shared_ptr<Runtime>> edges; // by connector path
};

Registry& registry() {
    static Registry* instance = new Registry; // outlives late network callbacks at exit
    return *instance;
}

// Reads the action's parameters, which read_document_entry() also produces. Throws
// std::invalid_argument naming the parameter at the first bad value.
Options options_of_params(const Variant& params) {
    Options o;
    // Null stands for "not given": text() and number() turn it into their fallback and check any
    // other type themselves.
    const auto value = [&](const char* name) {
        return get_param(params, name, VariantType::Null, get_param_null_supplier());
    };
    const auto text = [&](const char* name, const char* fallback) {
        const Variant v = value(name);
        if (v.is_null()) {
            return std::string(fallback);
        }
        if (!v.is_string()) {
            throw std::invalid_argument(std::string(name) + " must be text");
        }
        return v.get_string();
    };
    const auto number = [&](const char* name, double fallback, double low, double high) {
        const Variant v = value(name);
        if (v.is_null()) {
            return fallback;
        }
        // The range test is written as a negation so that NaN, for which every comparison is
        // false, is refused too. 2.5 passes the range but fails trunc; 3.0 is accepted as a whole
        // number.
        if (!v.is_number() || !(v.get_number() >= low && v.get_number() <= high) ||
            std::trunc(v.get_number()) != v.get_number()) {
            throw std::invalid_argument(std::string(name) + " must be a whole number from " +
                                        std::to_string(static_cast<long long>(low)) + " to " +
                                        std::to_string(static_cast<long long>(high)));
        }
        return v.get_number();
    };
    o.edge.group = text("Group ID", "");
    o.edge.edge_node = text("Edge Node ID", "");
    o.root = parse_dsa_path(text("DSA Path", ""), "DSA Path");
    o.depth = static_cast<int>(number("Depth", 0, 0, 1000));
    o.edge.devices = parse_devices(text("Devices", "none"));
    const Variant writes = value("Allow Writes");
    if (!writes.is_null() && !writes.is_bool()) {
        throw std::invalid_argument("Allow Writes must be true or false");
    }
    o.edge.writes = writes.is_bool() && writes.get_bool();
    o.edge.primary_host = text("Primary Host ID", "");
    o.edge.publish_period =
        std::chrono::milliseconds(static_cast<long long>(number("Publish Period", 0, 0, 3600000)));
    o.store_limit = static_cast<std::uint64_t>(
        number("Store Limit", 10000, 1, static_cast<double>(ForwardQueueLimits::MESSAGES_CEILING)));
    ::sparkplug::check_edge_settings(o.edge);
    return o;
}

// Reads back what add_edge_node() stored: a config set as "dsa_path" is read as "$dsa_path". A
// renamed or added setting has to change in both, and nodes restored after a restart still carry
// the configs written earlier.
Options options_of_node(const NodeInfo& info) {
    Options o;
    o.edge.group = get_config_string(info, "$group");
    o.edge.edge_node = get_config_string(info, "$edge_node");
    o.root = NodePath(get_config_string(info, "$dsa_path"));
    o.depth = get_config_int(info, "$depth");
    o.edge.devices = parse_devices(get_config_string(info, "$devices"));
    o.edge.writes = get_config_bool(info, "$writes");
    o.edge.primary_host = get_config_string(info, "$primary_host");
    o.edge.publish_period = std::chrono::milliseconds(get_config_int(info, "$publish_period_ms"));
    o.store_limit = get_config_uint(info, "$store_limit", 10000);
    ::sparkplug::check_edge_settings(o.edge);
    return o;
}

// The file of the edge node's store, in the connector's folder of the client-side store.
std::string store_file(IMQTTLink* link, const NodePath& connector_path) {
    // The store lies beside the connector's certificate: a/b/cert.pem leads to
    // a/b/sparkplug-edge-store. The name depends on the connector alone, so a new Runtime of the
    // same connector finds the old entries.
    const std::filesystem::path cert(
        link->get_client_storage_manager().get_cert_path(connector_path));
    if (!cert.has_parent_path()) {
        return {};
    }
    return (cert.parent_path() / "sparkplug-edge-store").string();
}

void add_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                         const NodePath& connector_path, const Variant& params) {
    add_edge_node(link, callback, connector_path, params);
}

void remove_action(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                   const NodePath& edge_path) {
    // The handler receives the edge node's path, while the registry and remove_edge_node() work
    // with the connector's, its parent.
    remove_edge_node(link, callback, edge_path.get_parent_path());
}

} // namespace

void set_event_loop(boost::asio::io_context* loop) { event_loop = loop; }

void add_action_make_node(IMQTTLink* link, NodeBuilder& builder) {
    Action action(PermissionLevel::Config,
                  to_action_callback(link, "add_sparkplug_edge_node",
                                     ActionHandlerWithParams(add_action_callback),
                                     all_params_logging_filter()));
    add_params(action,
               {
                   ActionParameter("Name", ValueType::String)
                       .description("Shown name of the edge node's node"),
                   ActionParameter("Group ID", ValueType::String).placeholder("Plant1"),
                   ActionParameter("Edge Node ID", ValueType::String).placeholder("Line1"),
                   ActionParameter("DSA Path", ValueType::String).placeholder("/downstream/plc"),
                   ActionParameter("Depth", ValueType::UInt, Variant(0u))
                       .description("Levels below the path to publish; 0: all"),
                   ActionParameter("Devices", ValueType::Enum, Variant("none"))
                       .enum_values("none,children")
                       .description("children: each child folder of the path is a device"),
                   ActionParameter("Allow Writes", ValueType::Bool, Variant(false))
                       .description("NCMD/DCMD metrics become DSA sets"),
                   ActionParameter("Primary Host ID", ValueType::String)
                       .description("Optional: birth only while this host's STATE is online"),
                   ActionParameter("Publish Period", ValueType::Number, Variant(0))
                       .description("Milliseconds between data messages; 0: every change"),
                   ActionParameter("Store Limit", ValueType::Number, Variant(10000))
                       .description("Data messages kept while offline; the oldest are dropped"),
               });
    builder.make_node("add_sparkplug_edge_node", "node")
        .display_name("Add Sparkplug Edge Node")
        .action(action);
}

// Only creates the node with its settings. The Runtime is started by node_creation_callback(), the
// same way for a new node and a restored one.
void add_edge_node(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                   const NodePath& connector_path, const Variant& params) {
    try {
        const Options o = options_of_params(params);
        const Variant name =
            get_param(params, "Name", VariantType::Null, get_param_null_supplier());
        // Without a name the node is shown as group and edge node, for example Plant1/Line1.
        const std::string shown = name.is_string() && !name.get_string().empty()
                                      ? name.get_string()
                                      : o.edge.group + "/" + o.edge.edge_node;
        link->get_connector_by_path(connector_path); // throws for a path without connector
        NodeBuilder builder(connector_path);
        // The node name is fixed, so a second edge node on the connector meets the existing one.
        builder.make_node(NODE_NAME, PROFILE_NAME)
            .display_name(shown)
            .config("group", Variant(o.edge.group))
            .config("edge_node", Variant(o.edge.edge_node))
            .config("dsa_path", Variant(o.root.to_string()))
            .config("depth", Variant(o.depth))
            .config("devices", Variant(devices_name(o.edge.devices)))
            .config("writes", Variant(o.edge.writes))
            .config("primary_host", Variant(o.edge.primary_host))
            .config("publish_period_ms",
                    Variant(static_cast<long long>(o.edge.publish_period.count())))
            .config("store_limit", Variant(static_cast<unsigned long long>(o.store_limit)))
            .serializable(2);
        link->responder().add_node(
            std::move(builder), AddNodeInfosCallback([callback](const std::vector<NodeInfo>& infos,
                                                                const std::error_code& error) {
                if (error) {
                    callback->return_failure(infos, error, "create Sparkplug edge node");
                } else if (infos.empty()) {
                    // No error but no created node either: the name was taken, which is reported
                    // as a failure so that the caller does not take the old node's settings for
                    // the new ones.
                    callback->return_failure({},
                                             make_error_code(tervik::pellum_sdk::errc::name_exists),
                                             "the connector has a Sparkplug edge node already");
                } else {
                    callback->return_success(infos);
                }
            }));
    } catch (const std::exception& e) {
        return_failure(callback, e);
    }
}

Variant read_document_entry(const Variant& entry) {
    // Document key to action parameter. A new action parameter needs a line here to be usable from
    // a document, as keys not found in this table are refused.
    static const std::pair<const char*, const char*> keys[] = {
        {"name", "Name"},
        {"groupId", "Group ID"},
        {"edgeNodeId", "Edge Node ID"},
        {"dsaPath", "DSA Path"},
        {"depth", "Depth"},
        {"devices", "Devices"},
        {"allowWrites", "Allow Writes"},
        {"primaryHostId", "Primary Host ID"},
        {"publishPeriod", "Publish Period"},
        {"storeLimit", "Store Limit"},
    };
    if (!entry.is_map()) {
        throw std::invalid_argument("a sparkplugEdgeNodes entry must be an object");
    }
    Variant params = Variant::new_map();
    for (const auto& [key, value] : entry.get_map()) {
        if (key == "connector") {
            // Accepted but not passed on: it is not a setting of the edge node.
            continue;
        }
        const auto* found = std::find_if(std::begin(keys), std::end(keys),
                                         [&key = key](const auto& k) { return key == k.first; });
        if (found == std::end(keys)) {
            throw std::invalid_argument("unknown key in sparkplugEdgeNodes: '" + key + "'");
        }
        params.get_map()[found->second] = value;
    }
    // Checked on the entry itself, so that the message names the document's key and not the action
    // parameter.
    for (const char* required : {"groupId", "edgeNodeId", "dsaPath"}) {
        if (entry.find(required) == nullptr) {
            throw std::invalid_argument(std::string("sparkplugEdgeNodes entry without '") +
                                        required + "'");
        }
    }
    // Called only for its checks; the result is dropped. A bad document thus fails here, before
    // any node is made.
    options_of_params(params); // throws for a bad value
    return params;
}

void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const NodeInfo& info, NodeCreationContext) {
    const NodePath connector_path = info.path.get_parent_path();
    NodeBuilder builder(info.path);
    make_action_node(link, builder, "remove", "Remove", remove_action);
    const std::pair<const char*, const char*> status_nodes[] = {
        {"status", "Status"},
        {"bd_seq", "bdSeq"},
        {"births", "Births"},
        {"messages", "Messages"},
        {"commands", "Commands"},
        {"commands_ignored", "Commands Ignored"},
        {"metrics", "Metrics"},
        {"store_depth", "Store Depth"},
        {"store_dropped", "Store Dropped"},
    };
    for (const auto& [name, shown] : status_nodes) {
        // Only "status" begins with "sta" and gets a text type; "store_depth" and "store_dropped"
        // begin with "sto" and are numbers like the rest.
        builder.make_node(name, "node")
            .display_name(shown)
            .type(name[0] == 's' && name[1] == 't' && name[2] == 'a' ? ValueType::String
                                                                     : ValueType::Number);
    }
    // Reports only a failure, as the success of the whole creation is reported at the end, after
    // start().
    simple_add_node(link->responder(), callback, std::move(builder), "Sparkplug edge node",
                    EnumResultCallbackHandling::ReportFailureOnly);
    try {
        const Options o = options_of_node(info);
        auto connector = link->get_connector_by_path(connector_path);
        // Zero for a new node. With a saved 7 the Runtime begins with 8, so a late NDEATH carrying
        // 7 cannot be matched to the new births.
        std::uint64_t bd_seq = 0;
        if (const Variant* saved = info.configs.find("$bd_seq");
            saved != nullptr && saved->is_number()) {
            // The last connection used this one; its Will may still come.
            bd_seq = static_cast<std::uint64_t>(saved->get_number()) + 1;
        }
        auto runtime = std::make_shared<Runtime>(link, info.path, o, connector, bd_seq,
                                                 store_file(link, connector_path));
        std::shared_ptr<Runtime> previous;
        {
            auto& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            // Creates an empty slot when the connector has no entry yet; `previous` is then null
            // and nothing has to be stopped.
            auto& slot = r.edges[connector_path.to_string()];
            previous = std::move(slot);
            slot = runtime;
        }
        // Before start(), outside the registry's mutex. The old Runtime gives back the status
        // listener and its subscriptions; done later, it would take away those of the new one. The
        // store is kept, as both use the same file.
        if (previous) {
            previous->stop(false);
        }
        runtime->start();
        callback->return_success({});
    } catch (const std::exception& e) {
        return_failure(callback, e);
    }
}

// Does nothing when the connector has no running edge node, so it may be called twice. The entry
// leaves the registry first, which means that of two concurrent calls only one gets the Runtime to
// stop.
void stop_edge_node(IMQTTLink*, const NodePath& connector_path, bool discard_store) {
    std::shared_ptr<Runtime> runtime;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto found = r.edges.find(connector_path.to_string());
        if (found == r.edges.end()) {
            return;
        }
        runtime = std::move(found->second);
        r.edges.erase(found);
    }
    runtime->stop(discard_store);
}

void remove_edge_node(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                      const NodePath& connector_path) {
    // Stopped before its nodes are removed, so that no status update goes to a node already gone.
    // The store is discarded since the edge node is not coming back. The node is removed even if
    // no Runtime was found.
    stop_edge_node(link, connector_path, true);
    link->responder().remove_node(
        connector_path / NODE_NAME,
        [callback](const std::error_code& error) { return_error_code(callback, error); });
}

} // namespace nodes::sparkplug_edge
