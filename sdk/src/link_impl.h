#pragma once

// Internal runtime behind Link: the executor, the node tree, the responder and requester
// front-ends, persistence and the broker connection.

#include "instance_lock.h"
#include "node_store.h"
#include "node_tree.h"
#include "pellum_sdk/link.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tervik::pellum_sdk {

class LinkImpl;

// The wire side of the link; implemented by the broker connection.
class ILinkConnection {
  public:
    virtual ~ILinkConnection() = default;
    // Both are called on the executor.
    virtual void start() = 0;
    virtual void stop() = 0;
};

// Creates the broker connection for `link` (null when no broker is configured).
std::unique_ptr<ILinkConnection> make_link_connection(LinkImpl& link);

// Sends the requester's subscriptions; set by the connection while it is connected.
class IRequesterTransport {
  public:
    struct SubscribeEntry {
        NodePath path;
        std::int32_t sid = 0;
        QoS qos = QoS::None;
    };
    virtual ~IRequesterTransport() = default;
    // One subscribe request for all `entries` (not empty).
    virtual void send_subscribe(const std::vector<SubscribeEntry>& entries) = 0;
    virtual void send_unsubscribe(const std::vector<std::int32_t>& sids) = 0;
    // Returns the rid of the list request; responses go to RequesterImpl::deliver_list with
    // `stream` (the requester's id of the list stream of that path).
    virtual std::int64_t send_list(const NodePath& path, std::uint64_t stream) = 0;
    virtual void send_close(std::int64_t rid) = 0;
    // A set request; `on_done` gets the broker's answer (or 9003 when the session ends first).
    virtual void send_set(const NodePath& path, const Variant& value,
                          std::function<void(const std::error_code&)> on_done) = 0;
};

class RequesterImpl final : public IRequester {
  public:
    struct Subscription {
        NodePath path;
        QoS qos = QoS::None;
        std::int32_t sid = 0;
        SubscriptionUpdateCallback on_update;
        bool sent = false; // subscribed on the current transport
    };
    // Paths per subscribe request.
    static constexpr std::size_t SUBSCRIBE_BATCH = 256;

    explicit RequesterImpl(LinkImpl& link) : link_(link) {}

    void subscribe(const NodePath& path, QoS qos, SubscriptionUpdateCallback on_update,
                   std::function<void(const std::error_code&)> on_done) override;
    void unsubscribe(const std::vector<NodePath>& paths,
                     std::function<void(const std::error_code&)> on_done) override;
    std::uint64_t list(const NodePath& path, ListUpdateCallback on_update) override;
    void close_list(std::uint64_t handle) override;
    void set(const NodePath& path, const Variant& value,
             std::function<void(const std::error_code&)> on_done) override;

    // Executor only.
    void deliver_list(std::uint64_t stream, const Variant& response);
    void set_transport(IRequesterTransport* transport);
    void deliver(std::int32_t sid, const SubscriptionUpdate& update);
    const std::map<std::string, Subscription>& subscriptions() const noexcept { return by_path_; }

  private:
    std::int32_t next_sid();
    // Subscribes made in one executor turn go out together: the first one posts the flush.
    void queue_subscribe(const std::string& path);
    void flush_subscribes();
    void send_in_batches(const std::vector<std::string>& paths);
    LinkImpl& link_;
    // Executor-confined.
    std::map<std::string, Subscription> by_path_;
    std::map<std::int32_t, std::string> path_by_sid_;
    std::int32_t last_sid_ = 0;
    std::vector<std::string> pending_; // paths to (re)subscribe at the next flush, in order
    bool flush_posted_ = false;
    // A broker keeps one list stream per path and requester: a second list request of a path
    // takes the stream over, and the earlier request hears nothing more. So every path is
    // listed once, whatever the number of handles, and each update goes to every handle of the
    // path. The state seen so far is kept, so a handle opened later starts with it at once.
    struct ListStream {
        NodePath path;
        std::uint64_t id = 0;
        std::int64_t rid = 0;  // on the current transport; 0 none
        bool closed = false;   // the broker ended the stream (an error)
        bool has_state = false; // a full state arrived since the (re)open
        // The node as listed: configs, attributes and children, by name.
        std::map<std::string, Variant> state;
        std::set<std::uint64_t> handles; // in the order they were opened
    };
    struct List {
        std::string path; // key of its ListStream
        ListUpdateCallback on_update;
    };
    // Sends the list request of `stream` on the current transport, if any.
    void open_stream(ListStream& stream);
    void apply_to_state(ListStream& stream, const Variant& response);
    // Every handle of the stream (open when its turn comes) gets `response`.
    void fan_out(std::uint64_t stream_id, const Variant& response,
                 const std::set<std::uint64_t>& only = {});
    std::map<std::uint64_t, List> lists_;              // by handle
    std::map<std::string, ListStream> list_streams_;   // by path text
    std::map<std::uint64_t, std::string> stream_paths_; // stream id -> path text
    std::uint64_t last_stream_ = 0;
    std::atomic<std::uint64_t> last_list_{0}; // handles are made on any thread
    IRequesterTransport* transport_ = nullptr;
};

class ResponderImpl final : public IResponder {
  public:
    explicit ResponderImpl(LinkImpl& link) : link_(link) {}

    void add_node_creation_callback(const std::string& pattern, NodePathCreationCallback callback) override;
    void add_node_creation_callback(const std::string& pattern, NodeInfoCreationCallback callback) override;
    void remove_node_creation_callback(const std::string& pattern) override;
    void set_children_provider(const std::string& pattern, ChildrenProvider provider) override;
    std::uint64_t register_callback(const NodePath& path, ValueWriteCallback callback) override;
    std::uint64_t register_write_check(const NodePath& path, ValueWriteCheck check) override;
    void unregister_callback(std::uint64_t handle) override;
    void add_node(NodeBuilder&& builder, AddNodePathsCallback callback) override;
    void add_node(NodeBuilder&& builder, AddNodeInfosCallback callback) override;
    void remove_node(const NodePath& path, CompletionCallback callback) override;
    void update_node(NodeUpdater&& updater, CompletionCallback callback) override;
    void exists(const NodePath& path, std::function<void(bool, const std::error_code&)> callback) override;
    void enumerate_children(const NodePath& path,
                            std::function<void(const std::vector<NodePath>&, const std::error_code&)> callback) override;
    void get_value(const NodePath& path, std::function<void(const Variant&, const std::error_code&)> callback) override;
    void set_value(const NodePath& path, const Variant& value, CompletionCallback callback) override;
    void set_value(const NodePath& path, Variant&& value, CompletionCallback callback) override;
    void set_value(const NodePath& path, const Variant& value, std::chrono::system_clock::time_point ts,
                   CompletionCallback callback) override;
    void set_value(const NodePath& path, Variant&& value, std::chrono::system_clock::time_point ts,
                   CompletionCallback callback) override;
    void get_config(const NodePath& path, const std::string& key,
                    std::function<void(const Variant&, const std::error_code&)> callback) override;
    void get_attribute(const NodePath& path, const std::string& key,
                       std::function<void(const Variant&, const std::error_code&)> callback) override;
    void get_node_info(const NodePath& path,
                       std::function<void(const NodeInfo&, const std::error_code&)> callback) override;
    void create_node_or_set_value(NodeCreateOrSetValueDescription&& description,
                                  CompletionCallback callback) override;

  private:
    // A queued operation or completion: move-only, called once.
    class Task {
      public:
        template <typename F>
        explicit Task(F&& fn) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(fn))) {}
        void operator()() { impl_->run(); }

      private:
        struct Base {
            virtual ~Base() = default;
            virtual void run() = 0;
        };
        template <typename F> struct Impl final : Base {
            explicit Impl(F&& f) : fn(std::move(f)) {}
            void run() override { fn(); }
            F fn;
        };
        std::unique_ptr<Base> impl_;
    };

    // Runs `op` on the executor after every operation queued before it. Operations that arrive
    // while the executor is busy run together in one executor turn: one posted handler per
    // batch instead of one per operation (a busy endpoint issues thousands of writes per second).
    // Safe from any thread.
    template <typename F> void queue(F&& op) {
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            ops_.emplace_back(std::forward<F>(op));
            if (drain_posted_) return;
            drain_posted_ = true;
        }
        post_drain();
    }
    // Executor only, inside an operation: `done` runs after this batch of operations, together
    // with the other completions of the batch: right after the batch when it made no node that
    // a creation callback waits for, else in one handler posted behind those callbacks.
    template <typename F> void complete(F&& done) { completions_.emplace_back(std::forward<F>(done)); }
    void post_drain();
    void drain();

    LinkImpl& link_;
    std::mutex queue_mutex_; // guards ops_ and drain_posted_; a leaf lock, no task runs under it
    std::vector<Task> ops_;
    bool drain_posted_ = false;
    // Executor-confined: the batch being run, the completions of the operations run so far, and
    // emptied completion batches kept for their storage.
    std::vector<Task> running_;
    std::vector<Task> completions_;
    std::vector<std::vector<Task>> spare_batches_;
};

class LinkImpl {
  public:
    LinkImpl(LinkSettings settings, LinkType type, std::string version);
    ~LinkImpl();

    // Runs `fn` later on the executor. Safe from any thread.
    template <typename F> void post(F&& fn) { boost::asio::post(io_, std::forward<F>(fn)); }

    boost::asio::io_context& io() noexcept { return io_; }
    NodeTree& tree() noexcept { return tree_; }
    ResponderImpl& responder() noexcept { return responder_; }
    RequesterImpl& requester() noexcept { return requester_; }
    const LinkSettings& settings() const noexcept { return settings_; }
    LinkType type() const noexcept { return type_; }
    const std::string& version() const noexcept { return version_; }

    void run();
    void stop();
    bool stopping() const noexcept { return stop_requested_.load(); }

    // Executor only: tells the creation callbacks about new nodes (parents first).
    void dispatch_creation(const std::vector<NodePath>& created, NodeCreationContext context);
    // Executor only: how many creation callbacks dispatch_creation has posted so far.
    std::uint64_t creation_posts() const noexcept { return creation_posts_; }

    // Invokes the action at `action_path` with `params` as a requester with `permit` rights.
    // `done` runs on the executor with exactly one result. Safe from any thread.
    void invoke(const NodePath& action_path, Variant params, PermissionLevel permit,
                std::function<void(const ActionValuesResult&)> done);
    // Executor only: a requester writes a value. Returns 9000, 9002 or 9005 on refusal; a write
    // check's refusal is 9005 with its text in `refusal`.
    std::error_code write_value(const NodePath& path, const Variant& value, PermissionLevel permit,
                                std::string& refusal);

    // Executor only; called by the connection.
    void notify_connected();
    void notify_disconnected(const std::error_code& error);
    // A connection attempt ended without a connection (the client retries on its own).
    void notify_connect_failed(const std::error_code& error);

    // Saves the tree (executor only): serialized here; written on the calling thread when
    // `wait`, else by the nodes file writer's thread.
    void save_now(bool wait = true);
    // Executor only: saves now when a change is waiting for the save timer, so that what an
    // answered action changed survives a crash right after the answer.
    void save_pending_now();

    Link::LifecycleHandler on_initialized, on_deinitialized;
    Link::ConnectionHandler on_connected, on_disconnected, on_connect_failed;

    struct CreationCallback {
        std::vector<std::string> pattern;
        std::string text;
        NodePathCreationCallback by_path;
        NodeInfoCreationCallback by_info;
    };
    // Guards creation_callbacks_, write_callbacks_ and write_checks_: they are registered from
    // any thread. Leaf lock: nothing is called while it is held.
    std::mutex callbacks_mutex_;
    // Replaced, never changed in place: a node creation takes the current list with one
    // reference instead of copying every callback (patterns, texts, callables) per node.
    std::shared_ptr<const std::vector<CreationCallback>> creation_callbacks_ =
        std::make_shared<const std::vector<CreationCallback>>();
    std::map<std::uint64_t, std::pair<NodePath, ValueWriteCallback>> write_callbacks_;
    std::map<std::uint64_t, std::pair<NodePath, ValueWriteCheck>> write_checks_;
    // The handles of write_callbacks_ by path text, so that a write finds its callbacks without
    // walking all of them (a link may hold thousands of writable nodes).
    std::multimap<std::string, std::uint64_t> write_handles_by_path_;
    std::uint64_t next_write_handle_ = 1;

  private:
    std::uint64_t creation_posts_ = 0; // executor-confined
    void schedule_save();
    void drain_queued();
    void shutdown_on_executor();

    LinkSettings settings_;
    // One process per set of working files: the nodes file, and the key file when a broker is set.
    InstanceLock nodes_lock_;
    InstanceLock key_lock_;
    LinkType type_;
    std::string version_;
    // Run by one thread (run()): handlers posted from it skip the scheduler's lock and wake-up.
    boost::asio::io_context io_{1};
    NodeTree tree_;
    ResponderImpl responder_;
    RequesterImpl requester_;
    std::unique_ptr<ILinkConnection> connection_;
    boost::asio::steady_timer save_timer_;
    // The timer's saves are written off the executor: the executor also runs the application's
    // sockets (for example embedded servers), which a disk write must not hold up.
    std::unique_ptr<BackgroundFileWriter> nodes_writer_;
    bool save_pending_ = false;
    bool saving_enabled_ = true;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> running_{false};
};

} // namespace tervik::pellum_sdk
