/*
 * Adapts the handlers of the nodes to the callback signatures of the SDK and holds helpers for
 * building nodes, listing children and logging parameters. An action call is first described as
 * text, then either answered at once if the SDK reports an error or passed to the handler, whose
 * exceptions become failure results. Handlers report through the action's stream or through a
 * result callback wrapped around it. The wrappers capture the link as a raw pointer, so it has to
 * outlive every callback made here.
 */
#include "nodes.h"

#include "diagnostics.h"

#include <algorithm>
#include <pellum_sdk/error.h>
#include <sstream>
#include <utility>

using tervik::pellum_sdk::Action;
using tervik::pellum_sdk::ActionHandler;
using tervik::pellum_sdk::ActionParameter;
using tervik::pellum_sdk::ActionValuesResult;
using tervik::pellum_sdk::errc;
using tervik::pellum_sdk::IActionResultStream;
using tervik::pellum_sdk::IResponder;
using tervik::pellum_sdk::NodeBuilder;
using tervik::pellum_sdk::NodeCreationContext;
using tervik::pellum_sdk::NodeInfo;
using tervik::pellum_sdk::NodeInfoCreationCallback;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::PermissionLevel;
using tervik::pellum_sdk::Variant;

namespace nodes {

namespace connector {
// These strings are built during dynamic initialisation, so initialisers of globals in other
// source files must not read them.
const std::string PROFILE_NAME = "node/connector";
const std::string ADD_CONNECTOR_ACTION_NAME = "add_connector";
} // namespace connector
namespace endpoint {
const std::string PROFILE_NAME = "node/endpoint";
const std::string ADD_ENDPOINT_ACTION_NAME = "add_endpoint";
} // namespace endpoint
namespace mapping {
const std::string PROFILE_NAME = "node/mapping";
} // namespace mapping
namespace subscription {
const std::string PROFILE_NAME = "node/subscription";
} // namespace subscription
namespace configuration {
const std::string CALL_ACTION_NAME = "@call";
const std::string REMOVE_ACTION_NAME = "@remove";
} // namespace configuration

namespace {

// Joins category and value, so value 2 in std::generic_category gives "generic:2".
std::string error_text(const std::error_code& error) {
    std::ostringstream os;
    os << error.category().name() << ":" << error.value();
    return os.str();
}

// Answers the stream for an action the SDK could not run (error set), or with plain success.
void set_action_result(const std::shared_ptr<IActionResultStream>& stream,
                       const std::error_code& error, const std::string& text) {
    // The text comes first and the code after an arrow, as in "Action 'x'(...) failed -> error
    // code: generic:2"; with an empty text the arrow is dropped. A null stream suppresses the
    // answer but not the log entry.
    if (error) {
        std::string full = text;
        if (!full.empty()) {
            full += " -> ";
        }
        full += "error code: " + error_text(error);
        if (stream) {
            stream->send(ActionValuesResult(false, full, {}));
        }
        LOG_LINE(2, error, full);
    } else if (stream) {
        stream->send(ActionValuesResult(true, "", {}));
    }
}

// Text prepared before the handler runs, so that later failure messages show the filtered and
// clipped parameters instead of the raw ones.
struct ActionCall {
    std::string shown_params;
    std::string description;
};

ActionCall describe_action_call(const std::string& name, const NodePath& path,
                                const Variant& params, const ParamsFilter& filter,
                                const std::error_code& error) {
    std::ostringstream shown;
    // An empty filter shows the parameters as they came, only clipped. Callers do this outside
    // their try block, so a filter must not throw.
    shown << clip_strings(filter ? filter(params) : params);
    DEBUG_TRACE(1, "ActionHandler",
                "'" << name << "'(parent_path = " << path << ", params = " << shown.str()
                    << ", ec = " << error << ")");
    std::ostringstream description;
    description << "Action '" << name << "'(parent_path = " << path << ", params = " << shown.str();
    if (error) {
        description << ", ec = " << error;
    }
    // The wording already says "failed" although nothing has run yet, because the description is
    // used for failures only.
    description << ") failed";
    return {shown.str(), description.str()};
}

// Lets a handler answer the stream through IResultCallback. The description serves as the
// callback's name, and the lambda passes messages on to the link's internal failure handler, which
// it looks up at the time of the call.
std::shared_ptr<IResultCallback>
make_action_result_callback(IMQTTLink* link, const std::shared_ptr<IActionResultStream>& stream,
                            const std::string& description) {
    return std::make_shared<ActionResultStreamResultCallback>(
        stream, nullptr, description, [link](const std::string& message) {
            link->get_internal_failure_handler()->return_failure({}, message);
        });
}

} // namespace

// Handlers wrapped here see only nodes that were reported without an error and are not actions.
// There is no stream to answer, so failures go to the link's internal failure handler and the log.
NodeInfoCreationCallback to_node_creation_callback(IMQTTLink* link, NodeHandlerWithResult handler) {
    return [link, handler = std::move(handler)](const NodeInfo& info, NodeCreationContext context,
                                                const std::error_code& error) {
        DEBUG_TRACE(1, "NodeCreationCallback",
                    "(info = " << info << ", context = " << context << ", ec = " << error << ")");
        if (error) {
            LOG_LINE(3, error,
                     "NodeCreationCallback '"
                         << "(info = " << info << ", context = " << context << ") failed");
            return;
        }
        // Action nodes carry their own callback, so their creation needs no node handler.
        if (info.is_action()) {
            DEBUG_TRACE(1, "Common", "ignore " << info);
            return;
        }
        std::shared_ptr<IResultCallback> cb = link->get_internal_failure_handler();
        try {
            handler(link, cb, info, context);
        } catch (const std::exception& e) {
            std::ostringstream text;
            text << "NodeCreationCallback '"
                 << "(info = " << info << ", context = " << context << ") failed: " << e;
            LOG_LINE(3, general_error_code(), text.str());
            // Reporting can throw as well. This inner try keeps such an exception from leaving the
            // callback and logs it instead.
            try {
                return_failure(cb, e, text.str());
            } catch (const std::exception& inner) {
                LOG_LINE(2, general_error_code(), "node creation failure report failed: " << inner);
            }
        }
    };
}

// For handlers that write to the stream themselves. After a normal return nothing is sent here, so
// the handler is responsible for the answer on success; only an SDK error or an exception is
// answered by the wrapper.
ActionHandler to_action_callback(IMQTTLink* link, const std::string& name,
                                 StreamActionHandler handler, ParamsFilter filter) {
    return [link, name, handler = std::move(handler), filter = std::move(filter)](
               std::shared_ptr<IActionResultStream> stream, const NodePath& path,
               const Variant& params, const std::error_code& error) {
        const ActionCall call = describe_action_call(name, path, params, filter, error);
        if (error) {
            set_action_result(stream, error, call.description);
            return;
        }
        try {
            handler(link, stream, path, params);
        } catch (const std::exception& e) {
            std::ostringstream text;
            text << "Action '" << name << "'(parent_path = " << path
                 << ", params = " << call.shown_params << ") failed";
            // Inserting a null char pointer into a stream is undefined behaviour, hence the check
            // before appending the reason.
            if (const char* what = e.what()) {
                text << " -> " << what;
            }
            // The client gets a clipped text, while the log entry below keeps the full one.
            if (stream) {
                stream->send(ActionValuesResult(false, clip_text(text.str()), {}));
            }
            LOG_LINE(2, general_error_code(), text.str());
        }
    };
}

// For handlers that report through a result callback. The callback is shared, so a handler may
// keep it and answer after it has returned, for instance from a responder callback.
ActionHandler to_action_callback(IMQTTLink* link, const std::string& name,
                                 ActionHandlerWithParams handler, ParamsFilter filter) {
    return [link, name, handler = std::move(handler), filter = std::move(filter)](
               std::shared_ptr<IActionResultStream> stream, const NodePath& path,
               const Variant& params, const std::error_code& error) {
        const ActionCall call = describe_action_call(name, path, params, filter, error);
        if (error) {
            set_action_result(stream, error, call.description);
            return;
        }
        // Created only once the SDK error is ruled out, since that case is answered on the stream
        // directly.
        auto cb = make_action_result_callback(link, stream, call.description);
        try {
            handler(link, cb, path, params);
        } catch (const std::exception& e) {
            return_failure(cb, e); // cb's name is the description already
        }
    };
}

// Same flow as the overload above, but the handler is not given the parameters.
ActionHandler to_action_callback(IMQTTLink* link, const std::string& name,
                                 ActionHandlerWithoutParams handler) {
    return [link, name, handler = std::move(handler)](std::shared_ptr<IActionResultStream> stream,
                                                      const NodePath& path, const Variant& params,
                                                      const std::error_code& error) {
        // Without a filter, whatever parameters the caller sent still appear in the trace and in
        // failure texts.
        const ActionCall call = describe_action_call(name, path, params, nullptr, error);
        if (error) {
            set_action_result(stream, error, call.description);
            return;
        }
        auto cb = make_action_result_callback(link, stream, call.description);
        try {
            handler(link, cb, path);
        } catch (const std::exception& e) {
            return_failure(cb, e); // cb's name is the description already
        }
    };
}

// The callback must not be null; the lambda shares ownership of it, so it stays alive until the
// responder answers. Failures are reported under either handling, with the type name and paths in
// the text.
void simple_add_node(IResponder& responder, const std::shared_ptr<IResultCallback>& callback,
                     NodeBuilder&& builder, const std::string& type_name,
                     EnumResultCallbackHandling handling) {
    responder.add_node(std::move(builder),
                       [callback, type_name, handling](const std::vector<NodeInfo>& infos,
                                                       const std::error_code& error) {
                           if (error) {
                               std::ostringstream text;
                               text << "create node of type '" << type_name << "'"
                                    << "(paths = " << infos << ")";
                               callback->return_failure(infos, error, text.str());
                           } else if (handling == EnumResultCallbackHandling::ReportAll) {
                               // With any other handling a success leaves the callback untouched,
                               // so a caller that still has work to do can report the final result
                               // itself.
                               callback->return_success(infos);
                           }
                       });
}

// Works in two steps: the children's paths are fetched first, then the info of each child is
// requested separately. The handler is called per child and nothing signals the end of the
// listing. The responder is captured by reference and must outlive the first step.
void enumerate_children_info(IResponder& responder, const NodePath& parent,
                             EnumerateChildrenInfoFilter filter,
                             std::function<void(const NodeInfo&)> handler) {
    DEBUG_TRACE(1, "Common", "enumerate_children_info(parent_path = " << parent << ")");
    responder.enumerate_children(
        parent, [&responder, filter, handler = std::move(handler)](
                    const std::vector<NodePath>& children, const std::error_code&) {
            for (const auto& child : children) {
                // The handler is copied for each child, so results gathered across children must
                // live outside the function object, for example behind a shared pointer.
                responder.get_node_info(child, [filter, handler](const NodeInfo& info,
                                                                 const std::error_code& error) {
                    // A child can be removed between the listing and this lookup; it is then
                    // skipped silently.
                    if (error == make_error_code(errc::no_such_node)) {
                        return;
                    }
                    if (filter == EnumerateChildrenInfoFilter::SkipActions && info.is_action()) {
                        return;
                    }
                    handler(info);
                });
            }
        });
}

// Hides no values; describe_action_call() still clips long strings afterwards.
ParamsFilter all_params_logging_filter() {
    return [](const Variant& params) { return params; };
}

// Keeps just the listed top-level keys: with names {"host"}, the map {host: "h", password: "p"} is
// shown as {host: "h"}. A value under a listed key is copied whole, including any nested map.
ParamsFilter whitelist_params_logging_filter(std::vector<std::string> names) {
    return [names = std::move(names)](const Variant& params) {
        // There are no keys to compare here, so the value is returned unchanged, even if it is a
        // plain string.
        if (!params.is_map() || params.get_map().empty()) {
            return params;
        }
        Variant shown = Variant::new_map();
        for (const auto& [key, value] : params.get_map()) {
            if (std::find(names.begin(), names.end(), key) != names.end()) {
                shown.get_map().emplace(key, value);
            }
        }
        return shown;
    };
}

// The name serves both as the child node's name and as the action name in log texts. The builder
// passed in is returned, not the child, so further children can be chained onto the same parent.
NodeBuilder& make_action_node(IMQTTLink* link, NodeBuilder& builder, const std::string& name,
                              const std::string& display_name, ActionHandlerWithoutParams handler) {
    Action action(PermissionLevel::Write, to_action_callback(link, name, std::move(handler)));
    builder.make_node(name, "node").display_name(display_name).action(action);
    return builder;
}

// Appends in the given order and keeps parameters the action already has.
void add_params(Action& action, const std::vector<ActionParameter>& params) {
    for (const auto& p : params) {
        action.params().push_back(p);
    }
}

// Builds a map of the form {error: {v: message, ts: milliseconds}, processedTs: default Variant}.
Variant create_eml_health_status(const std::string& message,
                                 std::chrono::system_clock::time_point time) {
    // Integer division drops the fraction: 1.5 ms after the epoch is 1500000 ns and gives 1.
    const auto ms =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() /
        1000000;
    Variant error = Variant::new_map();
    error["v"] = Variant(message);
    // The type of count() differs between platforms, so the cast fixes the integer type given to
    // Variant.
    error["ts"] = Variant(static_cast<long long>(ms));
    Variant status = Variant::new_map();
    status["error"] = error;
    status["processedTs"] = Variant();
    return status;
}

} // namespace nodes
