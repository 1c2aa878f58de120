#include "node_tree.h"

#include "pellum_sdk/error.h"

namespace tervik::pellum_sdk {
namespace {

// A name that may be added. Besides the plain node names, an action node may be named "@" and a
// plain name: management systems invoke such actions by path, while a browsing requester reads
// the key as an attribute of the parent.
bool may_add_name(const std::string& name, const NodeBuilder::Node& wanted, bool last_segment) {
    if (is_valid_node_name(name))
        return true;
    return last_segment && wanted.action != nullptr && name.size() > 1 && name[0] == '@' &&
           is_valid_node_name(name.substr(1));
}

} // namespace

NodeTree::NodeTree() : root_(std::make_unique<TreeNode>()) {}

TreeNode* NodeTree::find(const NodePath& path) {
    TreeNode* node = root_.get();
    for (const auto& s : path.segments()) {
        auto it = node->children.find(s);
        if (it == node->children.end()) return nullptr;
        node = it->second.get();
    }
    return node;
}

const TreeNode* NodeTree::find(const NodePath& path) const {
    return const_cast<NodeTree*>(this)->find(path);
}

NodeInfo NodeTree::info(const NodePath& path, const TreeNode& node) const {
    NodeInfo i;
    i.path = path;
    i.profile = node.profile;
    Variant configs(node.configs);
    if (node.type != ValueType::None) {
        configs["$type"] = to_dsa_type(node.type, node.enum_values);
    }
    i.configs = std::move(configs);
    i.attributes = Variant(node.attributes);
    i.value = node.value;
    i.timestamp = node.timestamp;
    i.action = node.action != nullptr;
    return i;
}

bool NodeTree::is_persistent(const NodePath& path) const {
    const TreeNode* node = root_.get();
    if (path.is_root()) return false;
    for (const auto& s : path.segments()) {
        auto it = node->children.find(s);
        if (it == node->children.end()) return false;
        node = it->second.get();
        if (node->serialization <= 0) return false;
    }
    return true;
}

void NodeTree::notify_persistent(const NodePath& path) {
    if (on_persistent_change_ && is_persistent(path)) on_persistent_change_();
}

std::vector<NodePath> NodeTree::add(const NodeBuilder& builder, std::error_code& error) {
    std::vector<NodePath> created;
    error.clear();
    const NodePath& parent_path = builder.get_parent_path();
    if (find(parent_path) == nullptr) {
        error = make_error_code(errc::no_such_node);
        return created;
    }
    for (const auto& wanted : builder.nodes()) {
        NodePath rel(wanted.name);
        if (rel.is_root()) {
            error = make_error_code(errc::invalid_path);
            return created;
        }
        for (const auto& seg : rel.segments()) {
            if (seg.size() > MAX_NODE_NAME_LENGTH) {
                error = make_error_code(errc::name_too_long);
                return created;
            }
            if (!may_add_name(seg, wanted, &seg == &rel.segments().back())) {
                error = make_error_code(errc::invalid_path);
                return created;
            }
        }
        NodePath path = parent_path / rel;
        TreeNode* parent = find(path.get_parent_path());
        if (parent == nullptr) {
            error = make_error_code(errc::no_such_node);
            return created;
        }
        if (parent->children.count(path.name()) != 0) {
            continue; // existing nodes are left as they are
        }
        auto node = std::make_unique<TreeNode>();
        node->name = path.name();
        node->profile = wanted.profile;
        node->configs = wanted.configs;
        if (wanted.display_name) node->configs["$name"] = *wanted.display_name;
        node->attributes = wanted.attributes;
        node->type = wanted.type;
        node->enum_values = wanted.enum_values;
        if (wanted.has_value) {
            node->value = wanted.value;
            node->has_value = true;
            node->timestamp = std::chrono::system_clock::now();
        }
        node->action = wanted.action;
        node->hidden = wanted.hidden;
        node->serialization = wanted.serialization;
        node->writable = wanted.writable;
        parent->children.emplace(path.name(), std::move(node));
        created.push_back(path);
        if (listener_) listener_->on_node_added(path);
        notify_persistent(path);
    }
    return created;
}

TreeNode* NodeTree::add_restored(const NodePath& path, std::unique_ptr<TreeNode> node,
                                 std::error_code& error) {
    error.clear();
    TreeNode* parent = find(path.get_parent_path());
    if (parent == nullptr || path.is_root()) {
        error = make_error_code(errc::no_such_node);
        return nullptr;
    }
    node->name = path.name();
    auto [it, inserted] = parent->children.emplace(path.name(), std::move(node));
    if (!inserted) {
        error = make_error_code(errc::name_exists);
        return nullptr;
    }
    if (listener_) listener_->on_node_added(path);
    return it->second.get();
}

namespace {
void collect(const NodePath& path, const TreeNode& node, std::vector<NodePath>& out) {
    for (const auto& [name, child] : node.children) collect(path / name, *child, out);
    out.push_back(path);
}
} // namespace

std::error_code NodeTree::remove(const NodePath& path, std::vector<NodePath>& removed) {
    if (path.is_root()) return make_error_code(errc::invalid_path);
    TreeNode* parent = find(path.get_parent_path());
    if (parent == nullptr) return make_error_code(errc::no_such_node);
    auto it = parent->children.find(path.name());
    if (it == parent->children.end()) return make_error_code(errc::no_such_node);
    bool persistent = is_persistent(path);
    collect(path, *it->second, removed);
    parent->children.erase(it);
    if (listener_) {
        for (const auto& p : removed) listener_->on_node_removed(p);
    }
    if (persistent && on_persistent_change_) on_persistent_change_();
    return {};
}

std::error_code NodeTree::update(const NodeUpdater& updater) {
    TreeNode* node = find(updater.get_path());
    if (node == nullptr) return make_error_code(errc::no_such_node);
    for (const auto& [key, value] : updater.changes()) {
        auto& map = key[0] == '@' ? node->attributes : node->configs;
        if (value) {
            map[key] = *value;
        } else {
            map.erase(key);
        }
        if (listener_) listener_->on_node_changed(updater.get_path(), key);
    }
    notify_persistent(updater.get_path());
    return {};
}

std::error_code NodeTree::set_value(const NodePath& path, Variant value,
                                    std::chrono::system_clock::time_point ts) {
    TreeNode* node = find(path);
    if (node == nullptr) return make_error_code(errc::no_such_node);
    node->value = std::move(value);
    node->has_value = true;
    node->timestamp = ts;
    if (listener_) listener_->on_value_changed(path, *node);
    notify_persistent(path);
    return {};
}

std::error_code NodeTree::create_or_set(const NodeCreateOrSetValueDescription& d,
                                        std::vector<NodePath>& created) {
    if (d.path.is_root()) return make_error_code(errc::invalid_path);
    TreeNode* node = find(d.path);
    if (node != nullptr) {
        return set_value(d.path, d.value, d.timestamp);
    }
    NodePath walk;
    TreeNode* parent = root_.get();
    const auto& segs = d.path.segments();
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (segs[i].size() > MAX_NODE_NAME_LENGTH)
            return make_error_code(errc::name_too_long);
        if (!is_valid_node_name(segs[i])) return make_error_code(errc::invalid_path);
        walk = walk / segs[i];
        auto it = parent->children.find(segs[i]);
        if (it != parent->children.end()) {
            parent = it->second.get();
            continue;
        }
        auto fresh = std::make_unique<TreeNode>();
        fresh->name = segs[i];
        bool last = i + 1 == segs.size();
        if (last) {
            fresh->profile = d.profile;
            if (!d.display_name.empty()) fresh->configs["$name"] = d.display_name;
            fresh->type = d.value_type == ValueType::None ? ValueType::Dynamic : d.value_type;
            fresh->value = d.value;
            fresh->has_value = true;
            fresh->timestamp = d.timestamp;
            fresh->serialization = d.serialization;
            fresh->writable = d.writable;
        }
        TreeNode* raw = fresh.get();
        parent->children.emplace(segs[i], std::move(fresh));
        created.push_back(walk);
        if (listener_) listener_->on_node_added(walk);
        parent = raw;
    }
    notify_persistent(d.path);
    return {};
}

bool path_matches_pattern(const NodePath& path, const std::vector<std::string>& pattern) {
    const auto& segs = path.segments();
    if (segs.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (pattern[i] != "?" && pattern[i] != segs[i]) return false;
    }
    return true;
}

} // namespace tervik::pellum_sdk
