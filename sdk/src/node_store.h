#pragma once

// Saving and restoring the serializable part of the node tree ("nodes" file).

#include "node_tree.h"

#include <functional>
#include <optional>
#include <string>

namespace tervik::pellum_sdk {

// The saved form of every node whose whole path is serializable.
Variant serialize_tree(const NodeTree& tree);

// Writes `text` to `file` atomically: a temporary file beside it (mode 0600), flushed to disk,
// then renamed over the old one. Throws std::system_error on failure.
void write_file_atomically(const std::string& file, const std::string& text);

// Reads the nodes file. A missing file gives nullopt. A file that cannot be parsed is renamed
// aside ("<file>.corrupt-<unix time>"), reported through `report`, and gives nullopt; when it
// cannot be moved aside, `must_not_overwrite` is set so that the caller never replaces it.
std::optional<Variant> load_nodes_file(const std::string& file,
                                       const std::function<void(const std::string&)>& report,
                                       bool& must_not_overwrite);

// Re-creates the saved nodes below the root, parents first, calling `created` for each.
// Malformed entries are reported and skipped with their subtree.
void restore_tree(NodeTree& tree, const Variant& saved,
                  const std::function<void(const NodePath&)>& created,
                  const std::function<void(const std::string&)>& report);

} // namespace tervik::pellum_sdk
