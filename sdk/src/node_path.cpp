/*
 * Splits slash-separated text into its non-empty segments and keeps the joined, normalised text
 * beside them, so that comparing works on segments and printing costs nothing. Code that changes
 * one of the two members must bring the other into step. The free functions turn any text into
 * characters fit for one segment and back, and check names against the same character table.
 */
#include "pellum_sdk/node_path.h"

#include <ostream>

namespace tervik::pellum_sdk {
namespace {

// string_escape and is_valid_node_name share this table, so escaped output holds no character the
// name check refuses. The parameter is unsigned because a UTF-8 byte of 0x80 or more would be
// negative as a signed char and pass for a control character.
bool must_escape(unsigned char c) {
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
    case '%': case '/': case '\\': case '?': case '*': case ':': case '|': case '"':
    case '<': case '>': case ',': case '.': case '$': case '@':
        return true;
    default:
        return false;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

NodePath::NodePath(const std::string& text) {
    // Sized once: paths are made on every value write, and growing the segment list and the
    // text step by step cost several allocations each.
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '/' && (i == 0 || text[i - 1] == '/')) ++count;
    }
    segments_.reserve(count);
    text_.reserve(text.size() + 1);
    std::size_t start = 0;
    // Empty pieces are dropped: "a//b/" gives the segments a and b and the text "/a/b". When no
    // slash is left, `start` ends one past the size, which stops the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) segments_.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    text_.clear();
    for (const auto& s : segments_) {
        text_ += '/';
        text_ += s;
    }
    if (text_.empty()) text_ = "/";
}

std::string NodePath::name() const { return segments_.empty() ? std::string() : segments_.back(); }

NodePath NodePath::get_parent_path() const {
    NodePath p;
    if (segments_.size() > 1) {
        p.segments_.assign(segments_.begin(), segments_.end() - 1);
        // The text carries no trailing slash, so cutting at the last slash drops exactly one
        // segment: "/a/b" becomes "/a".
        p.text_ = text_.substr(0, text_.rfind('/'));
    }
    return p;
}

NodePath NodePath::cleanup_path() const { return NodePath(text_); }

// Whole segments are compared, so "/ab" is not under "/a". A path counts as under itself.
bool NodePath::is_under(const NodePath& other) const {
    if (other.segments_.size() > segments_.size()) return false;
    for (std::size_t i = 0; i < other.segments_.size(); ++i) {
        if (segments_[i] != other.segments_[i]) return false;
    }
    return true;
}

NodePath NodePath::operator/(const NodePath& child) const {
    NodePath p = *this;
    for (const auto& s : child.segments_) {
        p.segments_.push_back(s);
    }
    p.text_.clear();
    for (const auto& s : p.segments_) {
        p.text_ += '/';
        p.text_ += s;
    }
    if (p.text_.empty()) p.text_ = "/";
    return p;
}

std::string string_escape(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // '%' is escaped as well, which lets string_unescape restore the text: "a/b" becomes
        // "a%2Fb".
        if (must_escape(c)) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string string_unescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An incomplete or non-hex escape is copied as it stands: "5%" stays "5%".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool is_valid_node_name(const std::string& name) {
    if (name.empty() || name.size() > MAX_NODE_NAME_LENGTH)
        return false;
    for (unsigned char c : name) {
        if (c == '%') continue; // escapes are allowed
        if (must_escape(c)) return false;
    }
    return true;
}

} // namespace tervik::pellum_sdk
