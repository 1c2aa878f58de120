/*
 * Turns the node tree into a Variant map and back, and moves its text to and from disk. Saving
 * starts at serialize_tree; the resulting text reaches the file through BackgroundFileWriter,
 * either on its own thread or on the caller's. Loading parses the file with load_nodes_file, then
 * restore_tree rebuilds the nodes one by one, so that one bad entry costs its own subtree and not
 * the whole tree. The keys written by serialize_node and read by deserialize_node must be kept in
 * step.
 */
#include "node_store.h"

#include "pellum_sdk/error.h"
#include "pellum_sdk/json.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tervik::pellum_sdk {
namespace {

constexpr int FORMAT_VERSION = 1;

// Members at their default are mostly left out to keep the file short, and deserialize_node then
// leaves the new node's own defaults in place. "$is" is written for every node because loading
// refuses an entry without it.
Variant serialize_node(const TreeNode& node) {
    Variant out = Variant::new_map();
    out["$is"] = node.profile();
    if (node.has_configs()) out["configs"] = Variant(node.configs());
    if (node.has_attributes()) out["attributes"] = Variant(node.attributes());
    // The enum's number goes into the file, so renumbering ValueType would change the meaning of
    // files already saved.
    if (node.type != ValueType::None) out["type"] = static_cast<int>(node.type);
    if (!node.enum_values().empty()) out["enum"] = node.enum_values();
    if (node.has_value) {
        out["value"] = node.value;
        out["ts"] = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  node.timestamp.time_since_epoch())
                                                  .count());
    }
    if (node.hidden) out["hidden"] = true;
    if (node.writable != PermissionLevel::Never) out["writable"] = to_dsa_permission(node.writable);
    out["serializable"] = static_cast<int>(node.serialization);
    Variant children = Variant::new_map();
    for (const auto& child : node.children()) {
        // A child with a mode of 0 or less is left out with all that lies below it, even if a
        // grandchild has a positive mode. NodeTree::is_persistent applies the same rule.
        if (child->serialization > 0) children[child->name.str()] = serialize_node(*child);
    }
    if (!children.get_map().empty()) out["children"] = std::move(children);
    return out;
}

// A rename is recorded in the directory, so the directory needs its own fsync to survive a power
// loss. This is best effort: by now the new file is in place, and a failure is not reported.
void fsync_directory_of(const std::string& file) {
    auto slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Throws on malformed input; the caller skips the node.
std::unique_ptr<TreeNode> deserialize_node(NodeTree& tree, const std::string& name, const Variant& v) {
    auto node = std::make_unique<TreeNode>();
    node->name = name; // before the configs: a display name equal to it is kept as a flag
    const Variant* is = v.find("$is");
    if (is == nullptr || !is->is_string()) throw std::runtime_error("missing $is");
    std::string enum_values;
    if (const Variant* e = v.find("enum")) enum_values = e->get_string();
    node->kind = tree.kind(is->get_string(), enum_values);
    // Configs and attributes share one set of keys: an attribute key is one starting with '@'.
    if (const Variant* c = v.find("configs")) {
        for (const auto& [key, value] : c->get_map()) node->set_prop(key, value);
    }
    if (const Variant* a = v.find("attributes")) {
        for (const auto& [key, value] : a->get_map()) node->set_prop(key, value);
    }
    if (const Variant* t = v.find("type")) {
        auto code = t->get_int();
        // Checked before the cast, since the number comes from a file. Dynamic is taken as the
        // highest code: a type numbered after it would be refused here until this bound is moved.
        if (code < 0 || code > static_cast<int>(ValueType::Dynamic)) throw std::runtime_error("bad type");
        node->type = static_cast<ValueType>(code);
    }
    if (const Variant* value = v.find("value")) {
        node->value = *value;
        node->has_value = true;
        if (const Variant* ts = v.find("ts")) {
            node->timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(ts->get_int()));
        }
    }
    if (const Variant* h = v.find("hidden")) node->hidden = h->get_bool();
    if (const Variant* w = v.find("writable")) node->writable = parse_dsa_permission(w->get_string());
    if (const Variant* s = v.find("serializable"))
        node->serialization = static_cast<std::int8_t>(std::clamp<std::int64_t>(s->get_int(), -1, 127));
    // An entry found in the file belongs to the saved tree. Keeping a mode of 0 or -1 would drop
    // the node, and everything below it, from the next save.
    if (node->serialization <= 0) node->serialization = 2;
    return node;
}

void restore_children(NodeTree& tree, const NodePath& parent, const Variant& children,
                      const std::function<void(const NodePath&)>& created,
                      const std::function<void(const std::string&)>& report) {
    if (!children.is_map()) return;
    for (const auto& [name, entry] : children.get_map()) {
        NodePath path = parent / name;
        if (!is_valid_node_name(name) || NodePath(name).segments().size() != 1) {
            report("skipping saved node with invalid name \"" + name + "\"");
            continue;
        }
        std::unique_ptr<TreeNode> node;
        try {
            node = deserialize_node(tree, name, entry);
        } catch (const std::exception& e) {
            report("skipping malformed saved node " + path.to_string() + ": " + e.what());
            continue;
        }
        std::error_code ec;
        if (tree.add_restored(path, std::move(node), ec) == nullptr) {
            report("cannot restore " + path.to_string() + ": " + ec.message());
            continue;
        }
        // The callback runs before the descent, so a parent is announced ahead of its children.
        // add_restored also needs that order, as it looks the parent up in the tree. The
        // `continue` statements above skip the descent too, which is how a failed entry loses its
        // subtree.
        created(path);
        if (const Variant* grand = entry.find("children")) {
            restore_children(tree, path, *grand, created, report);
        }
    }
}

} // namespace

Variant serialize_tree(const NodeTree& tree) {
    Variant out = Variant::new_map();
    out["format"] = "pellum-nodes";
    out["version"] = FORMAT_VERSION;
    Variant children = Variant::new_map();
    // The root path has no segments, so this lookup returns the root itself and cannot give null.
    // The root's own properties are not saved, just the nodes below it.
    const TreeNode* root = tree.find(NodePath("/"));
    for (const auto& child : root->children()) {
        if (child->serialization > 0) children[child->name.str()] = serialize_node(*child);
    }
    out["nodes"] = std::move(children);
    return out;
}

void write_file_atomically(const std::string& file, const std::string& text) {
    std::string tmp = file + ".tmp";
    // The temporary file lies in the same directory because rename cannot cross file systems. The
    // mode given here applies just to a file being created; the fchmod below also covers a
    // leftover one. The name is fixed, so two writers of the same file must not overlap.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp);
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take fewer bytes than asked: of 10 bytes it may take 4, and the next round
        // then sends the remaining 6 from offset 4.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close and unlink may change errno.
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::system_error(err, std::generic_category(), "write " + tmp);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename. Otherwise a crash could leave the final name
    // pointing at an empty or partial file, with the old one gone.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), "fsync " + tmp);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), "rename " + tmp);
    }
    fsync_directory_of(file);
}

BackgroundFileWriter::BackgroundFileWriter(std::string file,
                                           std::function<void(const std::string&)> report)
    : file_(std::move(file)), report_(std::move(report)) {}

BackgroundFileWriter::~BackgroundFileWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex: the writer could otherwise test its condition, miss the change and
        // the notification, and sleep on while the join below waits for it.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BackgroundFileWriter::submit(std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_ = std::move(text);
        // Started under mutex_, so two concurrent submits cannot both start a thread. The new
        // thread waits for this lock before it looks at waiting_.
        if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void BackgroundFileWriter::write_now(const std::string& text) {
    // Waits for a write in progress, so that the older text cannot land on top of this one. A text
    // submitted after the reset below stays waiting and is written afterwards, as it is newer.
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.reset(); // older than `text`
    }
    write(text);
}

void BackgroundFileWriter::run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || waiting_.has_value(); });
            // A waiting text is written even when stopping; the next round finds nothing left and
            // returns.
            if (!waiting_) return; // stopping, nothing left
        }
        // mutex_ was released before this line to keep the lock order. In the gap write_now may
        // have dropped the waiting text, or submit may have replaced it, so it is fetched again
        // here and may be missing.
        std::lock_guard<std::mutex> write_lock(write_mutex_);
        std::optional<std::string> text;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            text.swap(waiting_);
        }
        if (text) write(*text);
    }
}

void BackgroundFileWriter::write(const std::string& text) {
    try {
        write_file_atomically(file_, text);
    } catch (const std::exception& e) {
        // An exception leaving the writer thread would end the process, so a failure ends here. A
        // caller of write_now learns of it through the report as well, not by a throw.
        if (report_) report_(e.what());
    }
}

std::optional<Variant> load_nodes_file(const std::string& file,
                                       const std::function<void(const std::string&)>& report,
                                       bool& must_not_overwrite) {
    must_not_overwrite = false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    in.close();
    std::string problem;
    try {
        Variant v = json::from_json_string(buffer.str());
        const Variant* nodes = v.find("nodes");
        if (nodes != nullptr && nodes->is_map()) return v;
        // Text that parses but lacks the map is treated like a parse error, so it is moved aside
        // below and not overwritten by the next save.
        problem = "no \"nodes\" map";
    } catch (const std::exception& e) {
        problem = e.what();
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    std::string aside = file + ".corrupt-" + std::to_string(secs);
    if (::rename(file.c_str(), aside.c_str()) == 0) {
        report("nodes file " + file + " is unreadable (" + problem + "); kept as " + aside +
               ", starting with an empty tree");
    } else {
        must_not_overwrite = true;
        report("nodes file " + file + " is unreadable (" + problem +
               ") and could not be moved aside; starting with an empty tree and saving nothing");
    }
    return std::nullopt;
}

void restore_tree(NodeTree& tree, const Variant& saved,
                  const std::function<void(const NodePath&)>& created,
                  const std::function<void(const std::string&)>& report) {
    const Variant* nodes = saved.find("nodes");
    if (nodes == nullptr) return;
    restore_children(tree, NodePath("/"), *nodes, created, report);
}

} // namespace tervik::pellum_sdk
