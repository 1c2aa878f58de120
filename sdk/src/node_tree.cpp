/*
 * Holds the nodes in memory as a tree in which each node owns its children, and lookups walk down
 * from the root segment by segment. Changes go through NodeTree, which edits the node first, then
 * tells listener_ and, except when restoring, calls on_persistent_change_ if the path belongs to
 * the saved tree. Nodes matching a provider's pattern are marked when added, and their children
 * are made once a lookup needs them. Nodes are kept small by moving less common members into
 * Extras and sharing kinds. No lock is taken here, so calls on one tree must not overlap.
 */
#include "node_tree.h"

#include "pellum_sdk/error.h"
#include "pellum_sdk/logging.h"

#include <algorithm>
#include <iterator>

namespace tervik::pellum_sdk {
namespace {

// A name that may be added. Besides the plain node names, an action node may be named "@" and a
// plain name: management systems invoke such actions by path, while a browsing requester reads
// the key as an attribute of the parent.
bool may_add_name(const std::string& name, const NodeBuilder::Node& wanted, bool last_segment) {
    if (is_valid_node_name(name))
        return true;
    // The "@" form is accepted just for the last segment, the action node itself, and the rest
    // must be a valid name: "@" alone is refused.
    return last_segment && wanted.action != nullptr && name.size() > 1 && name[0] == '@' &&
           is_valid_node_name(name.substr(1));
}

} // namespace

// The overloads here and name_less must order names alike. ChildIndex sorts its array by name_less
// and hands it in that order to the set, which is searched by plain name.
bool ByNodeName::operator()(const std::unique_ptr<TreeNode>& a,
                            const std::unique_ptr<TreeNode>& b) const noexcept {
    return a->name < b->name;
}
bool ByNodeName::operator()(const std::unique_ptr<TreeNode>& a, std::string_view b) const noexcept {
    return a->name.view() < b;
}
bool ByNodeName::operator()(std::string_view a, const std::unique_ptr<TreeNode>& b) const noexcept {
    return a < b->name.view();
}

#if UINTPTR_MAX == UINT64_MAX
// The layout described beside TreeNode (64-bit targets): a value node that grows past it costs
// every plant a few MB per 100,000 nodes.
static_assert(sizeof(NodeName) == 24);
// With an allocator such as glibc's, which adds 8 bytes and rounds to 16, 104 bytes fill a chunk
// of 112. One more 8-byte member would make it 128.
static_assert(sizeof(TreeNode) <= 104, "TreeNode grew past a 112 B heap chunk");
#endif

namespace {

const std::string DISPLAY_NAME_KEY = "$name";

const NodeKindPtr& default_kind() {
    static const NodeKindPtr kind(new NodeKind());
    return kind;
}

// Lets children() return a reference for a node that has no Extras, without allocating one for
// each leaf.
const ChildIndex& no_children() {
    static const ChildIndex empty;
    return empty;
}

bool name_less(const std::unique_ptr<TreeNode>& a, std::string_view b) noexcept {
    return a->name.view() < b;
}

bool is_attribute_key(std::string_view key) noexcept { return !key.empty() && key[0] == '@'; }

std::int8_t serialization_mode(int mode) noexcept {
    // A bare cast could wrap: 200 would become -56 and the node would silently drop out of the
    // saved tree. Clamped, it becomes 127.
    return static_cast<std::int8_t>(std::clamp(mode, -1, 127));
}

} // namespace

TreeNode::TreeNode()
    : kind(default_kind()), type(ValueType::None), writable(PermissionLevel::Never),
      has_value(false), hidden(false), children_pending(false), display_name_from_name_(DerivedDisplayName::None) {}

TreeNode::~TreeNode() = default;

// Binary search, which relies on set_prop keeping the entries sorted by key. A display name held
// as a flag is not found here; display_name() covers both forms.
const Variant* TreeNode::find_prop(std::string_view key) const noexcept {
    const Entry* end = props_end();
    const Entry* it = std::lower_bound(props_begin(), end, key, [](const Entry& e, std::string_view k) {
        return std::string_view(e.first) < k;
    });
    return it != end && it->first == key ? &it->second : nullptr;
}

// Sets a property, or removes it when `given` is empty. It returns false just when a new key would
// exceed MAX_PROPS; replacing a value or removing an absent key succeeds on a full node too. The
// node's name must already be set, because "$name" is compared with it.
bool TreeNode::set_prop(const std::string& key, std::optional<Variant> given) {
    if (key == DISPLAY_NAME_KEY) {
        display_name_from_name_ = DerivedDisplayName::None;
        if (given && given->is_string()) {
            const std::string& text = given->get_string();
            if (text == name) {
                display_name_from_name_ = DerivedDisplayName::Name;
            } else if (name.view().find('%') != std::string_view::npos &&
                       text == string_unescape(name.str())) {
                display_name_from_name_ = DerivedDisplayName::UnescapedName;
            }
        }
        // Emptying `given` makes the code below remove any stored "$name", so the flag and an
        // entry never exist together.
        if (display_name_from_name_ != DerivedDisplayName::None) given.reset(); // the flag stands for it
    }
    const Entry* begin = props_begin();
    const Entry* end = props_end();
    const Entry* at = std::lower_bound(begin, end, key, [](const Entry& e, const std::string& k) {
        return e.first < k;
    });
    const auto index = static_cast<std::size_t>(at - begin);
    const bool found = at != end && at->first == key;
    if (found && given) {
        props_[index].second = std::move(*given);
        return true;
    }
    if (!found && !given) return true;
    // prop_count_ has 16 bits, so MAX_PROPS must stay within 65535.
    if (!found && prop_count_ >= MAX_PROPS) return false;
    // The array is exactly as long as its entries: it is made anew for every key added or
    // removed (nodes hold a few).
    const std::size_t count = found ? prop_count_ - 1u : prop_count_ + 1u;
    std::unique_ptr<Entry[]> next = count == 0 ? nullptr : std::make_unique<Entry[]>(count);
    std::size_t out = 0;
    for (std::size_t i = 0; i < prop_count_; ++i) {
        if (i == index) {
            if (found) continue; // removed
            // The new entry goes in ahead of the one at its position, which keeps the order:
            // adding b to a, c writes a, b, c.
            next[out++] = Entry(key, std::move(*given));
        }
        next[out++] = std::move(props_[i]);
    }
    // A key sorting after all present ones has an index equal to the count, which the loop does
    // not reach. This also covers the first property of a node.
    if (!found && index == prop_count_) next[out++] = Entry(key, std::move(*given));
    props_ = std::move(next);
    prop_count_ = static_cast<std::uint16_t>(count);
    return true;
}

// The text is computed from the current name at each call, so changing `name` while a flag is set
// changes the display name too. add_restored takes care of this when it renames a node.
std::optional<std::string> TreeNode::derived_display_name() const {
    switch (display_name_from_name_) {
    case DerivedDisplayName::Name: return name.str();
    case DerivedDisplayName::UnescapedName: return string_unescape(name.str());
    case DerivedDisplayName::None: break;
    }
    return std::nullopt;
}

std::optional<Variant> TreeNode::display_name() const {
    if (auto derived = derived_display_name()) return Variant(std::move(*derived));
    if (const Variant* v = find_prop(DISPLAY_NAME_KEY)) return *v;
    return std::nullopt;
}

Variant::MapType TreeNode::configs() const {
    Variant::MapType out;
    for (const Entry* e = props_begin(); e != props_end(); ++e) {
        // The entries are already in key order, so hinting at the end spares a search for each.
        // The derived display name below has no known place and is inserted without a hint.
        if (!is_attribute_key(e->first)) out.emplace_hint(out.end(), e->first, e->second);
    }
    if (auto derived = derived_display_name()) out.emplace(DISPLAY_NAME_KEY, Variant(std::move(*derived)));
    return out;
}

Variant::MapType TreeNode::attributes() const {
    Variant::MapType out;
    for (const Entry* e = props_begin(); e != props_end(); ++e) {
        if (is_attribute_key(e->first)) out.emplace_hint(out.end(), e->first, e->second);
    }
    return out;
}

bool TreeNode::has_configs() const noexcept {
    // The flag counts as a config. Otherwise a node whose single config is a derived display name
    // would be saved without it.
    return display_name_from_name_ != DerivedDisplayName::None || std::any_of(props_begin(), props_end(), [](const Entry& e) {
               return !is_attribute_key(e.first);
           });
}

bool TreeNode::has_attributes() const noexcept {
    return std::any_of(props_begin(), props_end(), [](const Entry& e) { return is_attribute_key(e.first); });
}

const std::shared_ptr<Action>& TreeNode::action() const noexcept {
    static const std::shared_ptr<Action> none;
    return extras_ ? extras_->action : none;
}

void TreeNode::set_action(std::shared_ptr<Action> action) {
    // Clearing the action of a node without Extras must not allocate them.
    if (action || extras_) extras().action = std::move(action);
}

// Made on first need. Removing the last child or the action does not free them again.
TreeNode::Extras& TreeNode::extras() {
    if (!extras_) extras_ = std::make_unique<Extras>();
    return *extras_;
}

// Children sit in a sorted array while they are few and in a set beyond SMALL_LIMIT; both give
// them in name order. The nodes are held by unique_ptr, so a TreeNode pointer stays valid while
// siblings are added or removed.
TreeNode* ChildIndex::find(std::string_view name) const noexcept {
    if (large_) {
        auto it = large_->find(name);
        return it == large_->end() ? nullptr : it->get();
    }
    auto it = std::lower_bound(small_.begin(), small_.end(), name, name_less);
    return it != small_.end() && (*it)->name == name ? it->get() : nullptr;
}

// Returns the child and true, or the child already holding that name and false; in the second case
// the given node is destroyed.
std::pair<TreeNode*, bool> ChildIndex::insert(std::unique_ptr<TreeNode> node) {
    // Checked before looking for a duplicate, so a refused insert on a full array also moves the
    // children to the set. erase does not move them back.
    if (!large_ && small_.size() >= SMALL_LIMIT) {
        auto moved = std::make_unique<ChildSet>();
        // The array is sorted, so each child belongs at the end of the set and the hint makes the
        // move linear.
        for (auto& child : small_) moved->emplace_hint(moved->end(), std::move(child));
        small_ = Small();
        large_ = std::move(moved);
    }
    if (large_) {
        auto [it, inserted] = large_->insert(std::move(node));
        return {it->get(), inserted};
    }
    auto it = std::lower_bound(small_.begin(), small_.end(), node->name.view(), name_less);
    if (it != small_.end() && (*it)->name == node->name) return {it->get(), false};
    return {small_.insert(it, std::move(node))->get(), true};
}

bool ChildIndex::erase(std::string_view name) noexcept {
    if (large_) {
        auto it = large_->find(name);
        if (it == large_->end()) return false;
        // Destroys the node and its whole subtree; pointers into it are invalid from here on.
        large_->erase(it);
        return true;
    }
    auto it = std::lower_bound(small_.begin(), small_.end(), name, name_less);
    if (it == small_.end() || (*it)->name != name) return false;
    small_.erase(it);
    if (small_.empty()) small_ = Small(); // a folder emptied gives its array back
    return true;
}

TreeNode* TreeNode::child(std::string_view child_name) const noexcept {
    return extras_ ? extras_->children.find(child_name) : nullptr;
}

const ChildIndex& TreeNode::children() const noexcept {
    return extras_ ? extras_->children : no_children();
}

std::pair<TreeNode*, bool> TreeNode::add_child(std::unique_ptr<TreeNode> node) {
    return extras().children.insert(std::move(node));
}

bool TreeNode::remove_child(std::string_view child_name) noexcept {
    return extras_ && extras_->children.erase(child_name);
}

// Nodes with the same profile and enum values share one NodeKind. The default kind is answered
// first and does not enter the table.
NodeKindPtr NodeTree::kind(const std::string& profile, const std::string& enum_values) {
    const auto& standard = default_kind();
    if (profile == standard->profile && enum_values == standard->enum_values) return standard;
    auto key = std::make_pair(profile, enum_values);
    auto it = kinds_.find(key);
    if (it != kinds_.end()) return it->second;
    NodeKindPtr made(new NodeKind(profile, enum_values));
    kinds_.emplace(std::move(key), made);
    // Kinds that only this table holds (their nodes are all gone) go when the table has doubled
    // since the last sweep.
    if (kinds_.size() > 2 * kinds_swept_at_ + 16) {
        for (auto k = kinds_.begin(); k != kinds_.end();) {
            k = k->second->use_count() == 1 ? kinds_.erase(k) : std::next(k);
        }
        kinds_swept_at_ = kinds_.size();
    }
    return made;
}

NodeTree::NodeTree() : root_(std::make_unique<TreeNode>()) {}

// Makes pending children of the nodes it passes through, but not those of the node it returns; use
// find_with_children before listing. References into the tree stay usable, as making children adds
// nodes and removes none.
TreeNode* NodeTree::find(const NodePath& path) {
    TreeNode* node = root_.get();
    const auto& segments = path.segments();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (node->children_pending) {
            NodePath above;
            // The path is rebuilt just for a node that needs it. For /a/b/c with i = 2 the current
            // node is /a/b, put together from segments 0 and 1.
            for (std::size_t k = 0; k < i; ++k) above = above / segments[k];
            make_children(above, *node);
        }
        node = node->child(segments[i]);
        if (node == nullptr) return nullptr;
    }
    return node;
}

TreeNode* NodeTree::find_with_children(const NodePath& path) {
    TreeNode* node = find(path);
    if (node != nullptr && node->children_pending) make_children(path, *node);
    return node;
}

// Nodes are matched when they are added, so a provider must be registered before the nodes it
// serves. Where several patterns match, the one registered first wins.
void NodeTree::set_children_provider(const std::string& pattern, ChildrenProvider provider) {
    providers_.emplace_back(NodePath(pattern).segments(), std::move(provider));
}

void NodeTree::mark_provided(const NodePath& path, TreeNode& node) const {
    // Nodes with a value type or an action get no provided children. Type and action must
    // therefore be set before this call.
    if (node.type != ValueType::None || node.action()) return;
    for (const auto& entry : providers_) {
        if (path_matches_pattern(path, entry.first)) {
            node.children_pending = true;
            return;
        }
    }
}

// The children count as there from the node's start: nobody has seen the node without them (a
// list or a path below it gets here first), so the listener hears nothing of them.
void NodeTree::make_children(const NodePath& path, TreeNode& node) {
    // Cleared first because add() looks this node up again through find(), which could otherwise
    // come back here without end. It also means that a provider that fails is not asked a second
    // time.
    node.children_pending = false;
    for (const auto& [pattern, provider] : providers_) {
        if (!path_matches_pattern(path, pattern)) continue;
        ITreeListener* const listener = listener_;
        try {
            NodeBuilder builder(path);
            provider(info(path, node), builder);
            // Muted just for add(). Both the normal path and the handler put the listener back;
            // leaving it null would silence all later changes.
            listener_ = nullptr;
            std::error_code ec;
            add(builder, ec);
            listener_ = listener;
            if (ec && will_log(2))
                log_message_internal(2, "children of " + path.to_string() + " not made: " + ec.message());
        } catch (const std::exception& e) {
            listener_ = listener;
            if (will_log(1))
                log_message_internal(1, "children of " + path.to_string() + " not made: " + e.what());
        }
        // One provider per node: later patterns that match are not consulted.
        return;
    }
}

const TreeNode* NodeTree::find(const NodePath& path) const {
    // The const form may also make pending children, so the tree can grow during a lookup that
    // looks read-only.
    return const_cast<NodeTree*>(this)->find(path);
}

NodeInfo NodeTree::info(const NodePath& path, const TreeNode& node) const {
    NodeInfo i;
    i.path = path;
    i.profile = node.profile();
    Variant configs(node.configs());
    // "$type" is added to this copy for the reader. The node keeps its type in its own member, not
    // among its properties.
    if (node.type != ValueType::None) {
        configs["$type"] = to_dsa_type(node.type, node.enum_values());
    }
    i.configs = std::move(configs);
    i.attributes = Variant(node.attributes());
    i.value = node.value;
    i.timestamp = node.timestamp;
    i.action = node.action() != nullptr;
    return i;
}

// Each node on the path must have a positive mode, since serialize_node stops at the first one
// that has not. It walks with child(), so unlike find() it makes no pending children.
bool NodeTree::is_persistent(const NodePath& path) const {
    const TreeNode* node = root_.get();
    if (path.is_root()) return false;
    for (const auto& s : path.segments()) {
        node = node->child(s);
        if (node == nullptr || node->serialization <= 0) return false;
    }
    return true;
}

void NodeTree::notify_persistent(const NodePath& path) {
    // The callback is tested first, so without one the path is not walked.
    if (on_persistent_change_ && is_persistent(path)) on_persistent_change_();
}

// Adds the builder's nodes in order, so an entry may name a parent made by an earlier one, but
// missing parents are not created. The first error stops the work: nodes added before it stay in
// the tree and are the ones returned.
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
            // Compares addresses, not text: in x/y/x the first segment equals the last but is not
            // the last one.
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
        if (parent->child(path.name()) != nullptr) {
            continue; // existing nodes are left as they are
        }
        auto node = std::make_unique<TreeNode>();
        // Must come before the properties, because set_prop compares "$name" with the name.
        node->name = path.name();
        node->kind = kind(wanted.profile, wanted.enum_values);
        for (const auto& [key, value] : wanted.configs) node->set_prop(key, value);
        // Set after the configs, so an explicit display name replaces a "$name" given among them.
        if (wanted.display_name) node->set_prop("$name", Variant(*wanted.display_name));
        for (const auto& [key, value] : wanted.attributes) node->set_prop(key, value);
        node->type = wanted.type;
        if (wanted.has_value) {
            node->value = wanted.value;
            node->has_value = true;
            node->timestamp = std::chrono::system_clock::now();
        }
        node->set_action(wanted.action);
        node->hidden = wanted.hidden;
        node->serialization = serialization_mode(wanted.serialization);
        node->writable = wanted.writable;
        // Needs the finished node, and must run before the move below gives it away.
        mark_provided(path, *node);
        parent->add_child(std::move(node));
        created.push_back(path);
        if (listener_) listener_->on_node_added(path);
        notify_persistent(path);
    }
    return created;
}

// Puts a ready-made node below an existing parent. It does not call on_persistent_change_, so
// loading the saved tree does not itself ask for a save. A name already present is an error here,
// whereas add() passes over it.
TreeNode* NodeTree::add_restored(const NodePath& path, std::unique_ptr<TreeNode> node,
                                 std::error_code& error) {
    error.clear();
    TreeNode* parent = find(path.get_parent_path());
    if (parent == nullptr || path.is_root()) {
        error = make_error_code(errc::no_such_node);
        return nullptr;
    }
    if (node->name != path.name()) {
        // The display name may equal the new name or no longer: set it again.
        std::optional<Variant> display = node->display_name();
        // The display name was read under the old name. For a node "a" shown as "a" and renamed to
        // "b", the flag alone would now yield "b"; setting it again stores "a".
        node->name = path.name();
        if (display) node->set_prop("$name", std::move(display));
    }
    mark_provided(path, *node);
    auto [added, inserted] = parent->add_child(std::move(node));
    if (!inserted) {
        error = make_error_code(errc::name_exists);
        return nullptr;
    }
    if (listener_) listener_->on_node_added(path);
    return added;
}

namespace {
// Lists children before their parent: for /a with a child b the result is /a/b, then /a. Listeners
// thus hear of a node's removal after that of everything below it. Pending children are not made
// for this.
void collect(const NodePath& path, const TreeNode& node, std::vector<NodePath>& out) {
    for (const auto& child : node.children()) collect(path / child->name.str(), *child, out);
    out.push_back(path);
}
} // namespace

std::error_code NodeTree::remove(const NodePath& path, std::vector<NodePath>& removed) {
    if (path.is_root()) return make_error_code(errc::invalid_path);
    TreeNode* parent = find(path.get_parent_path());
    if (parent == nullptr) return make_error_code(errc::no_such_node);
    const TreeNode* node = parent->child(path.name());
    if (node == nullptr) return make_error_code(errc::no_such_node);
    // Must be asked while the node is still in the tree; after the removal the walk would fail and
    // the answer would be false.
    bool persistent = is_persistent(path);
    collect(path, *node, removed);
    parent->remove_child(path.name());
    if (listener_) {
        // The listener is told of every path in `removed`, including any that were in it before
        // the call, so pass it in empty.
        for (const auto& p : removed) listener_->on_node_removed(p);
    }
    if (persistent && on_persistent_change_) on_persistent_change_();
    return {};
}

// Applies what it can: a property that does not fit is skipped, the others still go in, and the
// error is returned at the end. Properties are announced even when the value is the same, type and
// permission just when they differ. The save callback comes once, after all changes.
std::error_code NodeTree::update(const NodeUpdater& updater) {
    TreeNode* node = find(updater.get_path());
    if (node == nullptr) return make_error_code(errc::no_such_node);
    std::error_code result;
    for (const auto& [key, value] : updater.changes()) {
        if (!node->set_prop(key, value)) {
            result = make_error_code(errc::invalid_value); // too many configs and attributes
            continue;
        }
        if (listener_) listener_->on_node_changed(updater.get_path(), key);
    }
    if (updater.get_type() && *updater.get_type() != node->type) {
        node->type = *updater.get_type();
        if (listener_) listener_->on_node_changed(updater.get_path(), "$type");
    }
    if (updater.get_writable() && *updater.get_writable() != node->writable) {
        node->writable = *updater.get_writable();
        if (listener_) listener_->on_node_changed(updater.get_path(), "$writable");
    }
    notify_persistent(updater.get_path());
    return result;
}

std::error_code NodeTree::set_value(const NodePath& path, Variant value,
                                    std::chrono::system_clock::time_point ts) {
    TreeNode* node = find(path);
    if (node == nullptr) return make_error_code(errc::no_such_node);
    node->value = std::move(value);
    node->has_value = true;
    node->timestamp = ts;
    if (listener_) listener_->on_value_changed(path, *node);
    // A node that is not saved changes no saved tree: no walk down its path for every value.
    if (node->serialization > 0) notify_persistent(path);
    return {};
}

// For an existing node just the value and timestamp are used; profile, display name, type and
// permission in `d` are ignored. Otherwise the missing nodes along the path are made, the
// intermediate ones as plain default nodes. After a bad name the nodes made so far remain and are
// listed in `created`.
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
        // child() is enough here, because find() above has already made the pending children along
        // the existing part of the path.
        if (TreeNode* existing = parent->child(segs[i])) {
            parent = existing;
            continue;
        }
        auto fresh = std::make_unique<TreeNode>();
        fresh->name = segs[i];
        bool last = i + 1 == segs.size();
        if (last) {
            fresh->kind = kind(d.profile, std::string());
            if (!d.display_name.empty()) fresh->set_prop("$name", Variant(d.display_name));
            // The node carries a value, so it needs a type: with None, mark_provided could treat
            // it as a folder and give it provided children.
            fresh->type = d.value_type == ValueType::None ? ValueType::Dynamic : d.value_type;
            fresh->value = d.value;
            fresh->has_value = true;
            fresh->timestamp = d.timestamp;
            fresh->serialization = serialization_mode(d.serialization);
            fresh->writable = d.writable;
        }
        mark_provided(walk, *fresh);
        // The raw pointer stays valid after the move, since the parent now owns the same node; the
        // next round hangs its child below it.
        TreeNode* raw = parent->add_child(std::move(fresh)).first;
        created.push_back(walk);
        if (listener_) listener_->on_node_added(walk);
        parent = raw;
    }
    notify_persistent(d.path);
    return {};
}

// "?" stands for exactly one segment: plant, ? matches /plant/line1 but neither /plant nor
// /plant/line1/x. A node name cannot itself be "?", as is_valid_node_name refuses that character,
// so the wildcard is unambiguous.
bool path_matches_pattern(const NodePath& path, const std::vector<std::string>& pattern) {
    const auto& segs = path.segments();
    if (segs.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (pattern[i] != "?" && pattern[i] != segs[i]) return false;
    }
    return true;
}

} // namespace tervik::pellum_sdk
