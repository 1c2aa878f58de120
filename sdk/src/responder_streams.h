#pragma once

// The responder half of one WebSocket session: the broker's list streams, value subscriptions,
// invocations, set and remove requests on the link's node tree. Executor only, like the tree.
//
// Responses are not written here; the session pulls them with collect(). What is ready at once
// (closed replies, errors, action results) waits in a FIFO; list changes and values are kept per
// stream and turned into rows only when collected, so that while the socket is busy or paused
// several changes of one list key merge into one row and a QoS 0 subscription keeps only its
// newest value.

#include "link_impl.h"
#include "node_tree.h"
#include "wire_format.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tervik::pellum_sdk::dsa {

// Values queued for one QoS >= 1 subscription before they are rolled into one.
constexpr std::size_t MAX_QUEUED_VALUES = 256;

class ResponderStreams final : public ITreeListener {
  public:
    // `wake` is called whenever something new can be collected.
    ResponderStreams(LinkImpl& link, std::function<void()> wake, LogLimiter& log);
    ~ResponderStreams() override;
    ResponderStreams(const ResponderStreams&) = delete;
    ResponderStreams& operator=(const ResponderStreams&) = delete;

    // One element of a message's "requests" array.
    void handle_request(const Variant& request);
    // Closes a request that could not be read (say, too large) with a "failed" error, unless
    // its rid is open.
    void refuse_request(std::int64_t rid, const std::string& text);

    // Appends ready responses (JSON texts) to `out` while `budget` (bytes) lasts; the first one
    // is taken even if it alone is larger. Immediate responses come first, then list updates,
    // then one rid 0 response with value rows.
    void collect(std::vector<std::string>& out, std::size_t budget);
    bool has_pending() const noexcept;
    // Responses and value rows waiting: the session's bound on what a slow broker may pile up.
    std::size_t backlog() const noexcept { return ready_.size() + queued_values_; }

    void on_node_added(const NodePath& path) override;
    void on_node_removed(const NodePath& path) override;
    void on_node_changed(const NodePath& path, const std::string& key) override;
    void on_value_changed(const NodePath& path, const TreeNode& node) override;

  private:
    struct ListStream {
        NodePath path;
        bool started = false;       // the first response went out
        bool resync = false;        // send the whole state again (node added, removed or re-added)
        bool shown_missing = false; // the requester was told the node does not exist
        bool dirty = false;         // in dirty_lists_
        std::vector<std::string> changed; // keys changed since the last response, no repeats
    };
    struct QueuedValue {
        Variant value;
        std::chrono::system_clock::time_point ts;
        std::uint64_t count = 1;
    };
    struct Subscription {
        NodePath path;
        int qos = 0;
        bool dirty = false;
        std::deque<QueuedValue> values;
    };

    void list(std::int64_t rid, const Variant& request);
    void subscribe(std::int64_t rid, const Variant& request);
    void unsubscribe(std::int64_t rid, const Variant& request);
    void invoke(std::int64_t rid, const Variant& request);
    void set(std::int64_t rid, const Variant& request);
    void remove(std::int64_t rid, const Variant& request);
    void close(std::int64_t rid);

    void respond(const Variant& response);
    void mark_list(std::int64_t rid, ListStream& s);
    void list_key_changed(const NodePath& node_path, const std::string& key);
    void lists_resync(const NodePath& path);
    // A node appeared or disappeared: its own list, its parent's row, and the grandparent's
    // row of the parent.
    void lists_node_came_or_went(const NodePath& path);
    void queue_value(std::int64_t sid, Subscription& sub, const TreeNode& node);
    void drop_subscription(std::int64_t sid);
    Variant list_rows(ListStream& s);
    // One value row of a rid 0 response, as JSON text.
    void append_value_row(std::string& out, std::int64_t sid, const QueuedValue& v);

    LinkImpl& link_;
    std::function<void()> wake_;
    LogLimiter& log_;
    // Invocation completions hold a weak reference to this: they are dropped once it is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();

    std::deque<std::string> ready_;
    std::map<std::int64_t, ListStream> lists_;           // rid -> stream
    std::multimap<std::string, std::int64_t> list_rids_; // node path -> rids
    std::deque<std::int64_t> dirty_lists_;
    std::map<std::int64_t, Subscription> subscriptions_; // sid -> subscription
    std::map<std::string, std::int64_t> sid_by_path_;
    std::deque<std::int64_t> dirty_sids_;
    std::size_t queued_values_ = 0;
    // The last row time written and its text.
    std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds> last_ts_{};
    std::string last_ts_text_;
    std::map<std::int64_t, std::uint64_t> invokes_; // open rid -> invocation number
    std::uint64_t invocation_counter_ = 0;
};

} // namespace tervik::pellum_sdk::dsa
