/*
 * Serves a broker's requests on the node tree and turns the results into encoded JSON messages.
 * handle_request() checks rid and method and passes control to a handler, which queues a finished
 * answer or opens a list, subscription or invocation. Tree events write no messages: they mark
 * lists dirty or queue values, and wake_ signals that there is something to collect. collect()
 * then writes answers, list rows and values, in that order, within a byte budget. The dirty flags
 * must agree with the dirty queues, and the path indexes with the streams they point to.
 */
#include "responder_streams.h"

#include "pellum_sdk/error.h"
#include "pellum_sdk/json.h"
#include "pellum_sdk/logging.h"

#include <algorithm>

namespace tervik::pellum_sdk::dsa {
namespace {

// Keys a child row may carry in its parent's list.
const char* const SUMMARY_KEYS[] = {"$is",     "$name",   "$type",        "$writable", "$invokable",
                                    "$result", "$hidden", "$hasChildren", "$params",   "$columns"};

// Configs the SDK derives from the node itself; stored copies of them are not shown.
const char* const DERIVED_KEYS[] = {"$is",          "$type",       "$writable",       "$invokable",
                                    "$params",      "$columns",    "$result",         "$hidden",
                                    "$hasChildren", "$permission", "$disconnectedTs", "$base"};

// `value` as to_wire_json_string writes it; scalars and plain ASCII text without the JSON
// machinery.
void append_wire_value(std::string& out, const Variant& value) {
    switch (value.get_type()) {
    case Variant::VariantType::Null:
        out += "null";
        return;
    case Variant::VariantType::Bool:
        out += value.get_bool() ? "true" : "false";
        return;
    case Variant::VariantType::Int:
        out += std::to_string(value.get_int());
        return;
    case Variant::VariantType::String: {
        const std::string& text = value.get_string();
        // Printable ASCII without a quote or backslash needs no escaping and is copied as it
        // stands. Control characters, 0x7F and bytes from 0x80 up fail the range test whether char
        // is signed or not, and such text takes the general encoder below.
        const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
            return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
        });
        if (plain) {
            out += '"';
            out += text;
            out += '"';
            return;
        }
        break;
    }
    default:
        break;
    }
    out += json::to_wire_json_string(value);
}

bool is_summary_key(const std::string& key) {
    return std::find(std::begin(SUMMARY_KEYS), std::end(SUMMARY_KEYS), key) !=
           std::end(SUMMARY_KEYS);
}

bool is_derived_key(const std::string& key) {
    return std::find(std::begin(DERIVED_KEYS), std::end(DERIVED_KEYS), key) !=
           std::end(DERIVED_KEYS);
}

// "$$..." configs are private and "$$$..." secret: neither ever leaves the link.
bool is_private_config(const std::string& key) {
    return key.size() >= 2 && key[0] == '$' && key[1] == '$';
}

// Columns for an action that declares none. They describe the row invoke() builds in that case,
// [true, text, values], so the two have to change together.
Variant default_columns() {
    Variant::ArrayType cols;
    for (auto [name, type] :
         {std::pair{"success", "bool"}, {"message", "string"}, {"values", "array"}}) {
        Variant c = Variant::new_map();
        c["name"] = name;
        c["type"] = type;
        cols.push_back(std::move(c));
    }
    return Variant(std::move(cols));
}

Variant action_columns(const Action& action) {
    if (action.columns().empty())
        return default_columns();
    Variant::ArrayType cols;
    for (const auto& c : action.columns())
        cols.push_back(c.to_dsa());
    return Variant(std::move(cols));
}

// The public configs of a node in list order: "$is" first, then the derived ones, then the
// node's own public "$" configs.
std::vector<std::pair<std::string, Variant>> public_configs(const TreeNode& node) {
    std::vector<std::pair<std::string, Variant>> out;
    out.emplace_back("$is", node.profile().empty() ? std::string("node") : node.profile());
    if (auto display = node.display_name())
        out.emplace_back("$name", std::move(*display));
    if (node.type != ValueType::None)
        out.emplace_back("$type", to_dsa_type(node.type, node.enum_values()));
    // A node that cannot be written has no "$writable" row at all, so when the setting is lost,
    // list_rows() finds the key absent and sends a remove row.
    if (node.writable != PermissionLevel::Never)
        out.emplace_back("$writable", to_dsa_permission(node.writable));
    if (const auto& action = node.action()) {
        out.emplace_back("$invokable", to_dsa_permission(action->permission()));
        Variant::ArrayType params;
        for (const auto& p : action->params())
            params.push_back(p.to_dsa());
        out.emplace_back("$params", Variant(std::move(params)));
        out.emplace_back("$columns", action_columns(*action));
        out.emplace_back("$result", action->get_result_type() == Action::ResultType::Table
                                        ? "table"
                                        : "values");
    }
    if (node.hidden)
        out.emplace_back("$hidden", true);
    if (node.has_children())
        out.emplace_back("$hasChildren", true);
    for (const auto* e = node.props_begin(); e != node.props_end(); ++e) {
        const std::string& key = e->first;
        // "$name" is tested by itself because it is not among DERIVED_KEYS, though display_name()
        // may already have supplied it above. Without these tests a stored copy could give a
        // second row for the same key.
        if (key.empty() || key[0] != '$' || key == "$name" || is_private_config(key) ||
            is_derived_key(key))
            continue;
        out.emplace_back(key, e->second);
    }
    return out;
}

// A child's row in its parent's list: the public configs cut down to SUMMARY_KEYS. A config such
// as "$foo" shows when the node itself is listed, but not here. on_node_changed() uses the same
// key set to decide whether the parent's list needs a new row.
Variant summary(const TreeNode& node) {
    Variant s = Variant::new_map();
    for (auto& [key, value] : public_configs(node)) {
        if (is_summary_key(key))
            s[key] = std::move(value);
    }
    return s;
}

Variant row(const std::string& key, Variant value) {
    return Variant(Variant::ArrayType{Variant(key), std::move(value)});
}

Variant remove_row(const std::string& key) {
    Variant r = Variant::new_map();
    r["name"] = key;
    r["change"] = "remove";
    return r;
}

// Splits "/a/b/@unit" into the node "/a/b" and the key "@unit"; key empty for node paths.
std::pair<NodePath, std::string> split_key(const std::string& text) {
    NodePath path(text);
    // The root has an empty name, hence the test before last[0] is read.
    std::string last = path.name();
    if (!last.empty() && (last[0] == '$' || last[0] == '@'))
        return {path.get_parent_path(), last};
    return {path, std::string()};
}

// The values as consecutive rows of `column_count` cells; the last row is padded with nulls.
Variant table_rows(const std::vector<Variant>& values, std::size_t column_count) {
    Variant::ArrayType rows;
    // column_count must be at least 1, or start would not advance; invoke() calls this for
    // declared columns, which ensures it. Five values in two columns: start 0 and 2 give full
    // rows, start 4 gives end = min(5, 6) = 5, one cell, and resize() adds the second.
    for (std::size_t start = 0; start < values.size(); start += column_count) {
        const std::size_t end = std::min(values.size(), start + column_count);
        Variant::ArrayType row(values.begin() + static_cast<std::ptrdiff_t>(start),
                               values.begin() + static_cast<std::ptrdiff_t>(end));
        row.resize(column_count);
        rows.emplace_back(std::move(row));
    }
    return Variant(std::move(rows));
}

// A field of another type counts as absent and is not converted: a "qos" sent as the string "1"
// gives the fallback.
std::int64_t int_field(const Variant& m, const char* key, std::int64_t fallback) {
    const Variant* v = m.find(key);
    return v != nullptr && v->is_int() ? v->get_int() : fallback;
}

} // namespace

ResponderStreams::ResponderStreams(LinkImpl& link, std::function<void()> wake, LogLimiter& log)
    : link_(link), wake_(std::move(wake)), log_(log) {}

ResponderStreams::~ResponderStreams() = default;

// Encodes at once, so the answer keeps the state of this moment whatever the tree does before
// collect() sends it.
void ResponderStreams::respond(const Variant& response) {
    ready_.push_back(json::to_wire_json_string(response));
    wake_();
}

void ResponderStreams::handle_request(const Variant& request) {
    if (!request.is_map()) {
        log_.log(3, "request-shape", "broker sent a request that is no JSON object; ignored");
        return;
    }
    // A rid of 0 is refused because collect() uses it for the value updates of subscriptions.
    // Without a usable rid the request gets no answer, as there is nothing to address it to.
    const Variant* rid_v = request.find("rid");
    if (rid_v == nullptr || !rid_v->is_int() || rid_v->get_int() <= 0 ||
        rid_v->get_int() > MAX_ID) {
        log_.log(3, "request-rid",
                 "broker sent a request without a valid rid; ignored: " +
                     excerpt(json::to_json_string(request)));
        return;
    }
    std::int64_t rid = rid_v->get_int();
    const Variant* method_v = request.find("method");
    std::string method =
        method_v != nullptr && method_v->is_string() ? method_v->get_string() : std::string();
    // Tested before the open check, because close is the method that is meant to name an open rid.
    if (method == "close") {
        close(rid);
        return;
    }
    // The two cases for an open rid log and send nothing: a closed response would carry the rid of
    // the stream that is still running.
    bool open = lists_.count(rid) != 0 || invokes_.count(rid) != 0;
    if (method_v == nullptr && open) {
        // A parameter update for a running invocation: our actions take their parameters once.
        log_.log(3, "param-update",
                 "broker sent a parameter update for rid " + std::to_string(rid) +
                     "; actions of this link do not take updates");
        return;
    }
    if (open) {
        log_.log(3, "rid-reuse",
                 "broker reused the open rid " + std::to_string(rid) + " for " + excerpt(method) +
                     "; ignored");
        return;
    }
    if (method == "list")
        return list(rid, request);
    if (method == "subscribe")
        return subscribe(rid, request);
    if (method == "unsubscribe")
        return unsubscribe(rid, request);
    if (method == "invoke")
        return invoke(rid, request);
    if (method == "set")
        return set(rid, request);
    if (method == "remove")
        return remove(rid, request);
    respond(
        closed_response(rid, "invalidMethod",
                        method.empty() ? "no method" : "unknown method " + excerpt(method, 40)));
}

// An open rid gets no refusal, because the closed response would be taken as the end of the list
// or invocation that owns it.
void ResponderStreams::refuse_request(std::int64_t rid, const std::string& text) {
    if (lists_.count(rid) != 0 || invokes_.count(rid) != 0)
        return;
    respond(closed_response(rid, "failed", text));
}

// ---- list ----

void ResponderStreams::list(std::int64_t rid, const Variant& request) {
    const Variant* path = request.find("path");
    if (!is_valid_request_path(path)) {
        respond(closed_response(rid, "invalidPath"));
        return;
    }
    NodePath node_path(path->get_string());
    // handle_request() has ruled out an open rid, so this makes a fresh stream with nothing sent
    // yet. A valid path without a node is accepted too; list_rows() shows it as disconnected.
    ListStream& s = lists_[rid];
    s.path = node_path;
    list_rids_.emplace(node_path.to_string(), rid);
    mark_list(rid, s);
}

void ResponderStreams::mark_list(std::int64_t rid, ListStream& s) {
    // The flag stands for an entry in dirty_lists_, so many changes between two collects queue the
    // stream once.
    if (!s.dirty) {
        s.dirty = true;
        dirty_lists_.push_back(rid);
    }
    wake_();
}

// Notes just the key; the value is read when the message is built. An attribute changed ten times
// before a collect gives one row with its last value, and one added and removed again gives a
// remove row.
void ResponderStreams::list_key_changed(const NodePath& node_path, const std::string& key) {
    auto range = list_rids_.equal_range(node_path.to_string());
    for (auto it = range.first; it != range.second; ++it) {
        // list_rids_ and lists_ must hold the same rids, since operator[] would otherwise create
        // an empty stream here.
        ListStream& s = lists_[it->second];
        if (std::find(s.changed.begin(), s.changed.end(), key) == s.changed.end())
            s.changed.push_back(key);
        mark_list(it->second, s);
    }
}

void ResponderStreams::lists_resync(const NodePath& path) {
    auto range = list_rids_.equal_range(path.to_string());
    for (auto it = range.first; it != range.second; ++it) {
        ListStream& s = lists_[it->second];
        s.resync = true;
        // The full rows will cover the single changes noted so far.
        s.changed.clear();
        mark_list(it->second, s);
    }
}

// Builds the rows for one message and uses up the noted changes. A new or resynced stream gets all
// rows of its node, or a "$disconnectedTs" row if the node is missing; a running one gets a row
// per changed key. The result may be empty. started is left for collect() to set, which still
// needs the old value.
Variant ResponderStreams::list_rows(ListStream& s) {
    Variant::ArrayType rows;
    const TreeNode* node = link_.tree().find_with_children(s.path);
    if (!s.started || s.resync) {
        if (node != nullptr) {
            for (auto& [key, value] : public_configs(*node))
                rows.push_back(row(key, std::move(value)));
            for (const auto* e = node->props_begin(); e != node->props_end(); ++e) {
                if (!e->first.empty() && e->first[0] == '@')
                    rows.push_back(row(e->first, e->second));
            }
            for (const auto& child : node->children())
                rows.push_back(row(child->name.str(), summary(*child)));
            // The broker was told that the node is gone, so that mark is taken back now that it
            // exists.
            if (s.shown_missing)
                rows.push_back(remove_row("$disconnectedTs"));
            s.shown_missing = false;
        } else if (!s.started) {
            rows.push_back(row("$is", "node"));
            rows.push_back(row("$disconnectedTs", format_time(std::chrono::system_clock::now())));
            s.shown_missing = true;
        } else if (!s.shown_missing) {
            // The stream is already open, so the time is sent without "$is", and once: another
            // resync while the node is still missing yields no rows.
            rows.push_back(row("$disconnectedTs", format_time(std::chrono::system_clock::now())));
            s.shown_missing = true;
        }
    } else if (node != nullptr) {
        std::vector<std::pair<std::string, Variant>> configs;
        bool configs_loaded = false;
        for (const auto& key : s.changed) {
            // public_configs() does not return "$permission", so without this test a change of it
            // would go out as a remove row for a key that was not shown.
            if (key.empty() || is_private_config(key) || key == "$permission")
                continue;
            if (key[0] == '$') {
                // Built at most once per call however many "$" keys changed, and not at all if
                // just attributes or children did.
                if (!configs_loaded) {
                    configs = public_configs(*node);
                    configs_loaded = true;
                }
                auto it = std::find_if(configs.begin(), configs.end(),
                                       [&](const auto& c) { return c.first == key; });
                rows.push_back(it != configs.end() ? row(key, it->second) : remove_row(key));
            } else if (key[0] == '@') {
                const Variant* attribute = node->find_prop(key);
                rows.push_back(attribute != nullptr ? row(key, *attribute) : remove_row(key));
            } else {
                const TreeNode* child = node->child(key);
                rows.push_back(child != nullptr ? row(key, summary(*child)) : remove_row(key));
            }
        }
    }
    s.changed.clear();
    s.resync = false;
    return Variant(std::move(rows));
}

// One node coming or going can show in three lists. For /a/b/c these are the list of /a/b/c
// itself, the row c in the list of /a/b, and the row b in the list of /a.
void ResponderStreams::lists_node_came_or_went(const NodePath& path) {
    lists_resync(path);
    if (!path.is_root()) {
        NodePath parent = path.get_parent_path();
        list_key_changed(parent, path.name());
        // The parent's own "$hasChildren" when it got its first child or lost its last one.
        const TreeNode* parent_node = link_.tree().find(parent);
        // The test is wider than the two cases need: with one child left after a removal it passes
        // too, and the unchanged "$hasChildren" is sent again.
        if (parent_node != nullptr && parent_node->child_count() <= 1)
            list_key_changed(parent, "$hasChildren");
        // The grandparent's row of the parent may gain or lose "$hasChildren".
        if (!parent.is_root())
            list_key_changed(parent.get_parent_path(), parent.name());
    }
}

void ResponderStreams::on_node_added(const NodePath& path) {
    lists_node_came_or_went(path);
    // A path can be subscribed before its node exists. When the node arrives with a value, that
    // value is sent without a new subscribe.
    auto sid = sid_by_path_.find(path.to_string());
    if (sid != sid_by_path_.end()) {
        const TreeNode* node = link_.tree().find(path);
        if (node != nullptr && node->has_value)
            queue_value(sid->second, subscriptions_[sid->second], *node);
    }
}

void ResponderStreams::on_node_removed(const NodePath& path) {
    lists_node_came_or_went(path);
    // Subscriptions of the node stay: its values flow again if it comes back.
}

void ResponderStreams::on_node_changed(const NodePath& path, const std::string& key) {
    if (is_private_config(key))
        return;
    list_key_changed(path, key);
    // A key that appears in child summaries also renews the node's row in its parent's list. A new
    // "$name" on /a/b marks the lists of /a/b and of /a; the root has no parent to tell.
    if (!path.is_root() && is_summary_key(key))
        list_key_changed(path.get_parent_path(), path.name());
}

// subscribe() keeps at most one sid per path, so a single lookup finds whoever wants the value.
void ResponderStreams::on_value_changed(const NodePath& path, const TreeNode& node) {
    auto sid = sid_by_path_.find(path.to_string());
    if (sid != sid_by_path_.end())
        queue_value(sid->second, subscriptions_[sid->second], node);
}

// ---- subscribe ----

void ResponderStreams::subscribe(std::int64_t rid, const Variant& request) {
    const Variant* paths = request.find("paths");
    if (paths == nullptr || !paths->is_array()) {
        respond(closed_response(rid, "invalidPaths"));
        return;
    }
    // Answered before the entries are looked at. Entries that are not usable are counted and
    // logged, and do not fail the request.
    respond(closed_response(rid));
    std::size_t skipped = 0;
    for (const auto& entry : paths->get_array()) {
        const Variant* sid_v = entry.find("sid");
        if (!is_valid_request_path(entry.find("path")) || sid_v == nullptr || !sid_v->is_int() ||
            sid_v->get_int() < 0 || sid_v->get_int() > MAX_ID) {
            ++skipped;
            continue;
        }
        std::int64_t sid = sid_v->get_int();
        NodePath path(entry.find("path")->get_string());
        std::int64_t qos = int_field(entry, "qos", 0);
        // A level out of range becomes 0, not the nearest valid one: 7 gives 0.
        if (qos < 0 || qos > 3)
            qos = 0;
        auto existing_sid = sid_by_path_.find(path.to_string());
        if (existing_sid != sid_by_path_.end() && existing_sid->second == sid) {
            subscriptions_[sid].qos = static_cast<int>(qos); // same sid again: no second value
            continue;
        }
        // The last subscription of a path wins; a reused sid leaves its old path.
        if (existing_sid != sid_by_path_.end())
            drop_subscription(existing_sid->second);
        // With sid 5 on /a and sid 7 on /b, an entry for sid 7 on /a drops both: 5 above, because
        // /a passes to 7, and the old 7 here, because it leaves /b. This keeps one sid per path
        // and one path per sid.
        if (subscriptions_.count(sid) != 0)
            drop_subscription(sid);
        Subscription& sub = subscriptions_[sid];
        sub.path = path;
        sub.qos = static_cast<int>(qos);
        sid_by_path_[path.to_string()] = sid;
        const TreeNode* node = link_.tree().find(path);
        if (node != nullptr && node->has_value)
            queue_value(sid, sub, *node);
    }
    if (skipped > 0) {
        log_.log(3, "subscribe-entry",
                 "broker sent " + std::to_string(skipped) +
                     " subscribe entries without a valid path or sid; skipped");
    }
}

// Values not yet sent go with the subscription, so they are taken off queued_values_ before the
// erase. The sid may remain in dirty_sids_, where collect() passes over it.
void ResponderStreams::drop_subscription(std::int64_t sid) {
    auto it = subscriptions_.find(sid);
    if (it == subscriptions_.end())
        return;
    queued_values_ -= it->second.values.size();
    auto by_path = sid_by_path_.find(it->second.path.to_string());
    if (by_path != sid_by_path_.end() && by_path->second == sid)
        sid_by_path_.erase(by_path);
    subscriptions_.erase(it);
}

void ResponderStreams::unsubscribe(std::int64_t rid, const Variant& request) {
    const Variant* sids = request.find("sids");
    if (sids == nullptr || !sids->is_array()) {
        respond(closed_response(rid, "invalidPaths"));
        return;
    }
    // Entries that are no integer are skipped here and unknown sids in drop_subscription(), so the
    // request succeeds regardless.
    for (const auto& sid : sids->get_array()) {
        if (sid.is_int())
            drop_subscription(sid.get_int());
    }
    respond(closed_response(rid));
}

// count says how many values an entry stands for. At QoS 0, values 1, 2 and 3 before a collect
// leave one entry with value 3 and count 3; at QoS 1 they leave three entries, as long as the
// queue is below MAX_QUEUED_VALUES. queued_values_ counts entries, so merging leaves it alone.
void ResponderStreams::queue_value(std::int64_t sid, Subscription& sub, const TreeNode& node) {
    QueuedValue v{node.value, node.timestamp, 1};
    if (!sub.values.empty() && (sub.qos == 0 || sub.values.size() >= MAX_QUEUED_VALUES)) {
        // QoS 0 keeps the newest value only; a full QoS >= 1 queue rolls the newest into its last.
        QueuedValue& last = sub.values.back();
        last.value = std::move(v.value);
        last.ts = v.ts;
        ++last.count;
    } else {
        sub.values.push_back(std::move(v));
        ++queued_values_;
    }
    if (!sub.dirty) {
        sub.dirty = true;
        dirty_sids_.push_back(sid);
    }
    wake_();
}

void ResponderStreams::append_value_row(std::string& out, std::int64_t sid,
                                        const QueuedValue& v) {
    const auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(v.ts);
    if (ms != last_ts_) { // rows written together mostly share their millisecond
        last_ts_ = ms;
        last_ts_text_ = format_time(v.ts);
    }
    // Merged values need the map form, since the short form [sid, value, time] has no place for
    // the count.
    if (v.count > 1) {
        Variant r = Variant::new_map();
        r["sid"] = sid;
        r["value"] = v.value;
        r["ts"] = last_ts_text_;
        r["count"] = v.count;
        out += json::to_wire_json_string(r);
        return;
    }
    out += '[';
    out += std::to_string(sid);
    out += ',';
    append_wire_value(out, v.value);
    out += ",\"";
    out += last_ts_text_; // digits and punctuation only
    out += "\"]";
}

// ---- invoke, set, remove, close ----

void ResponderStreams::invoke(std::int64_t rid, const Variant& request) {
    const Variant* path_v = request.find("path");
    if (!is_valid_request_path(path_v)) {
        respond(closed_response(rid, "invalidPath"));
        return;
    }
    NodePath path(path_v->get_string());
    const TreeNode* node = link_.tree().find(path);
    // A missing node and a node without an action get the same answer.
    if (node == nullptr || !node->action()) {
        respond(closed_response(rid, "permissionDenied", "no action at " + path.to_string()));
        return;
    }
    PermissionLevel permit = permit_of(request);
    if (!permits(permit, node->action()->permission())) {
        respond(closed_response(rid, "permissionDenied",
                                std::string("the action needs ") +
                                    to_dsa_permission(node->action()->permission())));
        return;
    }
    const Variant* params = request.find("params");
    Variant args = params != nullptr && params->is_map() ? *params : Variant::new_map();
    // What the answer needs from the action is copied now, because the node may have changed or
    // gone by the time the result arrives.
    bool declared_columns = !node->action()->columns().empty();
    Variant columns = action_columns(*node->action());
    std::size_t column_count = node->action()->columns().size();
    const bool table = node->action()->get_result_type() == Action::ResultType::Table;
    // A rid can be closed and used again while its first action still runs. If rid 4 ran as number
    // 1 and was invoked again as number 2, the late result of 1 finds 2 in invokes_ and is
    // dropped. The entry has to exist before link_.invoke(), since a result without one counts as
    // closed.
    std::uint64_t number = ++invocation_counter_;
    invokes_[rid] = number;
    std::weak_ptr<char> alive = alive_;
    link_.invoke(path, std::move(args), permit,
                 [this, alive, rid, number, declared_columns, columns = std::move(columns),
                  column_count, table](const ActionValuesResult& result) {
                     // Must come before a member is touched: the callback can outlive this object,
                     // and the captured this is then no longer valid.
                     if (alive.expired())
                         return; // the socket is gone
                     auto it = invokes_.find(rid);
                     if (it == invokes_.end() || it->second != number)
                         return; // closed meanwhile
                     invokes_.erase(it);
                     // the action's changes are on disk before its answer leaves
                     link_.save_pending_now();
                     if (!result.success) {
                         respond(closed_response(rid, "failed",
                                                 result.text.empty() ? "failed" : result.text));
                         return;
                     }
                     Variant response = closed_response(rid);
                     response["columns"] = columns;
                     Variant::ArrayType row;
                     // Declared columns fix the shape of the answer. No values give columns
                     // without updates, a table is cut into rows, and otherwise there is one row,
                     // cut or padded: with three columns, five values keep the first three, and
                     // two values gain an empty cell.
                     if (declared_columns) {
                         if (result.values.empty()) {
                             respond(response);
                             return;
                         }
                         if (table) {
                             response["updates"] = table_rows(result.values, column_count);
                             respond(response);
                             return;
                         }
                         row.assign(result.values.begin(),
                                    result.values.begin() +
                                        static_cast<std::ptrdiff_t>(
                                            std::min(column_count, result.values.size())));
                         row.resize(column_count);
                     } else {
                         row = {Variant(true), Variant(result.text),
                                Variant(Variant::ArrayType(result.values))};
                     }
                     response["updates"] = Variant(Variant::ArrayType{Variant(std::move(row))});
                     respond(response);
                 });
}

void ResponderStreams::set(std::int64_t rid, const Variant& request) {
    const Variant* path_v = request.find("path");
    if (!is_valid_request_path(path_v)) {
        respond(closed_response(rid, "invalidPath"));
        return;
    }
    const Variant* value = request.find("value");
    if (value == nullptr) {
        respond(closed_response(rid, "invalidValue", "no value"));
        return;
    }
    PermissionLevel permit = permit_of(request);
    // A path ending in a key addresses an attribute or config, otherwise the node's value. Values
    // go to link_.write_value() together with the permit; attributes are checked here, since the
    // tree's update() is given no permit.
    auto [path, key] = split_key(path_v->get_string());
    if (key.empty()) {
        std::string refusal;
        std::error_code ec = link_.write_value(path, *value, permit, refusal);
        if (!ec) {
            respond(closed_response(rid));
        } else if (ec == errc::no_such_node) {
            respond(closed_response(rid, "invalidPath", "no node at " + path.to_string()));
        } else if (ec == errc::permission_denied) {
            respond(closed_response(rid, "permissionDenied", "not writable with this permission"));
        } else if (ec == errc::wrong_value_type) {
            const TreeNode* node = link_.tree().find(path);
            respond(closed_response(
                rid, "invalidValue",
                "the node holds values of type " +
                    (node != nullptr ? to_dsa_type(node->type, node->enum_values()) : "?") +
                    ", not " + excerpt(json::to_json_string(*value))));
        } else if (ec == errc::invalid_value) {
            // A refusal text filled in by write_value() is preferred to the general message of the
            // error code.
            respond(closed_response(rid, "invalidValue", refusal.empty() ? ec.message() : refusal));
        } else {
            respond(closed_response(rid, "failed", ec.message()));
        }
        return;
    }
    if (key[0] == '$') {
        respond(closed_response(rid, "permissionDenied", "configs are not writable"));
        return;
    }
    if (link_.tree().find(path) == nullptr) {
        respond(closed_response(rid, "invalidPath", "no node at " + path.to_string()));
        return;
    }
    if (!permits(permit, PermissionLevel::Write)) {
        respond(closed_response(rid, "permissionDenied", "attributes need write"));
        return;
    }
    NodeUpdater updater(path);
    updater.attribute(key, *value);
    std::error_code ec = link_.tree().update(updater);
    respond(ec ? closed_response(rid, "failed", ec.message()) : closed_response(rid));
}

void ResponderStreams::remove(std::int64_t rid, const Variant& request) {
    const Variant* path_v = request.find("path");
    if (!is_valid_request_path(path_v)) {
        respond(closed_response(rid, "invalidPath"));
        return;
    }
    auto [path, key] = split_key(path_v->get_string());
    if (key.empty()) {
        respond(closed_response(rid, "invalidMethod", "nodes cannot be removed"));
        return;
    }
    if (key[0] == '$') {
        respond(closed_response(rid, "permissionDenied", "configs are not removable"));
        return;
    }
    const TreeNode* node = link_.tree().find(path);
    if (node == nullptr) {
        respond(closed_response(rid, "invalidPath", "no node at " + path.to_string()));
        return;
    }
    if (!permits(permit_of(request), PermissionLevel::Write)) {
        respond(closed_response(rid, "permissionDenied", "attributes need write"));
        return;
    }
    // Removing an attribute that is not there succeeds, so a repeated request gets the same
    // answer. The key starts with "@" here, as split_key() yields no other kind once "$" is ruled
    // out.
    if (node->find_prop(key) != nullptr) {
        NodeUpdater updater(path);
        updater.remove_config(key);
        link_.tree().update(updater);
    }
    respond(closed_response(rid));
}

void ResponderStreams::close(std::int64_t rid) {
    // A rid is in lists_ or in invokes_, not in both, because handle_request() turns down an open
    // one. The index entry goes first, as the path is read from the stream. Closing a rid that is
    // not open changes nothing, and no answer is sent.
    auto list = lists_.find(rid);
    if (list != lists_.end()) {
        auto range = list_rids_.equal_range(list->second.path.to_string());
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == rid) {
                list_rids_.erase(it);
                break;
            }
        }
        lists_.erase(list); // a stale entry in dirty_lists_ is skipped when collected
        return;
    }
    invokes_.erase(rid); // the action runs on; its result is dropped
}

// ---- collect ----

bool ResponderStreams::has_pending() const noexcept {
    // Can be true for stale entries alone, left by closed lists or dropped sids; collect() then
    // clears them and may add no message.
    return !ready_.empty() || !dirty_lists_.empty() || !dirty_sids_.empty();
}

// Moves to the next kind once the one before is empty, so the answer to a subscribe precedes its
// first value. What does not fit stays queued for a later call.
void ResponderStreams::collect(std::vector<std::string>& out, std::size_t budget) {
    std::size_t used = 0;
    // An answer larger than the whole budget still goes if out is empty, or it would block the
    // queue for good. Otherwise, with a budget of 100 and 61 used, an answer of 50 bytes makes 111
    // and waits.
    auto fits = [&](std::size_t size) { return out.empty() || used + size <= budget; };
    while (!ready_.empty() && fits(ready_.front().size())) {
        used += ready_.front().size() + 1;
        out.push_back(std::move(ready_.front()));
        ready_.pop_front();
    }
    if (!ready_.empty())
        return;
    // A list's size is known once it is encoded, so the last one may overrun the budget: at 990 of
    // 1000, a list of 5000 bytes still goes out whole.
    while (!dirty_lists_.empty() && used < budget) {
        std::int64_t rid = dirty_lists_.front();
        dirty_lists_.pop_front();
        auto it = lists_.find(rid);
        // Besides closed lists this skips double entries: a rid closed and listed again while
        // queued stands in dirty_lists_ twice, and the first entry has cleared the flag when the
        // second is reached.
        if (it == lists_.end() || !it->second.dirty)
            continue;
        ListStream& s = it->second;
        s.dirty = false;
        Variant rows = list_rows(s);
        if (rows.get_array().empty() && s.started)
            continue;
        Variant response = Variant::new_map();
        response["rid"] = rid;
        if (!s.started)
            response["stream"] = "open";
        response["updates"] = std::move(rows);
        // Set after list_rows(), which builds the full rows because the flag is still unset, and
        // after the "open" mark that the first message carries.
        s.started = true;
        out.push_back(json::to_wire_json_string(response));
        used += out.back().size() + 1;
    }
    if (!dirty_lists_.empty())
        return;
    // Value rows are written straight into the response text, each encoded once.
    std::string rows;
    while (!dirty_sids_.empty() && used + rows.size() < budget) {
        std::int64_t sid = dirty_sids_.front();
        auto it = subscriptions_.find(sid);
        if (it == subscriptions_.end()) {
            dirty_sids_.pop_front();
            continue;
        }
        Subscription& sub = it->second;
        while (!sub.values.empty() && used + rows.size() < budget) {
            // The first row opens the message and later ones add a comma, so without values no
            // message is begun. The rows of all subscriptions written in this call share it.
            rows += rows.empty() ? "{\"rid\":0,\"updates\":[" : ",";
            append_value_row(rows, sid, sub.values.front());
            sub.values.pop_front();
            --queued_values_;
        }
        // The budget ended within this subscription. It keeps its place at the front and its dirty
        // flag, so the next call goes on with its following value in order.
        if (!sub.values.empty())
            break;
        sub.dirty = false;
        dirty_sids_.pop_front();
    }
    if (!rows.empty()) {
        rows += "]}";
        out.push_back(std::move(rows));
    }
}

} // namespace tervik::pellum_sdk::dsa
