/*
 * Declares a wrapper around the SDK's responder with the same interface, so that code written
 * against IResponder can use it without knowing. A call enters through an override here and, for
 * the operations the link uses, goes on to the wrapped responder. The wrapped responder and the
 * failure function are its only members. Since it keeps a reference and not an owner, the wrapped
 * responder must be created first and destroyed last.
 */
#pragma once

#include <exception>
#include <functional>
#include <pellum_sdk/responder.h>
#include <string>

// IResponder decorator through which every node operation of the link passes: it traces the
// operations, logs failed ones, and keeps exceptions of add_node and its completion away from
// the SDK (they go to the failure function). Operations the link does not use throw
// std::runtime_error("... ResponderDebugProxy::<operation>: not implemented").
// Holds no state of its own; callable from any thread.
class ResponderDebugProxy : public tervik::pellum_sdk::IResponder {
  public:
    using FailureFunction =
        std::function<void(const std::string& operation, const std::exception& exception)>;

    // The responder is borrowed and must outlive this object, including calls still running on
    // other threads. The failure function is taken by value, so the caller may drop its own copy.
    // An operation that IResponder gains as a pure virtual must be overridden in this class too,
    // or it can no longer be instantiated.
    ResponderDebugProxy(tervik::pellum_sdk::IResponder& responder, FailureFunction failure);

    void add_node_creation_callback(const std::string& pattern,
                                    tervik::pellum_sdk::NodePathCreationCallback callback) override;
    void add_node_creation_callback(const std::string& pattern,
                                    tervik::pellum_sdk::NodeInfoCreationCallback callback) override;
    void remove_node_creation_callback(const std::string& pattern) override;
    void set_children_provider(const std::string& pattern,
                               tervik::pellum_sdk::ChildrenProvider provider) override;
    // The returned number has the type that unregister_callback takes, so a caller that wants to
    // end the registration has to keep it.
    std::uint64_t register_callback(const tervik::pellum_sdk::NodePath& path,
                                    tervik::pellum_sdk::ValueWriteCallback callback) override;
    std::uint64_t register_write_check(const tervik::pellum_sdk::NodePath& path,
                                       tervik::pellum_sdk::ValueWriteCheck check) override;
    void unregister_callback(std::uint64_t handle) override;
    // The two add_node overloads differ only in the completion type: this one reports paths, the
    // next one whole NodeInfo records. endpoint.cpp names AddNodeInfosCallback around its lambda,
    // which settles the choice. The builder comes as an rvalue, so callers must treat it as spent
    // after the call.
    void add_node(tervik::pellum_sdk::NodeBuilder&& builder,
                  tervik::pellum_sdk::AddNodePathsCallback callback) override;
    void add_node(tervik::pellum_sdk::NodeBuilder&& builder,
                  tervik::pellum_sdk::AddNodeInfosCallback callback) override;
    void remove_node(const tervik::pellum_sdk::NodePath& path,
                     tervik::pellum_sdk::CompletionCallback callback) override;
    // The updater is handed over like the builder of add_node; a second update needs a new
    // NodeUpdater.
    void update_node(tervik::pellum_sdk::NodeUpdater&& updater,
                     tervik::pellum_sdk::CompletionCallback callback) override;
    void exists(const tervik::pellum_sdk::NodePath& path,
                std::function<void(bool, const std::error_code&)> callback) override;
    void enumerate_children(const tervik::pellum_sdk::NodePath& path,
                            std::function<void(const std::vector<tervik::pellum_sdk::NodePath>&,
                                               const std::error_code&)>
                                callback) override;
    void get_value(const tervik::pellum_sdk::NodePath& path,
                   std::function<void(const tervik::pellum_sdk::Variant&, const std::error_code&)>
                       callback) override;
    void set_value(const tervik::pellum_sdk::NodePath& path,
                   const tervik::pellum_sdk::Variant& value,
                   tervik::pellum_sdk::CompletionCallback callback) override;
    // Chosen for a temporary or moved Variant; a named one binds to the const overload above. The
    // same pair exists again with a timestamp.
    void set_value(const tervik::pellum_sdk::NodePath& path, tervik::pellum_sdk::Variant&& value,
                   tervik::pellum_sdk::CompletionCallback callback) override;
    void set_value(const tervik::pellum_sdk::NodePath& path,
                   const tervik::pellum_sdk::Variant& value,
                   std::chrono::system_clock::time_point timestamp,
                   tervik::pellum_sdk::CompletionCallback callback) override;
    void set_value(const tervik::pellum_sdk::NodePath& path, tervik::pellum_sdk::Variant&& value,
                   std::chrono::system_clock::time_point timestamp,
                   tervik::pellum_sdk::CompletionCallback callback) override;
    void get_config(const tervik::pellum_sdk::NodePath& path, const std::string& key,
                    std::function<void(const tervik::pellum_sdk::Variant&, const std::error_code&)>
                        callback) override;
    void
    get_attribute(const tervik::pellum_sdk::NodePath& path, const std::string& key,
                  std::function<void(const tervik::pellum_sdk::Variant&, const std::error_code&)>
                      callback) override;
    void
    get_node_info(const tervik::pellum_sdk::NodePath& path,
                  std::function<void(const tervik::pellum_sdk::NodeInfo&, const std::error_code&)>
                      callback) override;
    void create_node_or_set_value(tervik::pellum_sdk::NodeCreateOrSetValueDescription&& description,
                                  tervik::pellum_sdk::CompletionCallback callback) override;

  private:
    // A reference member also rules out assignment: a proxy stays with one responder for its whole
    // life.
    tervik::pellum_sdk::IResponder& responder;
    FailureFunction failure;
};
