/*
 * Turns Sparkplug B messages into a list of changes for a DSA tree, and DSA writes and rebirth
 * requests into NCMD/DCMD messages. It does no I/O: public calls take the mutex, work on the edge
 * nodes, their devices and the map of nodes made so far, and return an Effects value that the
 * caller carries out. An incoming message is checked and parsed before any state changes; then a
 * birth defines metrics, data is matched against that birth, and a death or a lost connection
 * marks the values stale. Whatever cannot be matched, such as data before a birth, an unknown
 * alias or a sequence gap, leads to a rebirth request instead of a guess. The order inside Effects
 * matters, because nodes are made before their values are set.
 */
#include "sparkplug_host.h"

#include <algorithm>
#include <pellum_sdk/json.h>
#include <pellum_sdk/node_path.h>
#include <sstream>
#include <stdexcept>
#include <unordered_set>
#include <utility>

using tervik::pellum_sdk::string_escape;
using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;
using Metric = spb::Payload::Metric;

namespace sparkplug {
namespace {

constexpr const char* NAMESPACE = "spBv1.0";
// Upper bounds for what the settings may ask for; the limits in force are the configured
// max_edge_nodes and max_metrics, which check_settings holds between 1 and these.
constexpr std::size_t MAX_EDGE_NODES_CEILING = 1000000;
constexpr std::size_t MAX_METRICS_CEILING = 10000000;
// Template nesting deeper than this is refused (a payload could nest without end).
constexpr int MAX_TEMPLATE_DEPTH = 16;

// Milliseconds since the clock's epoch. The result is unsigned, so the time must not lie before
// the epoch.
std::uint64_t ms_of(Clock::time_point time) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

Clock::time_point time_of(std::uint64_t ms) {
    // Far-off times (past the year 2262) would overflow the clock's representation.
    const auto last = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count());
    // The minimum is taken while the number is still unsigned, so a value above the signed range
    // is cut to `last` first and the cast to int64 cannot turn it negative.
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, last)))));
}

// '/' separates MQTT topic levels, and '+' and '#' are wildcards; text with one of them would
// change which topics a filter or a publish addresses.
bool is_topic_level(const std::string& text) {
    return !text.empty() && text.find_first_of("/+#") == std::string::npos;
}

// Keeps empty parts: "a//b" gives "a", "", "b", and empty text gives one empty part. on_message
// and metric_path rely on this to notice empty levels.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// An empty parent adds no slash, so paths built up from "" do not start with '/'.
std::string join(const std::string& parent, const std::string& child) {
    return parent.empty() ? child : parent + "/" + child;
}

// The bdSeq metric of a birth or death, if any.
std::optional<std::uint64_t> bd_seq_of(const spb::Payload& payload) {
    for (const auto& metric : payload.metrics()) {
        if (metric.name() == "bdSeq") {
            // The number is accepted from the long or the int field. A bdSeq metric with neither
            // is passed over, and the search goes on.
            if (metric.has_long_value()) {
                return metric.long_value();
            }
            if (metric.has_int_value()) {
                return metric.int_value();
            }
        }
    }
    return std::nullopt;
}

// A metric of a birth or data message, with a Template's members flattened into "T/member".
struct Flat {
    std::string name;
    // Points into the parsed payload, which must outlive the list.
    const Metric* metric;
    std::uint32_t datatype;
};

// Walks depth first, so members come out in message order: a template "Motor" with a member
// "Speed" becomes the one entry "Motor/Speed". A template that carries no value adds no entry.
// `depth` counts the templates around this metric, starting at 0; sixteen nested templates pass
// and the seventeenth throws.
void flatten(const Metric& metric, const std::string& name, std::vector<Flat>& out, int depth) {
    if (metric.datatype() == Template || metric.has_template_value()) {
        if (depth >= MAX_TEMPLATE_DEPTH) {
            throw PayloadError("templates nested deeper than " + std::to_string(MAX_TEMPLATE_DEPTH));
        }
        if (metric.has_template_value()) {
            if (metric.template_value().is_definition()) {
                return; // a definition (below "_types_"), no instance
            }
            for (const auto& member : metric.template_value().metrics()) {
                flatten(member, join(name, member.name()), out, depth + 1);
            }
        }
        return;
    }
    out.push_back(Flat{name, &metric, metric.datatype()});
}

// Refuses templates nested deeper than MAX_TEMPLATE_DEPTH before a message changes anything:
// refused halfway through a birth, it would leave the folder made for a new edge node or
// device behind, empty.
// The same walk as flatten, without the names.
void check_template_depth(const Metric& metric, int depth) {
    if (metric.datatype() != Template && !metric.has_template_value()) {
        return;
    }
    if (depth >= MAX_TEMPLATE_DEPTH) {
        throw PayloadError("templates nested deeper than " + std::to_string(MAX_TEMPLATE_DEPTH));
    }
    if (metric.has_template_value() && !metric.template_value().is_definition()) {
        for (const auto& member : metric.template_value().metrics()) {
            check_template_depth(member, depth + 1);
        }
    }
}

// Makes a metric name fit for a log line: JSON quoting escapes quotes and control characters, and
// a name that is not valid text is replaced by a fixed phrase instead of being copied into the
// log.
std::string quoted(const std::string& text) {
    return is_text(text) ? tervik::pellum_sdk::json::to_json_string(Variant(text), false)
                         : std::string("(a name that is no UTF-8 text)");
}

} // namespace

// Without a group the filter covers the whole namespace, including the STATE topics and this
// host's own commands, which on_message drops. With the group "plant" it is "spBv1.0/plant/#".
std::string HostSettings::topic_filter() const {
    return group.empty() ? std::string(NAMESPACE) + "/#" : std::string(NAMESPACE) + "/" + group + "/#";
}

// Throws on the first setting out of range. An empty group (all groups) and an empty host id are
// accepted; zero is refused for both limits but allowed for the cooldown, where it means no
// waiting time between rebirth requests.
void check_settings(const HostSettings& settings) {
    if (!settings.group.empty() && (!is_topic_level(settings.group) || settings.group == "STATE")) {
        throw std::invalid_argument("Group must be one topic level other than STATE: '" +
                                    settings.group + "'");
    }
    // on_message refuses group ids that start with '_', so a host set to such a group would count
    // all of its traffic as malformed.
    if (!settings.group.empty() && settings.group[0] == '_') {
        throw std::invalid_argument("Group must not start with '_': '" + settings.group + "'");
    }
    if (!settings.host_id.empty() && !is_topic_level(settings.host_id)) {
        throw std::invalid_argument("Host ID must be one topic level: '" + settings.host_id + "'");
    }
    if (settings.rebirth_cooldown.count() < 0 ||
        settings.rebirth_cooldown > std::chrono::hours(24)) {
        throw std::invalid_argument("Rebirth Cooldown must be between 0 s and one day");
    }
    if (settings.max_edge_nodes == 0 || settings.max_edge_nodes > MAX_EDGE_NODES_CEILING) {
        throw std::invalid_argument("Max Edge Nodes must be between 1 and " +
                                    std::to_string(MAX_EDGE_NODES_CEILING));
    }
    if (settings.max_metrics == 0 || settings.max_metrics > MAX_METRICS_CEILING) {
        throw std::invalid_argument("Max Metrics Per Edge Node must be between 1 and " +
                                    std::to_string(MAX_METRICS_CEILING));
    }
}

// Counts the edge node's own metrics plus those of its devices, since Max Metrics Per Edge Node
// applies to the sum.
std::size_t Host::EdgeNode::metric_count() const {
    std::size_t count = metrics.size();
    for (const auto& [name, device] : devices) {
        count += device.metrics.size();
    }
    return count;
}

// The check runs on the member because the parameter has been moved from by then. A bad setting
// therefore throws out of the constructor, and no Host exists.
Host::Host(HostSettings settings) : settings_(std::move(settings)) { check_settings(settings_); }

// Escapes level by level, so the '/' between levels still separates nodes while special characters
// inside a level do not. One empty level, as in "a//b" or "/a", makes the whole result empty,
// which birth takes as the sign to skip the metric.
std::string Host::metric_path(const std::string& name) {
    std::string path;
    for (const auto& level : split(name, '/')) {
        if (level.empty()) {
            return {};
        }
        path = join(path, string_escape(level));
    }
    return path;
}

// Returns a copy made under the lock, so both counts belong to the same moment.
Host::Counters Host::counters() const {
    std::lock_guard<std::mutex> lock(mutex);
    return counts;
}

std::string Host::state_topic() const {
    return std::string(NAMESPACE) + "/STATE/" + settings_.host_id;
}

std::string Host::state_payload(bool online, Clock::time_point now) {
    Variant::MapType state;
    state["online"] = Variant(online);
    state["timestamp"] = Variant(static_cast<unsigned long long>(ms_of(now)));
    return tervik::pellum_sdk::json::to_json_string(Variant(std::move(state)), false);
}

// Makes the two counter nodes and gives them their first values. Call it before messages are
// handled, since bump_counters sets these nodes without making them.
Effects Host::start() {
    Effects effects;
    std::lock_guard<std::mutex> lock(mutex);
    for (const char* name : {"_malformed", "_refused"}) {
        NodeChange make{NodeChange::Op::MakeValue, name};
        make.display_name = name[1] == 'm' ? "Malformed Messages" : "Refused Births";
        make.type = ValueType::Number;
        effects.nodes.push_back(std::move(make));
        // Entering the nodes in `made` keeps later code from creating something else at the same
        // path.
        made.emplace(name, Kind{ValueType::Number, false});
    }
    bump_counters(effects);
    return effects;
}

// Sends both counts even when one changed. It reads `counts`, so the caller must hold the mutex.
void Host::bump_counters(Effects& effects) {
    const auto now = Clock::now();
    NodeChange set{NodeChange::Op::SetValue, "_malformed"};
    set.value = Variant(static_cast<unsigned long long>(counts.malformed));
    set.timestamp = now;
    effects.nodes.push_back(set);
    set.path = "_refused";
    set.value = Variant(static_cast<unsigned long long>(counts.refused));
    effects.nodes.push_back(std::move(set));
}

void Host::malformed(const std::string& topic, const std::string& why, Effects& effects) {
    std::ostringstream what;
    what << "Sparkplug message on " << Variant(topic) << " ignored";
    skipped(what.str(), why, effects);
}

// Counts one problem and logs it if the rate limiter allows. It serves whole messages, refused
// births and single metrics alike, so a birth with three unusable metrics raises the malformed
// count by three. The count and its node are updated even when the log line is held back.
void Host::skipped(const std::string& what, const std::string& why, Effects& effects) {
    ++counts.malformed;
    bump_counters(effects);
    std::size_t suppressed = 0;
    // allow() reports through `suppressed` how many lines were held back, so the next line that
    // gets through can account for them.
    if (malformed_log.allow(suppressed)) {
        std::ostringstream text;
        text << what << ": " << why;
        if (suppressed) {
            text << " (" << suppressed << " similar lines suppressed)";
        }
        effects.log.push_back(text.str());
    }
}

// `path` must already be escaped, because it is split at '/'. Display names get the unescaped
// level.
void Host::make_folders(const std::string& path, Effects& effects) {
    // Every missing ancestor of `path`, parents first, `path` itself included.
    std::string prefix;
    for (const auto& level : split(path, '/')) {
        prefix = join(prefix, level);
        // emplace succeeds for a path not seen before, so repeated calls make nothing twice. With
        // "plant/e1" known, "plant/e1/_state" yields one new folder. A path already made as a
        // value node is left as it is and serves as the parent.
        if (made.emplace(prefix, Kind{}).second) {
            NodeChange make{NodeChange::Op::MakeFolder, prefix};
            make.display_name = tervik::pellum_sdk::string_unescape(level);
            effects.nodes.push_back(std::move(make));
        }
    }
}

// Returns the edge node of a group and id, creating its entry, folders and Rebirth action on first
// contact, or nullptr when the limit is reached. Edge nodes already known are found before the
// limit is tested, so a full host goes on serving them.
Host::EdgeNode* Host::find_or_add_edge(const std::string& group, const std::string& id,
                                       Effects& effects) {
    // The key is also the node's path in the tree. on_message builds the same key for its NDEATH
    // test, and request_rebirth expects it from its caller, so the three must agree.
    const std::string key = string_escape(group) + "/" + string_escape(id);
    auto found = edges.find(key);
    if (found != edges.end()) {
        return &found->second;
    }
    if (edges.size() >= settings_.max_edge_nodes) {
        ++counts.refused;
        bump_counters(effects);
        std::size_t suppressed = 0;
        // Shares the rate limiter with the malformed lines, so a full host with many unknown edge
        // nodes does not flood the log.
        if (malformed_log.allow(suppressed)) {
            effects.log.push_back("Sparkplug edge node " + key + " refused: the host follows " +
                                  std::to_string(settings_.max_edge_nodes) +
                                  " edge nodes already (Max Edge Nodes)");
        }
        return nullptr;
    }
    EdgeNode& edge = edges[key];
    edge.path = key;
    edge.group = group;
    edge.id = id;
    make_folders(key, effects);
    NodeChange action{NodeChange::Op::MakeRebirth, key + "/_rebirth"};
    action.display_name = "Rebirth";
    effects.nodes.push_back(std::move(action));
    return &edge;
}

// Publishes the whole `_state` folder of an owner: all values go out on each call, changed or not.
// Pass the edge node for its own state and nullptr for a device, which has no bdSeq, rebirth or
// sequence counters. owner.path must be set beforehand.
void Host::emit_state(Owner& owner, const EdgeNode* edge, Effects& effects) {
    const std::string base = owner.path + "/_state";
    struct Item {
        const char* name;
        ValueType type;
        Variant value;
    };
    std::vector<Item> items = {
        {"status", ValueType::String, Variant(owner.status)},
        {"birth_time", ValueType::Time,
         owner.birth_time ? Variant(format_time(ms_of(*owner.birth_time))) : Variant()},
        {"births", ValueType::Number, Variant(static_cast<unsigned long long>(owner.births))},
        {"deaths", ValueType::Number, Variant(static_cast<unsigned long long>(owner.deaths))},
    };
    if (edge) {
        items.push_back({"bd_seq", ValueType::Number,
                         edge->bd_seq ? Variant(static_cast<unsigned long long>(*edge->bd_seq))
                                      : Variant()});
        items.push_back({"rebirth_requests", ValueType::Number,
                         Variant(static_cast<unsigned long long>(edge->rebirth_requests))});
        items.push_back({"sequence_errors", ValueType::Number,
                         Variant(static_cast<unsigned long long>(edge->sequence_errors))});
    }
    // The flag limits making the nodes to the first call. This loop must come before the one
    // below, which moves the values out of `items`.
    if (!owner.state_made) {
        owner.state_made = true;
        make_folders(base, effects);
        for (const auto& item : items) {
            NodeChange make{NodeChange::Op::MakeValue, base + "/" + item.name};
            make.display_name = item.name;
            make.type = item.type;
            effects.nodes.push_back(std::move(make));
        }
    }
    const auto now = Clock::now();
    for (auto& item : items) {
        NodeChange set{NodeChange::Op::SetValue, base + "/" + item.name};
        set.value = std::move(item.value);
        set.timestamp = now;
        effects.nodes.push_back(std::move(set));
    }
}

// Asks an edge node for new births by an NCMD. Requests inside the cooldown are dropped without
// being counted, so a burst of unmatched metrics does not become a burst of commands. A manual
// request skips the test but still starts the cooldown for the automatic ones.
void Host::rebirth(EdgeNode& edge, Event event, Clock::time_point now, Effects& effects) {
    // With a cooldown of 60 s and the last request at second 100, a call at second 130 is dropped.
    // One at second 90 goes through: the clock has been set back, and waiting for it to catch up
    // could block rebirths for long.
    if (event != Event::Manual && edge.last_rebirth &&
        now - *edge.last_rebirth < settings_.rebirth_cooldown && now >= *edge.last_rebirth) {
        return;
    }
    edge.last_rebirth = now;
    ++edge.rebirth_requests;
    effects.publishes.push_back(Publish{std::string(NAMESPACE) + "/" + edge.group + "/NCMD/" + edge.id,
                                        encode_rebirth(now), 0, false});
    // One line per kind of event until `logged` is cleared by an NBIRTH or a lost connection. The
    // texts are indexed by the event's number, so their order has to follow the Event enum.
    if (edge.logged.insert(static_cast<int>(event)).second) {
        static const char* const why[] = {"a sequence number gap", "data before a birth",
                                          "a metric no birth defined", "the Rebirth action"};
        // Data before a birth is what every edge node sends after a restart of the link or a
        // reconnect: expected, so information, not a warning.
        auto& lines = event == Event::DataBeforeBirth ? effects.info : effects.log;
        lines.push_back("Sparkplug edge node " + edge.path + ": rebirth requested after " +
                        why[static_cast<int>(event)] +
                        " (later requests of this kind are counted, not logged)");
    }
    emit_state(edge, &edge, effects);
}

// Compares the message's seq with the one expected and counts a mismatch. A missing seq or one
// above 255 becomes -1, which counts as an error too.
bool Host::check_seq(EdgeNode& edge, const spb::Payload& payload, Clock::time_point now,
                     Effects& effects) {
    const int expected = edge.next_seq;
    const int got = payload.has_seq() && payload.seq() < 256 ? static_cast<int>(payload.seq()) : -1;
    // The count continues from what arrived, so one loss gives one error: expecting 5 and getting
    // 8 makes 9 the next expected number. After 255 comes 0. A message without a usable seq leaves
    // the expectation unchanged.
    edge.next_seq = got < 0 ? expected : (got + 1) % 256;
    if (got == expected) {
        return true;
    }
    ++edge.sequence_errors;
    rebirth(edge, Event::SequenceGap, now, effects);
    // Needed although rebirth emits the state as well: inside the cooldown rebirth returns early,
    // and the new error count would not reach the tree.
    emit_state(edge, &edge, effects);
    return false;
}

// Replaces an owner's metric definitions by those of a birth. For an edge node's own birth `edge`
// and `owner` are the same object and `device` is "". Everything that can refuse the birth as a
// whole runs before the owner is touched, so a refusal leaves the earlier definitions in use.
// There is no return value: a raised owner.births is the sign of success that handle looks for.
void Host::birth(EdgeNode& edge, Owner& owner, const std::string& device,
                 const spb::Payload& payload, Clock::time_point now, Effects& effects) {
    std::vector<Flat> flat;
    for (const auto& metric : payload.metrics()) {
        flatten(metric, metric.name(), flat, 0);
    }
    // A name or alias given twice leaves no way to tell which definition later data means: the
    // birth is refused whole, and the earlier one stays.
    {
        // Names are compared after flattening, so a plain metric "T/a" and a member "a" of a
        // template "T" clash as well. Aliases need to be unique within this owner, since each
        // owner has its own alias map.
        std::unordered_set<std::string> names;
        std::unordered_set<std::uint64_t> aliases;
        for (const auto& item : flat) {
            std::string why;
            if (!names.insert(item.name).second) {
                why = "metric " + quoted(item.name) + " is defined twice";
            } else if (item.metric->has_alias() && !aliases.insert(item.metric->alias()).second) {
                why = "alias " + std::to_string(item.metric->alias()) + " is given twice";
            }
            if (!why.empty()) {
                skipped("Sparkplug birth of " + owner.path + " refused", why, effects);
                return;
            }
        }
    }
    // The limit counts this owner's new set of metrics in place of its old one.
    const std::size_t others = edge.metric_count() - owner.metrics.size();
    if (others + flat.size() > settings_.max_metrics) {
        ++counts.refused;
        bump_counters(effects);
        effects.log.push_back("Sparkplug birth of " + owner.path + " refused: " +
                              std::to_string(others + flat.size()) +
                              " metrics for the edge node, more than Max Metrics Per Edge Node (" +
                              std::to_string(settings_.max_metrics) + ")");
        return;
    }
    // Metrics of the previous birth that this one leaves out keep their nodes, marked stale.
    auto previous = std::move(owner.metrics);
    owner.metrics.clear();
    owner.aliases.clear();
    // Values take the metric's own timestamp if it has one, then that of the payload, then the
    // time of arrival.
    const auto base_time = payload.has_timestamp() ? time_of(payload.timestamp()) : now;
    for (const auto& item : flat) {
        const Metric& metric = *item.metric;
        const std::string relative = is_text(item.name) ? metric_path(item.name) : std::string();
        // Names starting with '_' are kept for the host's own nodes such as `_state` and
        // `_rebirth`. The test covers the first level, where those nodes sit.
        if (relative.empty() || relative.rfind("_", 0) == 0) {
            skipped("Sparkplug birth of " + owner.path + ": metric skipped",
                    "metric name " + quoted(item.name) +
                        " is empty, no UTF-8 text, has an empty level or starts with '_'",
                    effects);
            continue;
        }
        Variant value;
        ValueType type;
        // Conversion comes before any node is made, so a metric that fails leaves no node behind.
        // It is also missing from owner.metrics: if the previous birth had it, the last loop marks
        // it stale, and later data for it asks for a rebirth.
        try {
            type = value_type(item.datatype);
            value = metric_value(metric, item.datatype);
        } catch (const PayloadError& e) {
            skipped("Sparkplug birth of " + owner.path + ": metric skipped",
                    "metric " + quoted(item.name) + ": " + e.what(), effects);
            continue;
        }
        MetricDef def;
        def.datatype = item.datatype;
        if (metric.has_alias()) {
            def.alias = metric.alias();
        }
        const std::string path = owner.path + "/" + relative;
        const auto properties = metric_properties(metric);
        Variant::MapType attributes;
        // Properties the birth does not give are sent as empty values instead of being left out,
        // so the set of attributes is the same for each metric.
        attributes["@unit"] = properties.unit.empty() ? Variant() : Variant(properties.unit);
        attributes["@min"] = properties.low ? Variant(*properties.low) : Variant();
        attributes["@max"] = properties.high ? Variant(*properties.high) : Variant();
        attributes["@description"] =
            properties.description.empty() ? Variant() : Variant(properties.description);
        attributes["@quality"] = Variant("good");
        // Only what a command can carry is shown writable.
        const bool writable = settings_.writes && metric.name() != "bdSeq" &&
                              item.name.rfind("Node Control/", 0) != 0 &&
                              is_writable_datatype(item.datatype);
        // `made` outlives births and deaths, so a reborn metric finds its node again. A folder
        // made earlier for a deeper name, such as "A" for "A/B", is found here too when "A" itself
        // turns out to be a metric.
        auto known = made.find(path);
        if (known == made.end()) {
            const auto slash = path.rfind('/');
            make_folders(path.substr(0, slash), effects);
            known = made.emplace(path, Kind{type, writable}).first;
            NodeChange make{NodeChange::Op::MakeValue, path};
            make.display_name = tervik::pellum_sdk::string_unescape(path.substr(slash + 1));
            make.type = type;
            make.attributes = std::move(attributes);
            make.writable = writable;
            effects.nodes.push_back(std::move(make));
        } else {
            // A metric reborn with another datatype: the node's type (and whether it can be
            // written) follows the birth.
            if (known->second.type != type || known->second.writable != writable) {
                known->second = Kind{type, writable};
                NodeChange retype{NodeChange::Op::Retype, path};
                retype.type = type;
                retype.writable = writable;
                effects.nodes.push_back(std::move(retype));
            }
            // Sent even when the type is unchanged, since it brings @quality back to "good" after
            // a stale period.
            NodeChange update{NodeChange::Op::SetAttributes, path};
            update.attributes = std::move(attributes);
            effects.nodes.push_back(std::move(update));
        }
        // Points at the key stored in `made`, so that entry has to stay as long as a definition
        // refers to it.
        def.path = &known->first;
        // The target keeps the unescaped name and device id, because write() puts them into the
        // message and looks them up in the birth. The erase withdraws a permission left by an
        // earlier birth.
        if (writable) {
            writables[path] = WriteTarget{edge.path, device, item.name};
        } else {
            writables.erase(path);
        }
        NodeChange set{NodeChange::Op::SetValue, path};
        set.value = std::move(value);
        set.timestamp = metric.has_timestamp() ? time_of(metric.timestamp()) : base_time;
        effects.nodes.push_back(std::move(set));
        const auto stored = owner.metrics.insert_or_assign(item.name, def).first;
        if (def.alias) {
            // Points at the name held as key in owner.metrics, which data() reads when a message
            // carries the alias alone.
            owner.aliases[*def.alias] = &stored->first;
        }
    }
    // The path comes from the old definition, since the new set has none for these names. Removing
    // the write target makes write() refuse them.
    for (const auto& [name, def] : previous) {
        if (owner.metrics.count(name) == 0) {
            NodeChange stale{NodeChange::Op::SetAttributes, *def.path};
            stale.attributes["@quality"] = Variant("stale");
            effects.nodes.push_back(std::move(stale));
            writables.erase(*def.path);
        }
    }
    // Reached by a birth that was not refused whole, even if single metrics were skipped or it has
    // none at all.
    owner.status = "online";
    ++owner.births;
    owner.birth_time = now;
}

// Applies a data message to metrics the current birth defined. Names are resolved first and values
// set in a second pass; a metric that cannot be resolved or converted is skipped, and the rest of
// the message still counts.
void Host::data(EdgeNode& edge, Owner& owner, const spb::Payload& payload, Clock::time_point now,
                Effects& effects) {
    const auto base_time = payload.has_timestamp() ? time_of(payload.timestamp()) : now;
    std::vector<Flat> flat;
    for (const auto& metric : payload.metrics()) {
        // A metric by alias alone takes its name from the birth.
        std::string name = metric.name();
        if (name.empty() && metric.has_alias()) {
            const auto alias = owner.aliases.find(metric.alias());
            if (alias == owner.aliases.end()) {
                // Several unknown metrics in one message lead here repeatedly; the cooldown in
                // rebirth limits what is sent.
                rebirth(edge, Event::UnknownAlias, now, effects);
                continue;
            }
            name = *alias->second;
        }
        flatten(metric, name, flat, 0);
    }
    for (const auto& item : flat) {
        const Metric& metric = *item.metric;
        const auto def = owner.metrics.find(item.name);
        if (def == owner.metrics.end()) {
            rebirth(edge, Event::UnknownAlias, now, effects);
            continue;
        }
        Variant value;
        try {
            // The datatype comes from the birth and not from the message, because data messages
            // may leave it out.
            value = metric_value(metric, def->second.datatype);
        } catch (const PayloadError& e) {
            skipped("Sparkplug data of " + owner.path + ": metric skipped",
                    "metric " + quoted(item.name) + ": " + e.what(), effects);
            continue;
        }
        NodeChange set{NodeChange::Op::SetValue, *def->second.path};
        set.value = std::move(value);
        set.timestamp = metric.has_timestamp() ? time_of(metric.timestamp()) : base_time;
        effects.nodes.push_back(std::move(set));
    }
}

// Marks an owner offline and its values stale. The definitions stay, so the next birth can tell
// which metrics it no longer has. The state nodes are not updated here; callers do that with
// emit_state.
void Host::death(Owner& owner, Effects& effects) {
    // Counts a death once per session: a second one while offline, or one for an owner without a
    // birth, changes no count.
    if (owner.status != "offline" && owner.births > 0) {
        ++owner.deaths;
    }
    owner.status = "offline";
    for (const auto& [name, def] : owner.metrics) {
        NodeChange stale{NodeChange::Op::SetAttributes, *def.path};
        stale.attributes["@quality"] = Variant("stale");
        effects.nodes.push_back(std::move(stale));
    }
}

// Like death, but for a session whose fate is unknown: the status becomes "stale" and no death is
// counted. Owners that are not online keep their status, so an offline device does not turn stale.
void Host::go_stale(Owner& owner, const EdgeNode* edge, Effects& effects) {
    if (owner.status != "online") {
        return;
    }
    owner.status = "stale";
    for (const auto& [name, def] : owner.metrics) {
        NodeChange stale{NodeChange::Op::SetAttributes, *def.path};
        stale.attributes["@quality"] = Variant("stale");
        effects.nodes.push_back(std::move(stale));
    }
    emit_state(owner, edge, effects);
}

// Call when the broker connection drops. Edge nodes that are not online are passed over, so a
// repeated call changes nothing and logs nothing.
Effects Host::on_connection_lost() {
    Effects effects;
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t count = 0;
    for (auto& [key, edge] : edges) {
        if (edge.status != "online") {
            continue;
        }
        ++count;
        for (auto& [name, device] : edge.devices) {
            go_stale(device, nullptr, effects);
        }
        go_stale(edge, &edge, effects);
        // Whatever came while the connection was down is lost: the session is resumed only by
        // a new birth, which the edge node's next data asks for.
        edge.next_seq = -1;
        // Lets the first rebirth request of each kind after the reconnect be logged again.
        edge.logged.clear();
    }
    if (count) {
        effects.info.push_back("Sparkplug host: connection to the broker lost, " +
                               std::to_string(count) +
                               " edge nodes marked stale until their next birth");
    }
    return effects;
}

// Entry point for received messages. Tests run from cheap to costly: topic shape, message type,
// group, payload, and then the edge node, so a message refused early creates no nodes. The
// returned effects are carried out after the lock is released.
Effects Host::on_message(const std::string& topic, const std::string& bytes, Clock::time_point now) {
    Effects effects;
    const auto levels = split(topic, '/');
    // Tested before the lock is taken, as it needs no shared state, and before the level count,
    // because a STATE topic may have three levels and would otherwise be counted as malformed.
    if (levels.size() >= 2 && levels[0] == NAMESPACE && levels[1] == "STATE") {
        return effects; // host applications' state, ours included
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (levels.size() < 4 || levels.size() > 5 || levels[0] != NAMESPACE) {
        malformed(topic, "not a Sparkplug B topic", effects);
        return effects;
    }
    const std::string& group = levels[1];
    const std::string& type = levels[2];
    const std::string& id = levels[3];
    // "spBv1.0/plant/NDATA/e1" has four levels and concerns the edge node; a fifth level names a
    // device. The type must fit the form, so NDATA with a device or DDATA without one is
    // malformed.
    const bool device_topic = levels.size() == 5;
    if (type == "NCMD" || type == "DCMD") {
        return effects; // commands to edge nodes, ours included
    }
    const bool known_type = device_topic ? (type == "DBIRTH" || type == "DDATA" || type == "DDEATH")
                                         : (type == "NBIRTH" || type == "NDATA" || type == "NDEATH");
    if (!known_type || group.empty() || id.empty() || (device_topic && levels[4].empty())) {
        malformed(topic, "unknown message type or empty level", effects);
        return effects;
    }
    // Group folders sit beside the host's own nodes (_remove, _malformed, ...), as metric
    // names sit beside an edge node's.
    if (group[0] == '_') {
        malformed(topic, "group id starts with '_'", effects);
        return effects;
    }
    spb::Payload payload;
    try {
        payload = parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        for (const auto& metric : payload.metrics()) {
            check_template_depth(metric, 0);
        }
    } catch (const PayloadError& e) {
        malformed(topic, e.what(), effects);
        return effects;
    }
    // Without this test find_or_add_edge would make folders and use up a place under the limit for
    // an edge node known merely by its death.
    if (type == "NDEATH" && edges.count(string_escape(group) + "/" + string_escape(id)) == 0) {
        return effects; // the death of a session this host never saw
    }
    EdgeNode* edge = find_or_add_edge(group, id, effects);
    if (!edge) {
        return effects;
    }
    try {
        handle(*edge, type, device_topic ? levels[4] : std::string(), payload, now, effects);
    } catch (const PayloadError& e) {
        // Effects gathered before the exception stay in the result, so changes already made to the
        // state still reach the tree.
        malformed(topic, e.what(), effects);
    }
    return effects;
}

// Dispatches one parsed message. NBIRTH and NDEATH come first because they start and end a session
// and need none to be running; everything after them requires an edge node that is online.
void Host::handle(EdgeNode& edge_node, const std::string& type, const std::string& device_id,
                  const spb::Payload& payload, Clock::time_point now, Effects& effects) {
    EdgeNode* edge = &edge_node;
    if (type == "NBIRTH") {
        const auto bd_seq = bd_seq_of(payload);
        edge->logged.clear();
        // Numbering follows the birth: seq 0 makes 1 the next expected number, and 255 makes it 0.
        // A birth without a usable seq sets the expectation to 0.
        edge->next_seq = payload.has_seq() && payload.seq() < 256
                             ? static_cast<int>((payload.seq() + 1) % 256)
                             : 0;
        // A new session: the devices are offline until their own births.
        for (auto& [name, device] : edge->devices) {
            const auto deaths = device.deaths; // no death of the device's own
            death(device, effects);
            device.deaths = deaths;
            emit_state(device, nullptr, effects);
        }
        const auto births_before = edge->births;
        birth(*edge, *edge, "", payload, now, effects);
        // A refused birth leaves the count as it was. The old bdSeq is then kept, so that a later
        // NDEATH is compared with the session whose metrics are still in use.
        if (edge->births != births_before) {
            edge->bd_seq = bd_seq;
        }
        emit_state(*edge, edge, effects);
        return;
    }
    if (type == "NDEATH") {
        const auto bd_seq = bd_seq_of(payload);
        // Stale after a lost connection, the session is still the one this host saw begin.
        if (edge->status == "offline" || edge->births == 0 ||
            (bd_seq && edge->bd_seq && *bd_seq != *edge->bd_seq)) {
            return; // the death of an older session
        }
        death(*edge, effects);
        for (auto& [name, device] : edge->devices) {
            death(device, effects);
            emit_state(device, nullptr, effects);
        }
        // No valid seq equals -1; the next NBIRTH sets the number anew.
        edge->next_seq = -1;
        emit_state(*edge, edge, effects);
        return;
    }
    if (edge->status != "online") {
        // Data of a session this host did not see begin (a restart of the link, a lost birth).
        if (edge->status != "stale" && edge->births == 0) {
            edge->status = "stale";
            emit_state(*edge, edge, effects);
        }
        rebirth(*edge, Event::DataBeforeBirth, now, effects);
        return;
    }
    // Node and device messages share one sequence, so this runs before they part ways. A gap asks
    // for a rebirth, but the message at hand is still applied.
    check_seq(*edge, payload, now, effects);
    if (type == "NDATA") {
        data(*edge, *edge, payload, now, effects);
        return;
    }
    const std::string device_path = edge->path + "/" + string_escape(device_id);
    // Tests whether the level after the edge node's path starts with '_': for "G/E/_x" that is
    // position 4. The sequence number has already been taken into account, so a refused device
    // causes no gap at the next message.
    if (device_path.rfind("_", edge->path.size() + 1) == edge->path.size() + 1) {
        malformed(edge->path + "/" + device_id, "device id starts with '_'", effects);
        return;
    }
    if (type == "DBIRTH") {
        Owner& device = edge->devices[device_id];
        // An empty path marks an entry that the lookup above has just created; a reborn device
        // keeps its path and folders.
        if (device.path.empty()) {
            device.path = device_path;
            make_folders(device_path, effects);
        }
        birth(*edge, device, device_id, payload, now, effects);
        emit_state(device, nullptr, effects);
        return;
    }
    const auto device = edge->devices.find(device_id);
    // Covers DDATA and DDEATH. The request goes to the edge node, whose rebirth brings the births
    // of its devices, and the message itself is dropped.
    if (device == edge->devices.end() || device->second.status != "online") {
        rebirth(*edge, Event::DataBeforeBirth, now, effects);
        return;
    }
    if (type == "DDATA") {
        data(*edge, device->second, payload, now, effects);
    } else {
        death(device->second, effects);
        emit_state(device->second, nullptr, effects);
    }
}

// The Rebirth action: `edge_path` is the escaped "group/id" path. Unlike failures in received
// messages, an unknown path throws, so the caller can report it.
Effects Host::request_rebirth(const std::string& edge_path, Clock::time_point now) {
    Effects effects;
    std::lock_guard<std::mutex> lock(mutex);
    const auto edge = edges.find(edge_path);
    if (edge == edges.end()) {
        throw std::invalid_argument("no Sparkplug edge node at " + edge_path);
    }
    rebirth(edge->second, Event::Manual, now, effects);
    return effects;
}

// Builds the command for a DSA write to a metric. It throws std::invalid_argument if writes are
// off, the path is not writable, or its edge node or device is not online. The node's value is not
// changed here; it follows when the edge node reports the new value as data.
Effects Host::write(const std::string& path, const Variant& value, Clock::time_point now) {
    Effects effects;
    std::lock_guard<std::mutex> lock(mutex);
    if (!settings_.writes) {
        throw std::invalid_argument("writes are not allowed on this Sparkplug host");
    }
    const auto target = writables.find(path);
    if (target == writables.end()) {
        throw std::invalid_argument("no writable Sparkplug metric at " + path);
    }
    const auto edge = edges.find(target->second.edge_key);
    if (edge == edges.end() || edge->second.status != "online") {
        throw std::invalid_argument("edge node of " + path + " is not online");
    }
    // Starts as a command to the edge node itself; a target with a device switches both the topic
    // and the owner whose definitions are used.
    const Owner* owner = &edge->second;
    std::string topic =
        std::string(NAMESPACE) + "/" + edge->second.group + "/NCMD/" + edge->second.id;
    if (!target->second.device.empty()) {
        const auto device = edge->second.devices.find(target->second.device);
        if (device == edge->second.devices.end() || device->second.status != "online") {
            throw std::invalid_argument("device of " + path + " is not online");
        }
        owner = &device->second;
        topic = std::string(NAMESPACE) + "/" + edge->second.group + "/DCMD/" + edge->second.id + "/" +
                target->second.device;
    }
    // Alias and datatype are read from the current birth at the time of the write, since a rebirth
    // may have changed them.
    const auto def = owner->metrics.find(target->second.name);
    if (def == owner->metrics.end()) {
        throw std::invalid_argument("metric of " + path + " is not in the current birth");
    }
    effects.publishes.push_back(Publish{
        topic,
        encode_write(target->second.name, def->second.alias,
                     def->second.datatype, value, now),
        0, false});
    return effects;
}

} // namespace sparkplug
