#pragma once

#include "ilocal_storage_manager.h"

#include <boost/filesystem/path.hpp>
#include <mutex>

// Node folders with certificate and key files, and "values.json" with per-node values, below
// one root directory. Nothing is cached: every operation reads the files afresh, and writers
// replace "values.json" whole through "values.json~", flushed to disk before the rename.
//
// Lock order: update_mutex, then file_mutex. Certificate operations take no lock.
class LocalStorageManager : public ILocalStorageManager {
  public:
    // Keeps `root`; touches no file.
    explicit LocalStorageManager(const boost::filesystem::path& root);

    bool has_storage(const NodePath& path) const override;
    std::string get_cert_path(const NodePath& path) const override;
    std::string get_key_path(const NodePath& path) const override;
    std::string get_private_cert_path(const NodePath& path) const override;
    std::string get_private_key_path(const NodePath& path) const override;
    void store(const NodePath& path, const std::vector<std::uint8_t>& certificate,
               const std::vector<std::uint8_t>& key) override;
    void remove(const NodePath& path) override;
    void store_value(const NodePath& path, const std::string& name, const Variant& value) override;
    Variant load_value(const NodePath& path, const std::string& name) override;
    std::vector<value_info> list_values(PathPredicate&& path_predicate,
                                        NamePredicate&& name_predicate) override;
    void remove_values(PathPredicate&& path_predicate, NamePredicate&& name_predicate) override;

    // root / the decimal std::hash<std::string> of the path text. Throws
    // std::runtime_error("path is empty") for an empty path text.
    boost::filesystem::path get_storage_root(const NodePath& path) const;

  private:
    void write_values(const Variant& values);

    boost::filesystem::path root;
    std::mutex file_mutex;   // held while values.json is read for listing or replaced
    std::mutex update_mutex; // held for a whole read-modify-write; taken before file_mutex
};
