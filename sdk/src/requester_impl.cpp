/*
 * Keeps a requester's value subscriptions and node listings, and sends them through whichever
 * transport is currently set. Public calls post their work to the link, so the maps are changed in
 * posted turns; set_transport and the deliver functions work on them directly. Subscriptions are
 * keyed by path with a second index from sid to path, and the two must be changed together. Lists
 * of one path share one stream, which caches the rows received so that a later list can be
 * answered locally. Both kinds outlive a transport: set_transport sends them again, while a set()
 * without a transport fails at once.
 */
#include "link_impl.h"

#include "pellum_sdk/error.h"

#include <set>

namespace tervik::pellum_sdk {

// The limit is tested before adding, so the signed counter never overflows: after 2147483647 the
// next candidate is 1, and if a live subscription still holds 1 the loop moves on to 2.
std::int32_t RequesterImpl::next_sid() {
    // sids stay unique among live subscriptions and wrap before the int32 limit.
    for (;;) {
        last_sid_ = last_sid_ >= 0x7FFFFFFF ? 1 : last_sid_ + 1;
        if (path_by_sid_.count(last_sid_) == 0) return last_sid_;
    }
}

// A second subscribe for a path keeps its sid and replaces the QoS and callback. on_done reports
// only whether the request was accepted here (a root path gives invalid_path); it does not wait
// for the broker.
void RequesterImpl::subscribe(const NodePath& path, QoS qos, SubscriptionUpdateCallback on_update,
                              std::function<void(const std::error_code&)> on_done) {
    link_.post([this, path, qos, on_update = std::move(on_update), on_done = std::move(on_done)]() mutable {
        std::error_code ec;
        if (path.is_root()) {
            ec = make_error_code(errc::invalid_path);
        } else {
            auto it = by_path_.find(path.to_string());
            if (it == by_path_.end()) {
                Subscription s{path, qos, next_sid(), std::move(on_update)};
                path_by_sid_[s.sid] = path.to_string();
                it = by_path_.emplace(path.to_string(), std::move(s)).first;
            } else {
                it->second.qos = qos;
                it->second.on_update = std::move(on_update);
            }
            // Without a transport the entry just stays in by_path_, and set_transport sends it
            // later.
            if (transport_ != nullptr) queue_subscribe(it->first);
        }
        if (on_done) link_.post([ec, on_done = std::move(on_done)] { on_done(ec); });
    });
}

// Paths without a subscription are skipped, and so is the second mention of a path, because the
// first has already erased the entry. on_done gets success in these cases too.
void RequesterImpl::unsubscribe(const std::vector<NodePath>& paths,
                                std::function<void(const std::error_code&)> on_done) {
    link_.post([this, paths, on_done = std::move(on_done)]() mutable {
        std::vector<std::int32_t> sids;
        for (const auto& p : paths) {
            auto it = by_path_.find(p.to_string());
            if (it == by_path_.end()) continue;
            // One still waiting for the flush was never sent; the flush skips it now.
            if (it->second.sent) sids.push_back(it->second.sid);
            // The sid is read through the iterator, so this index has to be cleaned before
            // by_path_ drops the entry. From here on, deliver ignores updates for that sid.
            path_by_sid_.erase(it->second.sid);
            by_path_.erase(it);
        }
        if (transport_ != nullptr && !sids.empty()) transport_->send_unsubscribe(sids);
        if (on_done) link_.post([on_done = std::move(on_done)] { on_done(std::error_code()); });
    });
}

// Gathers subscribes into one flush: three calls before the flush runs leave three paths in
// pending_ but post one task.
void RequesterImpl::queue_subscribe(const std::string& path) {
    pending_.push_back(path);
    if (flush_posted_) return;
    flush_posted_ = true;
    link_.post([this] { flush_subscribes(); });
}

void RequesterImpl::flush_subscribes() {
    // Cleared before any early return; otherwise queue_subscribe would believe a flush is still
    // coming and would never post another.
    flush_posted_ = false;
    std::vector<std::string> paths;
    paths.swap(pending_);
    if (transport_ == nullptr) return; // sent again in full with the next transport
    send_in_batches(paths);
}

// Needs a transport, which both callers check first. If SUBSCRIBE_BATCH were 100, 250 distinct
// live paths would go out as 100, 100 and 50.
void RequesterImpl::send_in_batches(const std::vector<std::string>& paths) {
    std::vector<IRequesterTransport::SubscribeEntry> batch;
    // Spans all batches of the call, so a path that was subscribed, dropped and subscribed again
    // before the flush goes out once, with its newest sid.
    std::set<std::string> seen;
    for (const auto& text : paths) {
        auto it = by_path_.find(text);
        if (it == by_path_.end() || !seen.insert(text).second) continue; // gone, or listed twice
        // The current sid and QoS: a later subscribe of the same turn replaced them.
        batch.push_back({it->second.path, it->second.sid, it->second.qos});
        it->second.sent = true;
        if (batch.size() == SUBSCRIBE_BATCH) {
            transport_->send_subscribe(batch);
            batch.clear();
        }
    }
    if (!batch.empty()) transport_->send_subscribe(batch);
}

// Null means the connection is gone: subscriptions and streams are kept but marked as unsent. The
// cached list state stays as well, so a list that joins before the new answer gets the last known
// rows.
void RequesterImpl::set_transport(IRequesterTransport* transport) {
    transport_ = transport;
    pending_.clear(); // everything goes again below, or with the next transport
    for (auto& [text, stream] : list_streams_) {
        stream.rid = 0;
        stream.closed = false; // asked again on the next socket, refused ones too
    }
    // Reset before the null check, so that an unsubscribe while offline, or before the resend,
    // does not name a sid the new transport was never given.
    for (auto& [text, s] : by_path_) s.sent = false;
    if (transport_ == nullptr) return;
    std::vector<std::string> all;
    all.reserve(by_path_.size());
    for (const auto& [text, s] : by_path_) all.push_back(text);
    send_in_batches(all);
    // The broker answers each with the whole state again (starting with "$is").
    for (auto& [text, stream] : list_streams_) open_stream(stream);
}

namespace {

// The update a list response means to a requester.
ListUpdate parse_list_response(const NodePath& path, const Variant& response) {
    ListUpdate update;
    update.path = path;
    // A null "error" counts as no error. The text is "msg" if it is a string, else "type", else
    // the word "error", which is also what a non-map error gives. Rows in the same response are
    // still read.
    if (const Variant* error = response.find("error"); error != nullptr && !error->is_null()) {
        const Variant* msg = error->is_map() ? error->find("msg") : nullptr;
        const Variant* type = error->is_map() ? error->find("type") : nullptr;
        update.error = msg != nullptr && msg->is_string() ? msg->get_string()
                       : type != nullptr && type->is_string() ? type->get_string()
                                                               : std::string("error");
        update.gone = true;
    }
    if (const Variant* rows = response.find("updates"); rows != nullptr && rows->is_array()) {
        for (const auto& row : rows->get_array()) {
            // Rows come in two shapes: an array such as ["$is", "node"], or a map with "name" and
            // either "value" or "change". Rows of another form are ignored, and a map without
            // "value" reports a default Variant.
            if (row.is_array() && row.get_array().size() >= 2 && row.get_array()[0].is_string()) {
                const std::string& name = row.get_array()[0].get_string();
                if (name == "$is") update.reset = true;
                if (name == "$disconnectedTs") update.gone = true;
                update.changed.emplace_back(name, row.get_array()[1]);
            } else if (row.is_map()) {
                const Variant* name = row.find("name");
                const Variant* change = row.find("change");
                if (name != nullptr && name->is_string() && change != nullptr &&
                    change->is_string() && change->get_string() == "remove") {
                    if (name->get_string() == "$disconnectedTs") continue; // it is back
                    update.removed.push_back(name->get_string());
                } else if (name != nullptr && name->is_string()) {
                    const Variant* value = row.find("value");
                    update.changed.emplace_back(name->get_string(),
                                                value != nullptr ? *value : Variant());
                }
            }
        }
    }
    return update;
}

bool is_closed_response(const Variant& response) {
    const Variant* stream = response.find("stream");
    return stream != nullptr && stream->is_string() && stream->get_string() == "closed";
}

} // namespace

// With no transport this does nothing, and set_transport opens the stream later. The rid is
// renewed with each opening, while stream.id stays the same for the stream's life.
void RequesterImpl::open_stream(ListStream& stream) {
    if (transport_ != nullptr) stream.rid = transport_->send_list(stream.path, stream.id);
}

std::uint64_t RequesterImpl::list(const NodePath& path, ListUpdateCallback on_update) {
    // Taken before posting so the caller has it at once; the entry in lists_ appears only when the
    // posted work runs.
    const std::uint64_t handle = ++last_list_;
    link_.post([this, handle, path, on_update = std::move(on_update)]() mutable {
        const std::string text = path.to_string();
        List& l = lists_[handle];
        l.path = text;
        l.on_update = std::move(on_update);
        auto it = list_streams_.find(text);
        if (it == list_streams_.end()) {
            ListStream stream;
            stream.path = path;
            stream.id = ++last_stream_;
            it = list_streams_.emplace(text, std::move(stream)).first;
            // Path and handle are registered before the request goes out, because deliver_list and
            // fan_out drop an answer whose id or handles they can't find.
            stream_paths_[it->second.id] = text;
            it->second.handles.insert(handle);
            open_stream(it->second);
            return;
        }
        ListStream& stream = it->second;
        stream.handles.insert(handle);
        if (stream.closed) {
            // Refused before: ask again; every handle of the path hears the new answer.
            stream.closed = false;
            // Forgets the old state so that lists joining before the new answer wait for it
            // instead of getting outdated rows.
            stream.has_state = false;
            stream.state.clear();
            open_stream(stream);
            return;
        }
        if (!stream.has_state) return; // the first answer is on its way to every handle
        // The state so far, as the broker's first answer would give it: "$is" first, then the
        // other configs, the attributes and the children.
        Variant::ArrayType rows;
        rows.reserve(stream.state.size());
        // Each pass walks the whole map and takes one group, so "$is", "$name", "@unit" and "pump"
        // come out in that order whatever the map's own order is.
        const auto add_rows = [&](auto&& pick) {
            for (const auto& [name, value] : stream.state) {
                if (pick(name)) rows.push_back(Variant(Variant::ArrayType{Variant(name), value}));
            }
        };
        add_rows([](const std::string& name) { return name == "$is"; });
        // name[0] is a real character, as apply_to_state never stores an empty name. A
        // "$disconnectedTs" kept in the state is replayed here and marks the update as gone.
        add_rows([](const std::string& name) { return name != "$is" && name[0] == '$'; });
        add_rows([](const std::string& name) { return name[0] == '@'; });
        add_rows([](const std::string& name) { return name[0] != '$' && name[0] != '@'; });
        Variant response = Variant::new_map();
        response["updates"] = Variant(std::move(rows));
        // Only the new handle is served; the others have already heard these rows.
        fan_out(stream.id, response, {handle});
    });
    return handle;
}

// An unknown or already closed handle is ignored. The broker is told only when the last handle of
// the path goes.
void RequesterImpl::close_list(std::uint64_t handle) {
    link_.post([this, handle] {
        auto it = lists_.find(handle);
        if (it == lists_.end()) return;
        // Looked up before the erase below, which destroys the path text it needs.
        auto stream = list_streams_.find(it->second.path);
        lists_.erase(it);
        if (stream == list_streams_.end()) return;
        stream->second.handles.erase(handle);
        if (!stream->second.handles.empty()) return; // others still follow the path
        // A rid of 0 or a closed stream leaves nothing to close at the broker.
        if (transport_ != nullptr && stream->second.rid != 0 && !stream->second.closed) {
            transport_->send_close(stream->second.rid);
        }
        stream_paths_.erase(stream->second.id);
        list_streams_.erase(stream);
    });
}

void RequesterImpl::set(const NodePath& path, const Variant& value,
                        std::function<void(const std::error_code&)> on_done) {
    link_.post([this, path, value, on_done = std::move(on_done)]() mutable {
        // Nothing is queued for later: the value is dropped and on_done runs within this turn.
        if (transport_ == nullptr) {
            if (on_done) on_done(make_error_code(errc::not_connected));
            return;
        }
        transport_->send_set(path, value, std::move(on_done));
    });
}

// Folds a response into the cached state that list() replays. Rows apply in order, so with {a, b}
// cached, "$is" followed by c leaves {"$is", c}.
void RequesterImpl::apply_to_state(ListStream& stream, const Variant& response) {
    const Variant* rows = response.find("updates");
    if (rows == nullptr || !rows->is_array()) return;
    for (const auto& row : rows->get_array()) {
        if (row.is_array() && row.get_array().size() >= 2 && row.get_array()[0].is_string()) {
            const std::string& name = row.get_array()[0].get_string();
            if (name.empty()) continue;
            if (name == "$is" || (name == "$disconnectedTs" && row.get_array()[1].is_string())) {
                // A whole new state follows, or the node is gone: what was listed is not there.
                stream.state.clear();
                // Set only here, so rows that arrive before any "$is" are stored but do not yet
                // count as a state to replay.
                stream.has_state = true;
            }
            stream.state[name] = row.get_array()[1];
        } else if (row.is_map()) {
            const Variant* name = row.find("name");
            if (name == nullptr || !name->is_string() || name->get_string().empty()) continue;
            const Variant* change = row.find("change");
            if (change != nullptr && change->is_string() && change->get_string() == "remove") {
                stream.state.erase(name->get_string());
            } else {
                const Variant* value = row.find("value");
                stream.state[name->get_string()] = value != nullptr ? *value : Variant();
            }
        }
    }
}

// An empty `only` means all handles of the stream. The response is parsed once and the same update
// goes to each.
void RequesterImpl::fan_out(std::uint64_t stream_id, const Variant& response,
                            const std::set<std::uint64_t>& only) {
    auto text = stream_paths_.find(stream_id);
    if (text == stream_paths_.end()) return;
    auto stream = list_streams_.find(text->second);
    if (stream == list_streams_.end()) return;
    const ListUpdate update = parse_list_response(stream->second.path, response);
    // Path and handles are copied because closing the last list erases the stream and its map
    // entries; the loop uses no iterator into them.
    const std::string path = text->second;
    // A callback may open or close lists (its own or others) while it runs.
    const std::set<std::uint64_t> handles = only.empty() ? stream->second.handles : only;
    for (const std::uint64_t handle : handles) {
        auto it = lists_.find(handle);
        // Looked up afresh for each handle, since an earlier callback may have closed it.
        if (it == lists_.end() || it->second.path != path || !it->second.on_update) continue;
        // The copy keeps the function alive if its own list is closed during the call.
        auto callback = it->second.on_update;
        callback(update);
    }
}

void RequesterImpl::deliver_list(std::uint64_t stream_id, const Variant& response) {
    auto text = stream_paths_.find(stream_id);
    if (text == stream_paths_.end()) return; // closed meanwhile
    auto stream = list_streams_.find(text->second);
    if (stream == list_streams_.end()) return;
    if (is_closed_response(response)) {
        stream->second.closed = true; // the broker freed the rid
        stream->second.rid = 0;
    }
    // Applied before the callbacks run, so a list joining from one of them gets these rows too.
    apply_to_state(stream->second, response);
    fan_out(stream_id, response);
}

// The receiver sees the path it subscribed with, whatever path the incoming update carries. After
// dropping and subscribing again the sid differs, so late updates for the old one end at the first
// lookup.
void RequesterImpl::deliver(std::int32_t sid, const SubscriptionUpdate& update) {
    auto it = path_by_sid_.find(sid);
    if (it == path_by_sid_.end()) return; // late update of a dropped subscription
    auto sub = by_path_.find(it->second);
    if (sub == by_path_.end() || !sub->second.on_update) return;
    SubscriptionUpdate copy = update;
    copy.path = sub->second.path;
    // Copy the callback: it may unsubscribe (and so destroy the entry) while it runs.
    auto callback = sub->second.on_update;
    callback(copy);
}

} // namespace tervik::pellum_sdk
