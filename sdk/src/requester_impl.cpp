#include "link_impl.h"

#include "pellum_sdk/error.h"

#include <set>

namespace tervik::pellum_sdk {

std::int32_t RequesterImpl::next_sid() {
    // sids stay unique among live subscriptions and wrap before the int32 limit.
    for (;;) {
        last_sid_ = last_sid_ >= 0x7FFFFFFF ? 1 : last_sid_ + 1;
        if (path_by_sid_.count(last_sid_) == 0) return last_sid_;
    }
}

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
            if (transport_ != nullptr) queue_subscribe(it->first);
        }
        if (on_done) link_.post([ec, on_done = std::move(on_done)] { on_done(ec); });
    });
}

void RequesterImpl::unsubscribe(const std::vector<NodePath>& paths,
                                std::function<void(const std::error_code&)> on_done) {
    link_.post([this, paths, on_done = std::move(on_done)]() mutable {
        std::vector<std::int32_t> sids;
        for (const auto& p : paths) {
            auto it = by_path_.find(p.to_string());
            if (it == by_path_.end()) continue;
            // One still waiting for the flush was never sent; the flush skips it now.
            if (it->second.sent) sids.push_back(it->second.sid);
            path_by_sid_.erase(it->second.sid);
            by_path_.erase(it);
        }
        if (transport_ != nullptr && !sids.empty()) transport_->send_unsubscribe(sids);
        if (on_done) link_.post([on_done = std::move(on_done)] { on_done(std::error_code()); });
    });
}

void RequesterImpl::queue_subscribe(const std::string& path) {
    pending_.push_back(path);
    if (flush_posted_) return;
    flush_posted_ = true;
    link_.post([this] { flush_subscribes(); });
}

void RequesterImpl::flush_subscribes() {
    flush_posted_ = false;
    std::vector<std::string> paths;
    paths.swap(pending_);
    if (transport_ == nullptr) return; // sent again in full with the next transport
    send_in_batches(paths);
}

void RequesterImpl::send_in_batches(const std::vector<std::string>& paths) {
    std::vector<IRequesterTransport::SubscribeEntry> batch;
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

void RequesterImpl::set_transport(IRequesterTransport* transport) {
    transport_ = transport;
    pending_.clear(); // everything goes again below, or with the next transport
    for (auto& [handle, l] : lists_) l.rid = 0;
    for (auto& [text, s] : by_path_) s.sent = false;
    if (transport_ == nullptr) return;
    std::vector<std::string> all;
    all.reserve(by_path_.size());
    for (const auto& [text, s] : by_path_) all.push_back(text);
    send_in_batches(all);
    for (auto& [handle, l] : lists_) l.rid = transport_->send_list(l.path, handle);
}

std::uint64_t RequesterImpl::list(const NodePath& path, ListUpdateCallback on_update) {
    const std::uint64_t handle = ++last_list_;
    link_.post([this, handle, path, on_update = std::move(on_update)]() mutable {
        List& l = lists_[handle];
        l.path = path;
        l.on_update = std::move(on_update);
        if (transport_ != nullptr) l.rid = transport_->send_list(path, handle);
    });
    return handle;
}

void RequesterImpl::close_list(std::uint64_t handle) {
    link_.post([this, handle] {
        auto it = lists_.find(handle);
        if (it == lists_.end()) return;
        if (transport_ != nullptr && it->second.rid != 0) transport_->send_close(it->second.rid);
        lists_.erase(it);
    });
}

void RequesterImpl::set(const NodePath& path, const Variant& value,
                        std::function<void(const std::error_code&)> on_done) {
    link_.post([this, path, value, on_done = std::move(on_done)]() mutable {
        if (transport_ == nullptr) {
            if (on_done) on_done(make_error_code(errc::not_connected));
            return;
        }
        transport_->send_set(path, value, std::move(on_done));
    });
}

void RequesterImpl::deliver_list(std::uint64_t handle, const Variant& response) {
    auto it = lists_.find(handle);
    if (it == lists_.end() || !it->second.on_update) return; // closed meanwhile
    ListUpdate update;
    update.path = it->second.path;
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
    auto callback = it->second.on_update; // it may close the list while it runs
    callback(update);
}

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
