/*
 * Stands in front of another responder, passes calls on to it and traces many of them, along with
 * some of their results. Where a result is traced, the caller's callback is wrapped in a lambda
 * that logs first and then calls it with the same arguments. Only add_node catches exceptions and
 * reports them through the failure function; elsewhere they reach the caller. Operations that are
 * not supported throw at once without touching the wrapped responder. The wrapping lambdas capture
 * no `this`, so a late callback does not depend on the proxy still existing.
 */
#include "responder_debug_proxy.h"

#include "diagnostics.h"

#include <stdexcept>
#include <utility>

using namespace tervik::pellum_sdk;

namespace {

constexpr const char* TAG = "ResponderDebugProxy";

// `line` is the caller's __LINE__, so the number in the message moves whenever lines are added or
// removed above that call.
[[noreturn]] void not_implemented(int line, const char* operation) {
    throw std::runtime_error(std::string("src/responder_debug_proxy:") + std::to_string(line) +
                             " ResponderDebugProxy::" + operation + ": not implemented");
}

} // namespace

ResponderDebugProxy::ResponderDebugProxy(IResponder& r, FailureFunction f)
    : responder(r), failure(std::move(f)) {}

// Only the overload whose callback works with NodeInfo is forwarded; this one always throws. The
// same split applies to add_node.
void ResponderDebugProxy::add_node_creation_callback(const std::string&, NodePathCreationCallback) {
    not_implemented(__LINE__, "add_node_creation_callback");
}

void ResponderDebugProxy::add_node_creation_callback(const std::string& pattern,
                                                     NodeInfoCreationCallback callback) {
    responder.add_node_creation_callback(pattern, std::move(callback));
}

void ResponderDebugProxy::remove_node_creation_callback(const std::string&) {
    not_implemented(__LINE__, "remove_node_creation_callback");
}

void ResponderDebugProxy::set_children_provider(const std::string& pattern,
                                                ChildrenProvider provider) {
    responder.set_children_provider(pattern, std::move(provider));
}

std::uint64_t ResponderDebugProxy::register_callback(const NodePath& path,
                                                     ValueWriteCallback callback) {
    DEBUG_TRACE(1, TAG, "register_callback(path = " << path << ")");
    // The handle is the wrapped responder's own, so unregister_callback can pass it back without
    // any mapping.
    return responder.register_callback(path, std::move(callback));
}

std::uint64_t ResponderDebugProxy::register_write_check(const NodePath& path,
                                                        ValueWriteCheck check) {
    DEBUG_TRACE(1, TAG, "register_write_check(path = " << path << ")");
    return responder.register_write_check(path, std::move(check));
}

void ResponderDebugProxy::unregister_callback(std::uint64_t handle) {
    DEBUG_TRACE(1, TAG, "unregister_callback(handle = " << handle << ")");
    responder.unregister_callback(handle);
}

void ResponderDebugProxy::add_node(NodeBuilder&&, AddNodePathsCallback) {
    not_implemented(__LINE__, "add_node");
}

void ResponderDebugProxy::add_node(NodeBuilder&& builder, AddNodeInfosCallback callback) {
    // Traced before the builder is moved from below; afterwards its content could no longer be
    // relied on.
    DEBUG_TRACE(1, TAG, "add_node(builder = " << builder << ")");
    // `failure` is copied rather than moved, because the catch block at the end still needs it and
    // the callback may run after this function has returned.
    auto wrapped = [failure_fn = failure, callback = std::move(callback)](
                       const std::vector<NodeInfo>& infos, const std::error_code& error) {
        DEBUG_TRACE(1, TAG, "add_node callback(infos = " << infos << ", ec = " << error << ")");
        // An error is logged but does not stop the call: the callback still receives it and has to
        // check it.
        if (error) {
            LOG_LINE(2, error, "add_node failed: infos = " << infos);
        }
        try {
            callback(infos, error);
        } catch (const std::exception& e) {
            // An exception from the callback ends here instead of unwinding into the responder
            // that invoked it. The separate label "add_node/callback" tells it apart from a
            // failure of add_node itself, and because it is caught here it is not reported a
            // second time by the outer handler.
            if (failure_fn) {
                failure_fn("add_node/callback", e);
            }
        }
    };
    try {
        // The explicit AddNodeInfosCallback names the overload that is meant, as add_node also
        // exists with a callback for paths.
        responder.add_node(std::move(builder), AddNodeInfosCallback(std::move(wrapped)));
    } catch (const std::exception& e) {
        // When the responder throws, this function returns normally. The caller learns of it only
        // through the failure function, so code that waits for the callback must not take the
        // return as success.
        if (failure) {
            failure("add_node", e);
        }
    }
}

void ResponderDebugProxy::remove_node(const NodePath& path, CompletionCallback callback) {
    // The path is captured by value, since the callback may run after the caller's reference has
    // gone.
    responder.remove_node(path, [path,
                                 callback = std::move(callback)](const std::error_code& error) {
        DEBUG_TRACE(1, TAG,
                    "remove_node(path =" << path << ")/remove_node callback(ec = " << error << ")");
        if (error) {
            DEBUG_TRACE(1, TAG, "remove_node failed: path = " << path << " -> ec = " << error);
        }
        // Called on success and failure alike and without a test for an empty callback, so callers
        // must pass a real one.
        callback(error);
    });
}

void ResponderDebugProxy::update_node(NodeUpdater&& updater, CompletionCallback callback) {
    // The path is read from the updater here because the next statement moves it away. The
    // callback is passed on unwrapped, so the outcome of an update is not traced.
    DEBUG_TRACE(1, TAG, "update_node(updater path = " << updater.get_path() << ")");
    responder.update_node(std::move(updater), std::move(callback));
}

void ResponderDebugProxy::exists(const NodePath&,
                                 std::function<void(bool, const std::error_code&)>) {
    not_implemented(__LINE__, "exists");
}

void ResponderDebugProxy::enumerate_children(
    const NodePath& path,
    std::function<void(const std::vector<NodePath>&, const std::error_code&)> callback) {
    responder.enumerate_children(path, [callback =
                                            std::move(callback)](const std::vector<NodePath>& paths,
                                                                 const std::error_code& error) {
        DEBUG_TRACE(1, TAG, "enumerate_children(paths = " << paths << ", ec = " << error << ")");
        // The callback must not be empty, as calling an empty std::function throws
        // std::bad_function_call.
        callback(paths, error);
    });
}

void ResponderDebugProxy::get_value(const NodePath&,
                                    std::function<void(const Variant&, const std::error_code&)>) {
    not_implemented(__LINE__, "get_value");
}

// The four set_value overloads forward one to one, so an rvalue is moved on rather than copied and
// a given timestamp stays with its value. None of them traces anything.
void ResponderDebugProxy::set_value(const NodePath& path, const Variant& value,
                                    CompletionCallback callback) {
    responder.set_value(path, value, std::move(callback));
}

void ResponderDebugProxy::set_value(const NodePath& path, Variant&& value,
                                    CompletionCallback callback) {
    responder.set_value(path, std::move(value), std::move(callback));
}

void ResponderDebugProxy::set_value(const NodePath& path, const Variant& value,
                                    std::chrono::system_clock::time_point timestamp,
                                    CompletionCallback callback) {
    responder.set_value(path, value, timestamp, std::move(callback));
}

void ResponderDebugProxy::set_value(const NodePath& path, Variant&& value,
                                    std::chrono::system_clock::time_point timestamp,
                                    CompletionCallback callback) {
    responder.set_value(path, std::move(value), timestamp, std::move(callback));
}

void ResponderDebugProxy::get_config(const NodePath&, const std::string&,
                                     std::function<void(const Variant&, const std::error_code&)>) {
    not_implemented(__LINE__, "get_config");
}

void ResponderDebugProxy::get_attribute(
    const NodePath&, const std::string&,
    std::function<void(const Variant&, const std::error_code&)>) {
    not_implemented(__LINE__, "get_attribute");
}

void ResponderDebugProxy::get_node_info(
    const NodePath& path, std::function<void(const NodeInfo&, const std::error_code&)> callback) {
    responder.get_node_info(
        path, [callback = std::move(callback)](const NodeInfo& info, const std::error_code& error) {
            DEBUG_TRACE(1, TAG, "get_node_info(node_info = " << info << ", ec = " << error << ")");
            if (error) {
                // The path comes from the returned info, not from the request, which the lambda
                // does not capture.
                LOG_LINE(2, error, "get node info failed: path = " << info.path);
            }
            callback(info, error);
        });
}

// The description is consumed by the call, so the caller must not reuse it afterwards.
void ResponderDebugProxy::create_node_or_set_value(NodeCreateOrSetValueDescription&& description,
                                                   CompletionCallback callback) {
    responder.create_node_or_set_value(std::move(description), std::move(callback));
}
