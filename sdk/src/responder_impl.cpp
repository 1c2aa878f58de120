/*
 * Runs the application's requests against the link's node tree as queued tasks, so that the tree
 * is worked on from drain() on the executor and not from the calling thread. An operation captures
 * its arguments, does its tree work when drain() reaches it, and passes its answer to complete().
 * Those answers run after the whole batch, and after the creation callbacks the batch caused.
 * Registering creation callbacks, write callbacks and write checks takes another path: it edits
 * the link's tables at once under callbacks_mutex_ and has taken effect when the call returns.
 */
#include "link_impl.h"

#include "pellum_sdk/error.h"
#include "pellum_sdk/logging.h"

#include <algorithm>

namespace tervik::pellum_sdk {
namespace {

std::vector<std::string> pattern_segments(const std::string& pattern) {
    return NodePath(pattern).segments();
}

// One task of a batch: an exception is logged as the executor logs it, and the batch goes on.
template <typename Task> void run_guarded(Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        if (will_log(1)) log_message_internal(1, std::string("uncaught exception on the SDK executor: ") + e.what());
    } catch (...) {
        if (will_log(1)) log_message_internal(1, "uncaught exception on the SDK executor");
    }
}

} // namespace

// The posted task holds a plain this, so the responder has to outlive a drain that is still
// waiting in the executor.
void ResponderImpl::post_drain() {
    link_.post([this] { drain(); });
}

// Batch vectors keep their storage from batch to batch (up to this many tasks), so that a busy
// link does not allocate and free them again for every batch.
constexpr std::size_t KEPT_BATCH_CAPACITY = 16384;

// Takes the queued operations in one swap and runs them without the lock, so tree work and
// callbacks do not hold up threads that queue more. An operation queued meanwhile lands in ops_
// and waits for a later drain.
void ResponderImpl::drain() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        ops_.swap(running_); // running_ was empty, with the storage of an earlier batch
        // Cleared under the same lock as the swap, so a thread that queues next sees an empty ops_
        // together with no posted drain.
        drain_posted_ = false;
    }
    // Sampled before the batch runs; a different count afterwards means that an operation posted
    // creation callbacks, for which the completions have to wait.
    const std::uint64_t creation_posts = link_.creation_posts();
    for (auto& op : running_) run_guarded(op);
    running_.clear();
    // After clear() shrinking gives up the whole storage: a burst of 20000 operations does not
    // hold its memory, while a batch of 1000 leaves its capacity for the next.
    if (running_.capacity() > KEPT_BATCH_CAPACITY) running_.shrink_to_fit();
    if (completions_.empty()) return;
    std::vector<Task> batch;
    // Moved out first, so the loops below walk a vector that a running completion cannot grow.
    batch.swap(completions_);
    if (link_.creation_posts() == creation_posts) {
        // No creation callback to wait for (the usual value write): the completions run now,
        // in this handler, instead of one executor turn later. An endpoint's PUBACKs then leave
        // one poll of the event loop sooner.
        for (auto& d : batch) run_guarded(d);
        batch.clear();
        // The storage goes back if nothing was added to completions_ in the meantime; otherwise
        // the swap would carry those tasks off with the local batch and lose them.
        if (completions_.empty() && batch.capacity() <= KEPT_BATCH_CAPACITY) {
            completions_.swap(batch); // keeps the storage
        }
        return;
    }
    if (!spare_batches_.empty()) {
        completions_.swap(spare_batches_.back());
        spare_batches_.pop_back();
    }
    // Completions run after the operations of their batch and after what those posted (creation
    // callbacks), as they did when each operation posted its own.
    link_.post([this, batch = std::move(batch)]() mutable {
        for (auto& d : batch) run_guarded(d);
        batch.clear();
        if (spare_batches_.size() < 4 && batch.capacity() <= KEPT_BATCH_CAPACITY)
            spare_batches_.push_back(std::move(batch));
    });
}

// Copy on write: a new list is built and the shared pointer exchanged, so a holder of the old
// pointer goes on over an unchanged list. An entry has two callback slots; this overload fills the
// one that takes paths.
void ResponderImpl::add_node_creation_callback(const std::string& pattern, NodePathCreationCallback callback) {
    LinkImpl::CreationCallback entry{pattern_segments(pattern), NodePath(pattern).to_string(), std::move(callback), {}};
    std::lock_guard<std::mutex> lock(link_.callbacks_mutex_);
    auto v = std::make_shared<std::vector<LinkImpl::CreationCallback>>(*link_.creation_callbacks_);
    v->push_back(std::move(entry));
    link_.creation_callbacks_ = std::move(v);
}

void ResponderImpl::add_node_creation_callback(const std::string& pattern, NodeInfoCreationCallback callback) {
    LinkImpl::CreationCallback entry{pattern_segments(pattern), NodePath(pattern).to_string(), {}, std::move(callback)};
    std::lock_guard<std::mutex> lock(link_.callbacks_mutex_);
    auto v = std::make_shared<std::vector<LinkImpl::CreationCallback>>(*link_.creation_callbacks_);
    v->push_back(std::move(entry));
    link_.creation_callbacks_ = std::move(v);
}

// Compares the text NodePath makes of the pattern, so it takes out every entry registered under
// it, duplicates and both callback kinds included.
void ResponderImpl::remove_node_creation_callback(const std::string& pattern) {
    std::string text = NodePath(pattern).to_string();
    std::lock_guard<std::mutex> lock(link_.callbacks_mutex_);
    auto v = std::make_shared<std::vector<LinkImpl::CreationCallback>>(*link_.creation_callbacks_);
    v->erase(std::remove_if(v->begin(), v->end(), [&](const auto& c) { return c.text == text; }), v->end());
    link_.creation_callbacks_ = std::move(v);
}

void ResponderImpl::set_children_provider(const std::string& pattern, ChildrenProvider provider) {
    queue([this, pattern, provider = std::move(provider)]() mutable {
        link_.tree().set_children_provider(pattern, std::move(provider));
    });
}

// The callback is kept by handle, with a second index from path text to handle. The two have to
// stay in step, so both are written under one lock.
std::uint64_t ResponderImpl::register_callback(const NodePath& path, ValueWriteCallback callback) {
    std::lock_guard<std::mutex> lock(link_.callbacks_mutex_);
    std::uint64_t handle = link_.next_write_handle_++;
    link_.write_callbacks_.emplace(handle, std::make_pair(path, std::move(callback)));
    link_.write_handles_by_path_.emplace(path.to_string(), handle);
    return handle;
}

// Handles come from the same counter as those of write callbacks, so a number names one or the
// other and unregister_callback() can serve both. Checks have no path index.
std::uint64_t ResponderImpl::register_write_check(const NodePath& path, ValueWriteCheck check) {
    std::lock_guard<std::mutex> lock(link_.callbacks_mutex_);
    std::uint64_t handle = link_.next_write_handle_++;
    link_.write_checks_.emplace(handle, std::make_pair(path, std::move(check)));
    return handle;
}

// A handle of a write check ends at the early return, and so does an unknown or already removed
// one, so a repeated call does nothing.
void ResponderImpl::unregister_callback(std::uint64_t handle) {
    std::lock_guard<std::mutex> lock(link_.callbacks_mutex_);
    link_.write_checks_.erase(handle);
    auto it = link_.write_callbacks_.find(handle);
    if (it == link_.write_callbacks_.end()) return;
    // The path is read from the entry, so the index is cleaned before the entry itself is erased.
    // Other callbacks on the same path share this range and stay; erasing invalidates h, hence the
    // break.
    auto range = link_.write_handles_by_path_.equal_range(it->second.first.to_string());
    for (auto h = range.first; h != range.second; ++h) {
        if (h->second == handle) {
            link_.write_handles_by_path_.erase(h);
            break;
        }
    }
    link_.write_callbacks_.erase(it);
}

// Creation callbacks are dispatched before the answer goes to complete(), even when ec is set,
// with whatever paths the tree reported. created is moved after the dispatch has read it.
void ResponderImpl::add_node(NodeBuilder&& builder, AddNodePathsCallback callback) {
    queue([this, builder = std::move(builder), callback = std::move(callback)]() mutable {
        std::error_code ec;
        auto created = link_.tree().add(builder, ec);
        link_.dispatch_creation(created, NodeCreationContext::Normal);
        if (callback) {
            complete([created = std::move(created), ec, callback = std::move(callback)] { callback(created, ec); });
        }
    });
}

void ResponderImpl::add_node(NodeBuilder&& builder, AddNodeInfosCallback callback) {
    queue([this, builder = std::move(builder), callback = std::move(callback)]() mutable {
        std::error_code ec;
        auto created = link_.tree().add(builder, ec);
        // Taken before the creation callbacks are dispatched, so the infos show the nodes as the
        // add left them. A path that find() does not resolve is left out, so infos can be shorter
        // than created.
        std::vector<NodeInfo> infos;
        for (const auto& p : created) {
            if (const TreeNode* n = link_.tree().find(p)) infos.push_back(link_.tree().info(p, *n));
        }
        link_.dispatch_creation(created, NodeCreationContext::Normal);
        if (callback) {
            complete([infos = std::move(infos), ec, callback = std::move(callback)] { callback(infos, ec); });
        }
    });
}

void ResponderImpl::remove_node(const NodePath& path, CompletionCallback callback) {
    queue([this, path, callback = std::move(callback)]() mutable {
        std::vector<NodePath> removed;
        std::error_code ec = link_.tree().remove(path, removed);
        if (callback) complete([ec, callback = std::move(callback)] { callback(ec); });
    });
}

void ResponderImpl::update_node(NodeUpdater&& updater, CompletionCallback callback) {
    queue([this, updater = std::move(updater), callback = std::move(callback)]() mutable {
        std::error_code ec = link_.tree().update(updater);
        if (callback) complete([ec, callback = std::move(callback)] { callback(ec); });
    });
}

// A missing node is a normal answer here: false with an empty error code, not no_such_node as in
// the other queries.
void ResponderImpl::exists(const NodePath& path, std::function<void(bool, const std::error_code&)> callback) {
    queue([this, path, callback = std::move(callback)]() mutable {
        bool found = link_.tree().find(path) != nullptr;
        if (callback) complete([found, callback = std::move(callback)] { callback(found, std::error_code()); });
    });
}

void ResponderImpl::enumerate_children(
    const NodePath& path, std::function<void(const std::vector<NodePath>&, const std::error_code&)> callback) {
    queue([this, path, callback = std::move(callback)]() mutable {
        std::vector<NodePath> children;
        std::error_code ec;
        // Children are reported as full paths: for /a and a child named b the callback gets /a/b.
        // A missing node gives an empty list with no_such_node, a leaf an empty list without an
        // error.
        if (const TreeNode* n = link_.tree().find_with_children(path)) {
            for (const auto& child : n->children()) children.push_back(path / child->name.str());
        } else {
            ec = make_error_code(errc::no_such_node);
        }
        if (callback) {
            complete([children = std::move(children), ec, callback = std::move(callback)] { callback(children, ec); });
        }
    });
}

void ResponderImpl::get_value(const NodePath& path, std::function<void(const Variant&, const std::error_code&)> callback) {
    queue([this, path, callback = std::move(callback)]() mutable {
        Variant value;
        std::error_code ec;
        if (const TreeNode* n = link_.tree().find(path)) {
            value = n->value;
        } else {
            ec = make_error_code(errc::no_such_node);
        }
        if (callback) complete([value = std::move(value), ec, callback = std::move(callback)] { callback(value, ec); });
    });
}

// The overloads end in the one that takes an rvalue and a timestamp. Without a timestamp the clock
// is read here, in the caller, so a value that waits in the queue keeps the time of the call.
void ResponderImpl::set_value(const NodePath& path, const Variant& value, CompletionCallback callback) {
    set_value(path, Variant(value), std::chrono::system_clock::now(), std::move(callback));
}
void ResponderImpl::set_value(const NodePath& path, Variant&& value, CompletionCallback callback) {
    set_value(path, std::move(value), std::chrono::system_clock::now(), std::move(callback));
}
void ResponderImpl::set_value(const NodePath& path, const Variant& value,
                              std::chrono::system_clock::time_point ts, CompletionCallback callback) {
    set_value(path, Variant(value), ts, std::move(callback));
}
void ResponderImpl::set_value(const NodePath& path, Variant&& value, std::chrono::system_clock::time_point ts,
                              CompletionCallback callback) {
    queue([this, path, value = std::move(value), ts, callback = std::move(callback)]() mutable {
        std::error_code ec = link_.tree().set_value(path, std::move(value), ts);
        if (callback) complete([ec, callback = std::move(callback)] { callback(ec); });
    });
}

// An absent config answers with a null value and no error, so the error code speaks of the node
// alone. "$is" falls back to the profile, which may be empty; the list stream sends "node" in that
// case.
void ResponderImpl::get_config(const NodePath& path, const std::string& key,
                               std::function<void(const Variant&, const std::error_code&)> callback) {
    queue([this, path, key = to_config_key(key), callback = std::move(callback)]() mutable {
        Variant value;
        std::error_code ec;
        if (const TreeNode* n = link_.tree().find(path)) {
            NodeInfo info = link_.tree().info(path, *n);
            if (const Variant* v = info.configs.find(key)) value = *v;
            else if (key == "$is") value = n->profile();
        } else {
            ec = make_error_code(errc::no_such_node);
        }
        if (callback) complete([value = std::move(value), ec, callback = std::move(callback)] { callback(value, ec); });
    });
}

void ResponderImpl::get_attribute(const NodePath& path, const std::string& key,
                                  std::function<void(const Variant&, const std::error_code&)> callback) {
    // Accepts the name with or without its prefix: "unit" and "@unit" both look up "@unit".
    // Testing empty() first keeps key[0] away from an empty name.
    std::string full = key.empty() || key[0] != '@' ? "@" + key : key;
    queue([this, path, full, callback = std::move(callback)]() mutable {
        Variant value;
        std::error_code ec;
        if (const TreeNode* n = link_.tree().find(path)) {
            if (const Variant* attribute = n->find_prop(full)) value = *attribute;
        } else {
            ec = make_error_code(errc::no_such_node);
        }
        if (callback) complete([value = std::move(value), ec, callback = std::move(callback)] { callback(value, ec); });
    });
}

void ResponderImpl::get_node_info(const NodePath& path,
                                  std::function<void(const NodeInfo&, const std::error_code&)> callback) {
    queue([this, path, callback = std::move(callback)]() mutable {
        NodeInfo info;
        // Set first, so that the answer for a missing node still says which path was asked for.
        info.path = path;
        std::error_code ec;
        if (const TreeNode* n = link_.tree().find(path)) {
            info = link_.tree().info(path, *n);
        } else {
            ec = make_error_code(errc::no_such_node);
        }
        if (callback) complete([info = std::move(info), ec, callback = std::move(callback)] { callback(info, ec); });
    });
}

void ResponderImpl::create_node_or_set_value(NodeCreateOrSetValueDescription&& description,
                                             CompletionCallback callback) {
    queue([this, d = std::move(description), callback = std::move(callback)]() mutable {
        std::vector<NodePath> created;
        std::error_code ec = link_.tree().create_or_set(d, created);
        link_.dispatch_creation(created, NodeCreationContext::Normal);
        if (callback) complete([ec, callback = std::move(callback)] { callback(ec); });
    });
}

} // namespace tervik::pellum_sdk
