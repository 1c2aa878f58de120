#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace tervik::pellum_sdk {

// An absolute node path below the link root, such as "/connectors/a". The root is "/".
// Segments are node names as they are on the wire (already escaped).
class NodePath {
  public:
    NodePath() = default;
    // Accepts "a/b", "/a/b", "/a//b/" and normalises them to "/a/b".
    NodePath(const std::string& text);
    NodePath(const char* text) : NodePath(std::string(text)) {}

    const std::string& to_string() const noexcept { return text_; }
    const std::vector<std::string>& segments() const noexcept { return segments_; }
    bool is_root() const noexcept { return segments_.empty(); }
    // Last segment, empty for the root.
    std::string name() const;
    // The parent; the root's parent is the root.
    NodePath get_parent_path() const;
    // Normalised copy (duplicate and trailing slashes removed).
    NodePath cleanup_path() const;
    // Whether this path equals `other` or lies below it.
    bool is_under(const NodePath& other) const;

    // Appends a path (one or several segments).
    NodePath operator/(const NodePath& child) const;
    NodePath operator/(const std::string& child) const { return *this / NodePath(child); }
    NodePath operator/(const char* child) const { return *this / NodePath(child); }

    bool operator==(const NodePath& o) const noexcept { return text_ == o.text_; }
    bool operator!=(const NodePath& o) const noexcept { return text_ != o.text_; }
    bool operator<(const NodePath& o) const noexcept { return text_ < o.text_; }

  private:
    std::vector<std::string> segments_;
    std::string text_ = "/";
};

// Turns any text into one valid DSA node name: every character DSA forbids in a name
// (control characters, DEL, % / \ ? * : | " < > , . $ @) and '%' itself become "%XX"
// (upper-case hex of each byte). string_unescape reverses it exactly. The empty text stays
// empty, which is no valid name.
std::string string_escape(const std::string& text);
std::string string_unescape(const std::string& text);

// Longest node name, in bytes as escaped. Names are shown in every list of their parent and saved
// with the tree; adding a longer one fails with errc::name_too_long.
constexpr std::size_t MAX_NODE_NAME_LENGTH = 1024;

// Whether `name` may be used as a node name as it is (also: not longer than MAX_NODE_NAME_LENGTH).
bool is_valid_node_name(const std::string& name);

} // namespace tervik::pellum_sdk
