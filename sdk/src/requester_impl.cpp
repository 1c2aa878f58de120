#include "link_impl.h"

#include "pellum_sdk/error.h"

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
            if (transport_ != nullptr) transport_->send_subscribe(path, it->second.sid, qos);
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
            sids.push_back(it->second.sid);
            path_by_sid_.erase(it->second.sid);
            by_path_.erase(it);
        }
        if (transport_ != nullptr && !sids.empty()) transport_->send_unsubscribe(sids);
        if (on_done) link_.post([on_done = std::move(on_done)] { on_done(std::error_code()); });
    });
}

void RequesterImpl::set_transport(IRequesterTransport* transport) {
    transport_ = transport;
    if (transport_ == nullptr) return;
    for (const auto& [text, s] : by_path_) transport_->send_subscribe(s.path, s.sid, s.qos);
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
