/*
 * Runs the link on one executor thread: run() restores the saved tree, queues the creation
 * callbacks, the initialized handler and the connection start, then serves posted work until a
 * stop. Action calls and value writes are checked for permission and brought to their declared
 * types before a handler or the tree sees them. Tree changes arm one save timer; its save is
 * serialized on the executor and written by another thread, while the shutdown save is written in
 * place. stop() only posts the shutdown, which ends the loop, and run() then drains what is still
 * queued.
 */
#include "link_impl.h"

#include "node_store.h"
#include "pellum_sdk/error.h"
#include "pellum_sdk/json.h"
#include "pellum_sdk/logging.h"
#include "wire_format.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cmath>
#include <csignal>
#include <limits>

namespace tervik::pellum_sdk {
namespace {

// Counted from the first unsaved change, since later changes do not re-arm the timer: changes at
// 0, 100 and 400 ms give one save at about 500 ms.
constexpr auto SAVE_DELAY = std::chrono::milliseconds(500);

void log_line(int level, const std::string& text) {
    if (will_log(level)) log_message_internal(level, text);
}

// Delivers the first result of an invocation to the executor; later ones are dropped.
class ResultStream final : public IActionResultStream {
  public:
    ResultStream(LinkImpl& link, std::function<void(const ActionValuesResult&)> done)
        : link_(link), done_(std::move(done)) {}
    // A handler may keep the stream and answer after it has returned. When the last reference goes
    // without a send, this failure is delivered instead, so the caller is not left waiting.
    ~ResultStream() override {
        if (!sent_.exchange(true)) {
            deliver(ActionValuesResult(false, "the action ended without a result"));
        }
    }
    void send(ActionValuesResult result) override {
        // The atomic exchange lets one sender win even when several threads send at once.
        if (sent_.exchange(true)) return;
        deliver(std::move(result));
    }

  private:
    void deliver(ActionValuesResult result) {
        if (!done_) return;
        // Moving done_ out is sound because sent_ lets deliver() run once. The result is posted
        // even from the executor, so `done` does not run inside the action's handler.
        link_.post([done = std::move(done_), result = std::move(result)] { done(result); });
    }
    LinkImpl& link_;
    std::function<void(const ActionValuesResult&)> done_;
    std::atomic<bool> sent_{false};
};

// Whether `text` is one of the comma-separated `enum_values`.
bool is_enum_value(const std::string& text, const std::string& enum_values) {
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = enum_values.find(',', start);
        std::size_t end = comma == std::string::npos ? enum_values.size() : comma;
        // Compares the whole piece, without trimming: in "0,1,2" the text "1" matches the piece at
        // 2, but in "0, 1" the second piece is " 1" and "1" does not match.
        if (enum_values.compare(start, end - start, text) == 0)
            return true;
        if (comma == std::string::npos)
            return false;
        start = comma + 1;
    }
}

// Brings a parameter to its declared type where that loses nothing.
Variant coerce(const Variant& v, ValueType type, const std::string& enum_values = "") {
    // A value that cannot be converted without loss falls out of its case and is returned
    // unchanged. Refusing it is left to the caller, as write_value does with fits_type.
    switch (type) {
    case ValueType::Enum: {
        // A number whose decimal text is one of the values ("QoS": 0 for enum[0,1,2]).
        std::string text;
        if (v.is_int())
            text = std::to_string(v.get_int());
        else if (v.is_uint())
            text = std::to_string(v.get_uint());
        else if (v.is_double() && std::abs(v.get_double()) < 1e15 &&
                 v.get_double() == static_cast<double>(static_cast<std::int64_t>(v.get_double())))
            text = std::to_string(static_cast<std::int64_t>(v.get_double()));
        // 2.0 gives the text "2" and can match, while 2.5 leaves the text empty and stays a
        // number. A string also leaves it empty and passes through without being compared with the
        // values.
        if (!text.empty() && is_enum_value(text, enum_values))
            return Variant(text);
        break;
    }
    case ValueType::UInt:
        // A negative integer stays an Int here, so fits_type later refuses it for a UInt node
        // instead of letting it wrap to a huge number.
        if (v.is_int() && v.get_int() >= 0) return Variant(static_cast<std::uint64_t>(v.get_int()));
        // Range first: casting a double outside the target's range is undefined.
        if (v.is_double() && v.get_double() >= 0 && v.get_double() < 18446744073709551616.0 &&
            v.get_double() == std::floor(v.get_double()))
            return Variant(static_cast<std::uint64_t>(v.get_double()));
        break;
    case ValueType::Int:
        if (v.is_uint() && v.get_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Variant(static_cast<std::int64_t>(v.get_uint()));
        // The upper bound is exclusive because the largest int64 has no exact double and 2^63
        // itself is out of range. NaN fails these comparisons and stays a double.
        if (v.is_double() && v.get_double() >= -9223372036854775808.0 &&
            v.get_double() < 9223372036854775808.0 && v.get_double() == std::floor(v.get_double()))
            return Variant(static_cast<std::int64_t>(v.get_double()));
        break;
    case ValueType::Number:
        if (v.is_int() || v.is_uint()) return Variant(v.get_number());
        break;
    case ValueType::Bool:
        // Just these two exact spellings convert; "True" or the number 1 stays what it was.
        if (v.is_string() && (v.get_string() == "true" || v.get_string() == "false"))
            return Variant(v.get_string() == "true");
        break;
    default:
        break;
    }
    return v;
}

// Whether a written value, once coerced, is of the node's type. A typed node holds only values
// of its type: a write of another kind ("abc", 1.5 or true for an int) is refused and leaves the
// node as it was. Nodes of the other types (dynamic, map, time ...) take any value.
bool fits_type(const Variant& v, ValueType type) {
    switch (type) {
    case ValueType::Number:
        return v.is_double() || v.is_int() || v.is_uint();
    case ValueType::Int:
        return v.is_int();
    case ValueType::UInt:
        return v.is_uint();
    case ValueType::Bool:
        return v.is_bool();
    case ValueType::String:
        return v.is_string();
    default:
        return true;
    }
}

} // namespace

// The two locks are declared ahead of the executor and the tree, so they are taken before either
// exists. The key file is locked only when a broker is set as well, since a default InstanceLock
// is used if either name is empty.
LinkImpl::LinkImpl(LinkSettings settings, LinkType type, std::string version)
    : settings_(std::move(settings)),
      nodes_lock_(settings_.nodes_file.empty() ? InstanceLock()
                                               : InstanceLock(settings_.nodes_file)),
      key_lock_(settings_.broker.empty() || settings_.key_file.empty()
                    ? InstanceLock()
                    : InstanceLock(settings_.key_file)),
      type_(type), version_(std::move(version)), responder_(*this), requester_(*this),
      save_timer_(io_) {
    // Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process.
    // Ignoring it, for the whole process, turns that into an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);
    tree_.set_persistent_change_listener([this] { schedule_save(); });
    // Without a nodes file the writer stays null, which save_now takes as nothing to save to.
    if (!settings_.nodes_file.empty()) {
        nodes_writer_ = std::make_unique<BackgroundFileWriter>(
            settings_.nodes_file,
            [](const std::string& what) { log_line(2, "saving nodes failed: " + what); });
    }
}

LinkImpl::~LinkImpl() { tree_.set_listener(nullptr); }

void LinkImpl::drain_queued() {
    // Run what is already queued (completions, answers of actions) while the objects that issued
    // it still exist: the caller destroys them once run() returns. Bounded, in case handlers keep
    // posting more work.
    io_.restart();
    for (int round = 0; round < 16; ++round) {
        try {
            // A throwing handler ends its poll early, and the next round goes on with the handlers
            // behind it. Zero means that nothing was ready.
            if (io_.poll() == 0) break;
        } catch (const std::exception& e) {
            log_line(1, std::string("uncaught exception on the SDK executor: ") + e.what());
        }
    }
    // The drained handlers may have changed the tree after the shutdown save. No one will run the
    // timer any more, so the save is made here.
    if (save_pending_) {
        save_timer_.cancel();
        save_now();
    }
}

void LinkImpl::run() {
    if (stop_requested_.load()) {
        drain_queued();
        return;
    }
    running_ = true;
    // Keeps io_.run() from returning while the queue is empty; the loop below ends through
    // io_.stop().
    auto work = boost::asio::make_work_guard(io_);
    // The calling thread becomes the executor: restore here, before any queued operation runs,
    // so that operations issued before or while starting see the saved tree.
    std::vector<NodePath> restored;
    auto report = [](const std::string& text) { log_line(2, text); };
    bool must_not_overwrite = false;
    auto saved = load_nodes_file(settings_.nodes_file, report, must_not_overwrite);
    // Stays off for the rest of this object's life, so that neither the timer nor the shutdown
    // replaces the file on disk.
    if (must_not_overwrite) saving_enabled_ = false;
    if (saved) {
        restore_tree(tree_, *saved, [&](const NodePath& p) { restored.push_back(p); }, report);
        log_line(4, "restored " + std::to_string(restored.size()) + " nodes from " + settings_.nodes_file);
    }
    // Posted ahead of the block below, so callbacks for restored nodes run before on_initialized.
    dispatch_creation(restored, NodeCreationContext::Deserialization);
    post([this] {
        if (on_initialized) on_initialized(settings_.name, {});
        // The second post puts the connection behind whatever on_initialized has queued, so nodes
        // it adds through the responder are handled before the connection starts.
        post([this] {
            if (stop_requested_) return;
            connection_ = make_link_connection(*this);
            if (connection_) connection_->start();
        });
    });
    if (stop_requested_.load()) post([this] { shutdown_on_executor(); });
    // An exception from a handler leaves io_.run() without stopping the context, so it is logged
    // and the loop resumes with the next handler. A normal return means the context was stopped.
    for (;;) {
        try {
            io_.run();
            break;
        } catch (const std::exception& e) {
            log_line(1, std::string("uncaught exception on the SDK executor: ") + e.what());
        } catch (...) {
            log_line(1, "uncaught exception on the SDK executor");
        }
    }
    drain_queued();
    running_ = false;
}

// Callable from any thread and more than once; the first call posts the shutdown. It returns
// without waiting, because the connection and the save timer may be touched only on the executor.
void LinkImpl::stop() {
    if (stop_requested_.exchange(true)) return;
    post([this] { shutdown_on_executor(); });
}

// The order matters: the connection stops and the requester loses its transport first, then the
// handler may still change the tree, and the save comes last to include those changes. A standard
// exception from the handler is caught so that the save and io_.stop() still happen.
void LinkImpl::shutdown_on_executor() {
    if (connection_) connection_->stop();
    requester_.set_transport(nullptr);
    if (on_deinitialized) {
        try {
            on_deinitialized(settings_.name, {});
        } catch (const std::exception& e) {
            log_line(2, std::string("deinitialized handler failed: ") + e.what());
        }
    }
    save_timer_.cancel();
    save_now();
    io_.stop();
}

// Two new nodes that each match three callbacks give six posts, in node order. The callback list
// is taken once, so a callback registered during the dispatch does not see these nodes.
void LinkImpl::dispatch_creation(const std::vector<NodePath>& created, NodeCreationContext context) {
    if (created.empty()) return;
    std::shared_ptr<const std::vector<CreationCallback>> callbacks;
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        callbacks = creation_callbacks_;
    }
    for (const auto& path : created) {
        const TreeNode* node = tree_.find(path);
        if (node == nullptr) continue;
        for (const auto& cb : *callbacks) {
            if (!path_matches_pattern(path, cb.pattern)) continue;
            if (cb.by_info) {
                // The count lets the responder tell whether a batch of operations has callbacks
                // waiting, and so whether its completions must queue behind them.
                ++creation_posts_;
                // The info is captured now and describes the node as it is at dispatch, even if
                // the node changes before the callback runs.
                post([fn = cb.by_info, info = tree_.info(path, *node), context] { fn(info, context, {}); });
            } else if (cb.by_path) {
                ++creation_posts_;
                post([fn = cb.by_path, path, context] { fn(path, context, {}); });
            }
        }
    }
}

void LinkImpl::invoke(const NodePath& action_path, Variant params, PermissionLevel permit,
                      std::function<void(const ActionValuesResult&)> done) {
    post([this, action_path, params = std::move(params), permit, done = std::move(done)]() mutable {
        const TreeNode* node = tree_.find(action_path);
        if (node == nullptr || !node->action()) {
            if (done) done(ActionValuesResult(false, "no such action: " + action_path.to_string()));
            return;
        }
        const Action& action = *node->action();
        if (!dsa::permits(permit, action.permission())) {
            if (done) done(ActionValuesResult(false, "permission denied"));
            return;
        }
        // Anything but a map counts as no parameters, so the defaults below still apply.
        if (!params.is_map()) params = Variant::new_map();
        // A declared parameter with neither a value nor a default stays absent, undeclared ones
        // are passed on, and a value that coerce cannot convert keeps its type. The handler has to
        // cope with all three.
        for (const auto& p : action.params()) {
            const Variant* given = params.find(p.get_name());
            if (given == nullptr) {
                if (!p.get_default().is_null()) params[p.get_name()] = p.get_default();
            } else {
                params[p.get_name()] = coerce(*given, p.get_type(), p.get_enum_values());
            }
        }
        // From here `done` belongs to the stream, so every later answer goes through it. An empty
        // handler leaves the stream to its destructor, which reports the missing result.
        auto stream = std::make_shared<ResultStream>(*this, std::move(done));
        auto handler = action.handler(); // the node may go away while the handler runs
        try {
            if (handler) handler(stream, action_path.get_parent_path(), params, {});
        } catch (const std::exception& e) {
            // Dropped if the handler had already sent a result before it threw.
            stream->send(ActionValuesResult(false, e.what()));
        }
    });
}

std::error_code LinkImpl::write_value(const NodePath& path, const Variant& value, PermissionLevel permit,
                                      std::string& refusal) {
    TreeNode* node = tree_.find(path);
    if (node == nullptr) return make_error_code(errc::no_such_node);
    if (!dsa::permits(permit, node->writable)) {
        return make_error_code(errc::permission_denied);
    }
    // For an Int node 5.0 becomes 5, while 5.5 stays a double and is refused below.
    Variant v = coerce(value, node->type, node->enum_values());
    if (node->type == ValueType::String && !v.is_string() && !v.is_null()) {
        // A number, bool, map or array written to a string node becomes its JSON text: the
        // node stays a string, and what a listener makes of it is the same text.
        v = Variant(json::to_json_string(v));
    }
    // A null is not turned into text above, so a string node refuses it here.
    if (!fits_type(v, node->type)) return make_error_code(errc::wrong_value_type);
    // Copied out so that the checks run without the lock: a check that registers or unregisters a
    // callback would otherwise deadlock on it.
    std::vector<ValueWriteCheck> checks;
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        for (const auto& [handle, entry] : write_checks_) {
            if (entry.first == path) checks.push_back(entry.second);
        }
    }
    // The checks run before the node takes the value: a refused write leaves it as it was.
    for (const auto& check : checks) {
        try {
            check(path, v);
        } catch (const std::exception& e) {
            refusal = e.what();
            return make_error_code(errc::invalid_value);
        }
    }
    // The check may have removed the node.
    if (!checks.empty() && tree_.find(path) == nullptr) return make_error_code(errc::no_such_node);
    std::error_code ec = tree_.set_value(path, v, std::chrono::system_clock::now());
    if (ec) return ec;
    std::vector<ValueWriteCallback> listeners;
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        // In registration order, as before: handles only grow.
        std::vector<std::uint64_t> handles;
        auto range = write_handles_by_path_.equal_range(path.to_string());
        for (auto h = range.first; h != range.second; ++h) handles.push_back(h->second);
        std::sort(handles.begin(), handles.end());
        for (auto h : handles) {
            auto it = write_callbacks_.find(h);
            if (it != write_callbacks_.end()) listeners.push_back(it->second.second);
        }
    }
    for (const auto& fn : listeners) {
        // Listeners run after this function has returned, each with its own copy of the value
        // written, even if the node has changed again by then.
        post([fn, path, v] { fn(path, v); });
    }
    return {};
}

void LinkImpl::notify_connected() {
    log_line(4, "connected to broker " + settings_.broker);
    if (on_connected) on_connected({});
}

void LinkImpl::notify_disconnected(const std::error_code& error) {
    // A disconnect without an error is reported as not_connected, so the handler gets an error
    // code either way.
    if (on_disconnected) on_disconnected(error ? error : make_error_code(errc::not_connected));
}

// A standard exception from the handler is logged here and does not reach the connection code that
// called.
void LinkImpl::notify_connect_failed(const std::error_code& error) {
    if (!on_connect_failed) return;
    try {
        on_connect_failed(error ? error : make_error_code(errc::not_connected));
    } catch (const std::exception& e) {
        log_line(2, std::string("connect failed handler failed: ") + e.what());
    }
}

void LinkImpl::schedule_save() {
    if (save_pending_ || !saving_enabled_) return;
    save_pending_ = true;
    save_timer_.expires_after(SAVE_DELAY);
    save_timer_.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait arrives with an error. Whoever cancelled it saves directly, so there is
        // nothing left to do.
        if (ec) return;
        save_now(false);
    });
}

void LinkImpl::save_pending_now() {
    if (!save_pending_) return;
    save_timer_.cancel();
    save_now();
}

void LinkImpl::save_now(bool wait) {
    // Cleared before anything can fail or return, so that the next change can arm the timer again.
    save_pending_ = false;
    if (!saving_enabled_ || !nodes_writer_) return;
    std::string text;
    try {
        // Serialized on the executor, where the tree is used; the writer thread then needs only
        // the finished text.
        text = json::to_json_string(serialize_tree(tree_), true);
    } catch (const std::exception& e) {
        log_line(2, std::string("saving nodes failed: ") + e.what());
        return;
    }
    if (wait) {
        nodes_writer_->write_now(text);
    } else {
        nodes_writer_->submit(std::move(text));
    }
}

} // namespace tervik::pellum_sdk
