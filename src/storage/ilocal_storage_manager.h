#pragma once

#include <cstdint>
#include <functional>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/variant.h>
#include <string>
#include <vector>

// Files and small values kept below one root directory, addressed by the DSA path of the node
// they belong to. May be used from any thread. Every failure is an exception thrown to the
// caller.
class ILocalStorageManager {
  public:
    using NodePath = tervik::pellum_sdk::NodePath;
    using Variant = tervik::pellum_sdk::Variant;
    using PathPredicate = std::function<bool(const NodePath&)>;
    using NamePredicate = std::function<bool(const std::string&)>;

    struct value_info {
        NodePath path;
        std::string name;
        Variant value;
    };

    virtual ~ILocalStorageManager() = default;

    // Whether the node folder exists.
    virtual bool has_storage(const NodePath& path) const = 0;
    // File paths of the node folder; they touch no file.
    virtual std::string get_cert_path(const NodePath& path) const = 0;
    virtual std::string get_key_path(const NodePath& path) const = 0;
    virtual std::string get_private_cert_path(const NodePath& path) const = 0;
    virtual std::string get_private_key_path(const NodePath& path) const = 0;
    // Validates the PEM certificate and writes it with the key (bytes unchanged, skipped when
    // empty), replacing the node folder. A failure leaves no folder behind.
    virtual void store(const NodePath& path, const std::vector<std::uint8_t>& certificate,
                       const std::vector<std::uint8_t>& key) = 0;
    // Deletes the node folder; stored values are kept.
    virtual void remove(const NodePath& path) = 0;
    // Records the value; it may reach the disk later (an implementation may coalesce writes),
    // but every later call of this store sees it.
    virtual void store_value(const NodePath& path, const std::string& name,
                             const Variant& value) = 0;
    // Throws unless exactly one value is stored under the path and name.
    virtual Variant load_value(const NodePath& path, const std::string& name) = 0;
    // An empty predicate means "all".
    virtual std::vector<value_info> list_values(PathPredicate&& path_predicate,
                                                NamePredicate&& name_predicate) = 0;
    // Drops every value of a path that passes `path_predicate`, and every value whose name
    // passes `name_predicate`. An empty predicate matches nothing. On return the removal, and
    // every value stored before it, is on the disk.
    virtual void remove_values(PathPredicate&& path_predicate, NamePredicate&& name_predicate) = 0;

    // True exactly for a path whose text equals that of `path`.
    static PathPredicate equal_path_predicate(const NodePath& path) {
        return
            [text = path.to_string()](const NodePath& other) { return other.to_string() == text; };
    }
};
