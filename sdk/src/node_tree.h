#pragma once

// The node tree of the link. It is confined to the SDK executor thread: every member is called
// on that thread only, so it holds no locks.

#include "pellum_sdk/action.h"
#include "pellum_sdk/node_builder.h"
#include "pellum_sdk/types.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace tervik::pellum_sdk {

// The texts that every node of one kind shares (profile and enum values), made once for each
// distinct pair by the tree and held by its nodes. The count lives in the kind, so a node holds it
// with one pointer (8 B instead of a shared pointer's 16).
struct NodeKind : boost::intrusive_ref_counter<NodeKind, boost::thread_safe_counter> {
    NodeKind() = default;
    NodeKind(std::string profile_text, std::string enum_text)
        : profile(std::move(profile_text)), enum_values(std::move(enum_text)) {}
    std::string profile = "node";
    std::string enum_values;
};
using NodeKindPtr = boost::intrusive_ptr<const NodeKind>;

// A node's name in 24 B: up to INLINE_CAPACITY bytes sit in the object itself (most tag and topic
// names: a std::string keeps only 15 inline and takes a 32 B heap block for a 16-byte name),
// longer ones in one heap block of exactly their length. The bytes need not end with a NUL.
class NodeName {
  public:
    static constexpr std::size_t INLINE_CAPACITY = 22;

    NodeName() noexcept { set_inline_size(0); }
    explicit NodeName(std::string_view text) { init(text); }
    NodeName(const NodeName& other) { init(other.view()); }
    NodeName(NodeName&& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.set_inline_size(0);
    }
    NodeName& operator=(const NodeName& other) { return *this = other.view(); }
    NodeName& operator=(NodeName&& other) noexcept {
        if (this != &other) {
            release();
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.set_inline_size(0);
        }
        return *this;
    }
    NodeName& operator=(std::string_view text) {
        NodeName fresh(text); // `text` may point into this name
        return *this = std::move(fresh);
    }
    ~NodeName() { release(); }

    std::string_view view() const noexcept {
        if (!on_heap()) return {bytes_, static_cast<std::size_t>(bytes_[TAG])};
        return {heap_data(), heap_size()};
    }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return size() == 0; }

    friend bool operator==(const NodeName& a, const NodeName& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const NodeName& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(std::string_view a, const NodeName& b) noexcept { return a == b.view(); }
    friend bool operator!=(const NodeName& a, const NodeName& b) noexcept { return a.view() != b.view(); }
    friend bool operator!=(const NodeName& a, std::string_view b) noexcept { return a.view() != b; }
    friend bool operator!=(std::string_view a, const NodeName& b) noexcept { return a != b.view(); }
    friend bool operator<(const NodeName& a, const NodeName& b) noexcept { return a.view() < b.view(); }
    friend bool operator<(const NodeName& a, std::string_view b) noexcept { return a.view() < b; }
    friend bool operator<(std::string_view a, const NodeName& b) noexcept { return a < b.view(); }

  private:
    // Inline: the bytes, then the length in the last byte. On the heap: the pointer, the 32-bit
    // length, and HEAP_TAG in the last byte.
    static constexpr std::size_t TAG = 23;
    static constexpr char HEAP_TAG = static_cast<char>(0x7f);

    bool on_heap() const noexcept { return bytes_[TAG] == HEAP_TAG; }
    void set_inline_size(std::size_t n) noexcept { bytes_[TAG] = static_cast<char>(n); }
    char* heap_data() const noexcept {
        char* p;
        std::memcpy(&p, bytes_, sizeof p);
        return p;
    }
    std::uint32_t heap_size() const noexcept {
        std::uint32_t n;
        std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
        return n;
    }
    void init(std::string_view text) {
        if (text.size() <= INLINE_CAPACITY) {
            if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
            set_inline_size(text.size());
            return;
        }
        // Node names are at most MAX_NODE_NAME_LENGTH; a length past 32 bits cannot be a name.
        if (text.size() > UINT32_MAX) throw std::length_error("node name too long");
        char* p = new char[text.size()];
        std::memcpy(p, text.data(), text.size());
        const auto n = static_cast<std::uint32_t>(text.size());
        std::memcpy(bytes_, &p, sizeof p);
        std::memcpy(bytes_ + sizeof p, &n, sizeof n);
        bytes_[TAG] = HEAP_TAG;
    }
    void release() noexcept {
        if (on_heap()) delete[] heap_data();
        set_inline_size(0);
    }

    alignas(char*) char bytes_[24];
};

struct TreeNode;

// Orders children by their own name, so a name is stored once; finds by any string.
struct ByNodeName {
    using is_transparent = void;
    bool operator()(const std::unique_ptr<TreeNode>& a, const std::unique_ptr<TreeNode>& b) const noexcept;
    bool operator()(const std::unique_ptr<TreeNode>& a, std::string_view b) const noexcept;
    bool operator()(std::string_view a, const std::unique_ptr<TreeNode>& b) const noexcept;
};
using ChildSet = std::set<std::unique_ptr<TreeNode>, ByNodeName>;

// The children of one node, ordered by name. A folder of up to SMALL_LIMIT children keeps them in
// a sorted array (8 B a child: most parents hold a few hundred value nodes at most); a larger
// one moves them into a ChildSet for good (48 B a child, O(log n) insert and erase however large
// the folder grows, e.g. an endpoint with 100,000 clients).
class ChildIndex {
  public:
    static constexpr std::size_t SMALL_LIMIT = 512;
    using Small = std::vector<std::unique_ptr<TreeNode>>;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::unique_ptr<TreeNode>;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const noexcept { return large_ ? *set_it_ : *vec_it_; }
        pointer operator->() const noexcept { return &**this; }
        const_iterator& operator++() noexcept {
            if (large_) ++set_it_; else ++vec_it_;
            return *this;
        }
        const_iterator operator++(int) noexcept { auto old = *this; ++*this; return old; }
        bool operator==(const const_iterator& o) const noexcept {
            return large_ ? set_it_ == o.set_it_ : vec_it_ == o.vec_it_;
        }
        bool operator!=(const const_iterator& o) const noexcept { return !(*this == o); }

      private:
        friend class ChildIndex;
        explicit const_iterator(Small::const_iterator it) : vec_it_(it) {}
        explicit const_iterator(ChildSet::const_iterator it) : large_(true), set_it_(it) {}
        bool large_ = false;
        Small::const_iterator vec_it_{};
        ChildSet::const_iterator set_it_{};
    };

    bool empty() const noexcept { return large_ ? large_->empty() : small_.empty(); }
    std::size_t size() const noexcept { return large_ ? large_->size() : small_.size(); }
    const_iterator begin() const noexcept {
        return large_ ? const_iterator(large_->cbegin()) : const_iterator(small_.cbegin());
    }
    const_iterator end() const noexcept {
        return large_ ? const_iterator(large_->cend()) : const_iterator(small_.cend());
    }
    TreeNode* find(std::string_view name) const noexcept;
    // Adds `node` unless a child of its name exists; returns the child of that name and whether
    // it was added.
    std::pair<TreeNode*, bool> insert(std::unique_ptr<TreeNode> node);
    bool erase(std::string_view name) noexcept;

  private:
    Small small_;
    std::unique_ptr<ChildSet> large_; // set once the folder outgrew SMALL_LIMIT; small_ is empty then
};

// One node. Its size matters: plants keep a million value nodes. 104 B (a 112 B heap chunk) with
// no other block for a plain value node whose name has at most 22 bytes: the name inline, one
// pointer to the shared kind, the value, its time, the flags and two pointers. Configs and
// attributes share one array sorted by key ("$..." before "@..."), allocated only when the node
// has any; the display name costs nothing when it equals the name (or the text the name
// escapes); the action and the children live in a block that only action nodes and parents
// allocate.
struct TreeNode {
    using Entry = std::pair<std::string, Variant>;

    TreeNode();
    ~TreeNode();
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    NodeName name;
    NodeKindPtr kind; // never null
    Variant value;
    std::chrono::system_clock::time_point timestamp{};
    ValueType type : 8;
    PermissionLevel writable : 8;
    std::int8_t serialization = 0; // the builder's mode, at most 127
    bool has_value : 1;
    bool hidden : 1;
    // Its children come from a provider of the tree when first reached (NodeTree::find).
    bool children_pending : 1;

    bool is_value_node() const noexcept { return type != ValueType::None; }
    const std::string& profile() const noexcept { return kind->profile; }
    const std::string& enum_values() const noexcept { return kind->enum_values; }

    // Configs (every key but "@...", "$name" included) and attributes ("@...").
    const Entry* props_begin() const noexcept { return props_.get(); }
    const Entry* props_end() const noexcept { return props_.get() + prop_count_; }
    // Any key but "$name" (see display_name).
    const Variant* find_prop(std::string_view key) const noexcept;
    // Sets or, with nullopt, removes a config or attribute; "$name" included. False when the
    // node holds MAX_PROPS entries already and `key` is a new one.
    bool set_prop(const std::string& key, std::optional<Variant> value);
    static constexpr std::size_t MAX_PROPS = 4096;
    // The "$name" config, when set.
    std::optional<Variant> display_name() const;
    Variant::MapType configs() const;
    Variant::MapType attributes() const;
    bool has_configs() const noexcept;
    bool has_attributes() const noexcept;

    const std::shared_ptr<Action>& action() const noexcept;
    void set_action(std::shared_ptr<Action> action);

    bool has_children() const noexcept {
        return children_pending || (extras_ && !extras_->children.empty());
    }
    std::size_t child_count() const noexcept { return extras_ ? extras_->children.size() : 0; }
    TreeNode* child(std::string_view name) const noexcept;
    // An empty index for a node without children.
    const ChildIndex& children() const noexcept;
    // Adds `node` unless a child of its name exists; returns the child of that name and whether
    // it was added.
    std::pair<TreeNode*, bool> add_child(std::unique_ptr<TreeNode> node);
    bool remove_child(std::string_view name) noexcept;

  private:
    struct Extras {
        std::shared_ptr<Action> action;
        ChildIndex children;
    };
    Extras& extras();

    // "$name" is set and equals `name`, or the text that `name` escapes (string_unescape of
    // it, as when the name was made from an MQTT topic): kept as this flag instead of an entry.
    enum class DerivedDisplayName : std::uint8_t { None, Name, UnescapedName };
    DerivedDisplayName display_name_from_name_ : 2;
    std::optional<std::string> derived_display_name() const;
    std::uint16_t prop_count_ = 0;
    std::unique_ptr<Entry[]> props_;
    std::unique_ptr<Extras> extras_;
};

// What the wire layer needs to hear about the tree.
class ITreeListener {
  public:
    virtual ~ITreeListener() = default;
    virtual void on_node_added(const NodePath& path) = 0;
    virtual void on_node_removed(const NodePath& path) = 0;
    // A config, attribute or the display name of the node changed.
    virtual void on_node_changed(const NodePath& path, const std::string& key) = 0;
    virtual void on_value_changed(const NodePath& path, const TreeNode& node) = 0;
};

class NodeTree {
  public:
    NodeTree();

    // A node whose children are still to come gets them when the path goes below it.
    TreeNode* find(const NodePath& path);
    const TreeNode* find(const NodePath& path) const;
    // find(), and the node's own children made if they are still to come (to list them).
    TreeNode* find_with_children(const NodePath& path);
    // Folder nodes (no value, no action) added later at a path matching `pattern` get their
    // children from `provider` when first reached, not when they are added.
    using ChildrenProvider = std::function<void(const NodeInfo&, NodeBuilder&)>;
    void set_children_provider(const std::string& pattern, ChildrenProvider provider);
    TreeNode& root() noexcept { return *root_; }

    NodeInfo info(const NodePath& path, const TreeNode& node) const;

    // Creates the builder's nodes that are missing; returns the paths created, parents first.
    // Fails with 9000 when a parent is missing, 9001 for an invalid name.
    std::vector<NodePath> add(const NodeBuilder& builder, std::error_code& error);
    // Creates a node with `node`'s content (restore from the saved tree).
    TreeNode* add_restored(const NodePath& path, std::unique_ptr<TreeNode> node, std::error_code& error);
    // Removes the node and all below it; fills `removed` with every removed path, children first.
    std::error_code remove(const NodePath& path, std::vector<NodePath>& removed);
    std::error_code update(const NodeUpdater& updater);
    std::error_code set_value(const NodePath& path, Variant value,
                              std::chrono::system_clock::time_point ts);
    // Creates missing plain parents and the value node, or sets the value. `created` lists the
    // new paths, parents first.
    std::error_code create_or_set(const NodeCreateOrSetValueDescription& d,
                                  std::vector<NodePath>& created);

    void set_listener(ITreeListener* listener) noexcept { listener_ = listener; }
    // Called after every change of a node that is saved (serialization > 0 along its path).
    void set_persistent_change_listener(std::function<void()> fn) { on_persistent_change_ = std::move(fn); }

    bool is_persistent(const NodePath& path) const;

    // The shared kind for a profile and enum values.
    NodeKindPtr kind(const std::string& profile, const std::string& enum_values);

  private:
    void notify_persistent(const NodePath& path);
    void mark_provided(const NodePath& path, TreeNode& node) const;
    void make_children(const NodePath& path, TreeNode& node);
    std::vector<std::pair<std::vector<std::string>, ChildrenProvider>> providers_;
    // Kinds by (profile, enum values); entries that no node holds any more are swept as it grows.
    std::map<std::pair<std::string, std::string>, NodeKindPtr> kinds_;
    std::size_t kinds_swept_at_ = 0;
    std::unique_ptr<TreeNode> root_;
    ITreeListener* listener_ = nullptr;
    std::function<void()> on_persistent_change_;
};

// "?" matches exactly one segment.
bool path_matches_pattern(const NodePath& path, const std::vector<std::string>& pattern);

} // namespace tervik::pellum_sdk
