/*
 * Runs the items of one configuration call one after another and turns their outcome into a single
 * answer. make_tasks turns the JSON text into a task list; process then loops over start_next,
 * which takes a task under the mutex and hands it to start_task outside it. Each operation reports
 * to its own AddEndpointResultCallback, whose return_success calls process again for the next
 * task, while its failures go to fail, which undoes and answers. Whoever sets finished under the
 * mutex sends the answer; later arrivals find it set. Tasks hold unread entries, so a malformed
 * one is found only at its turn, when earlier items may already exist.
 */
#include "configuration_context.h"

#include "deferred_removal.h"
#include "diagnostics.h"
#include "missing_node_as_success_callback.h"
#include "params.h"
#include "sparkplug.h"
#include "sparkplug_edge.h"

#include <optional>
#include <pellum_sdk/error.h>
#include <pellum_sdk/json.h>
#include <stdexcept>
#include <utility>

using tervik::pellum_sdk::ActionValuesResult;
using tervik::pellum_sdk::IActionResultStream;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::string_escape;
using tervik::pellum_sdk::Variant;
using VariantType = Variant::VariantType;

namespace nodes::configuration {
namespace {

constexpr const char* TAG = "Configuration";

// An undo removal's outcome is only logged: the answer has been sent by then.
std::shared_ptr<IResultCallback> logged_removal_callback(const NodePath& path) {
    return std::make_shared<ResultCallbackGuard>([path](const std::vector<std::string>& failures) {
        if (failures.empty()) {
            DEBUG_TRACE(1, TAG, "undo of " << path << " done");
            return;
        }
        LOG_LINE(3, general_error_code(),
                 "Configuration: undo of " << path << " failed: " << failures);
    });
}

// One failure entry: the item, the step that failed (when there is one), and the cause.
std::string failure_text(const std::string& item, const std::string& message,
                         const std::string& cause) {
    // With item `endpoints[0] "a"`, message "listen" and cause "port in use" the text is
    // `endpoints[0] "a": listen: port in use`. A message equal to the cause is dropped so that it
    // is not said twice, an empty cause leaves the message alone, and "failed" stands in when both
    // are empty.
    std::string text = item.empty() ? std::string() : item + ": ";
    if (!message.empty() && message != cause) {
        text += message + (cause.empty() ? "" : ": ");
    }
    return text + (cause.empty() && message.empty() ? "failed" : cause);
}

std::string text_of(const std::exception& exception) {
    const char* what = exception.what();
    // An exception may carry an empty what(); its type name is then the only hint left for the
    // answer.
    return what != nullptr && *what != '\0' ? std::string(what) : demangled_type_name(exception);
}

// `endpoints[3] "name"`: the entry's index and, when it has a usable one, its name (shortened).
std::string item_label(const char* array, std::size_t index, const Variant& entry) {
    std::string label = std::string(array) + "[" + std::to_string(index) + "]";
    // The entry has not been checked yet and may be of any JSON type, so find is called on a map
    // only. Anything without a string name is labelled by its index alone, such as `endpoints[3]`,
    // and is refused later by the code that reads the entry.
    const Variant* name = entry.is_map() ? entry.find("name") : nullptr;
    if (name != nullptr && name->is_string()) {
        constexpr std::size_t shown = 64;
        const std::string& text = name->get_string();
        // A name of 70 bytes shows its first 64 followed by `..."`; one of 64 or fewer is shown
        // whole.
        label += " \"" + text.substr(0, shown) + (text.size() > shown ? "...\"" : "\"");
    }
    return label;
}

void check_document_keys(const Variant& document) {
    if (!document.is_map()) {
        return; // get_param names the type
    }
    for (const auto& [key, value] : document.get_map()) {
        if (key != "endpoints" && key != "connectors") {
            // This leaves make_tasks before there is a task list, so a misspelled "connector"
            // creates nothing instead of being skipped unnoticed.
            throw std::invalid_argument("unknown key '" + key.substr(0, 64) +
                                        "' in the document (known: endpoints, connectors)");
        }
    }
}

// The JSON reader quotes the text around a syntax error, which may be part of a password.
std::string without_excerpt(const std::string& text) {
    // Without the marker find gives npos, and substr then keeps the whole text.
    return text.substr(0, text.find("; last read"));
}

// The mapping step of a connector (see add_connector).
void add_mappings(const std::shared_ptr<ConfigurationContext::AddEndpointResultCallback>& callback,
                  const IResultCallback::NodeInfos& infos,
                  const std::vector<ConnectorMappingEntry>& mappings,
                  const std::vector<ConnectorSubtreeEntry>& subtrees, const Variant& sparkplug,
                  const Variant& sparkplug_edge, IMQTTLink* link, const ConfigurationOperations& operations,
                  const std::function<void(ConfigurationContext::UndoAction)>& add_undo_action) {
    if (infos.size() != 1) {
        callback->return_failure(infos, "exactely one connector node expected");
        return;
    }
    // Copied, because the removal may run long after the caller's infos are gone.
    const NodePath path = infos.front().path;
    // The connector is this call's from here on: a failure of its own mappings removes it as
    // well, but only once every mapping addition has reported, so no addition lands on a
    // connector that is being taken apart.
    auto removal =
        std::make_shared<DeferredRemoval>([link, remove = operations.remove_connector, path]() {
            // Undone, not removed: its Sparkplug host leaves no STATE behind.
            nodes::sparkplug::withdraw_host(path);
            remove(link, logged_removal_callback(path), path);
        });
    // Recorded before the first mapping is started, so that a failure of that mapping already
    // finds it. If the call has failed in the meantime, add_undo_action requests the removal at
    // once.
    add_undo_action([removal](IMQTTLink*) { removal->request(); });

    auto added = std::make_shared<ResultCallbackGuard>(
        [callback, infos, removal](const std::vector<std::string>& failures) {
            // Released on either outcome, since a requested removal waits for it. It has to come
            // before return_success, which moves the call on to the next item, whose failure may
            // request this very removal.
            removal->release();
            // There is nothing to do for failures here: each has already gone to `callback`
            // through the delegate set below.
            if (failures.empty()) {
                callback->return_success(infos);
            }
        });
    added->set_delegate_failure_to(callback);
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        const auto& mapping = mappings[i];
        try {
            operations.add_mapping(link, added, path / "mappings", string_escape(mapping.name),
                                   mapping.target, mapping.subscription);
        } catch (const std::exception& e) {
            // Reported through `added`, as mappings started in earlier rounds may still be pending
            // and the removal has to wait for them. The remaining mappings are not started.
            added->return_failure({}, e, "mappings[" + std::to_string(i) + "]");
            return;
        }
    }
    for (std::size_t i = 0; i < subtrees.size(); ++i) {
        const auto& subtree = subtrees[i];
        // This operation may be unset, and that is reported as a failure of the entry instead of
        // being called.
        if (!operations.add_subtree_mapping) {
            added->return_failure({}, "subtreeMappings[" + std::to_string(i) + "]: not supported");
            return;
        }
        try {
            operations.add_subtree_mapping(link, added, path / "mappings",
                                           string_escape(subtree.name), subtree.name,
                                           subtree.options);
        } catch (const std::exception& e) {
            added->return_failure({}, e, "subtreeMappings[" + std::to_string(i) + "]");
            return;
        }
    }
    // Null means that the connector's entry has no such part. Both additions report to `added`
    // like the mappings, so the connector's success waits for them too.
    if (!sparkplug.is_null()) {
        nodes::sparkplug::add_host(link, added, path, sparkplug);
    }
    if (!sparkplug_edge.is_null()) {
        nodes::sparkplug_edge::add_edge_node(link, added, path, sparkplug_edge);
    }
}

} // namespace

// --- ConfigurationContext ---

ConfigurationContext::ConfigurationContext(IMQTTLink* link_,
                                           std::shared_ptr<IActionResultStream> stream_,
                                           std::vector<TaskInfo> tasks_,
                                           ConfigurationOperations operations_)
    : link(link_), stream(std::move(stream_)), tasks(std::move(tasks_)), next_task(tasks.begin()),
      operations(std::move(operations_)) {}

void ConfigurationContext::process(std::shared_ptr<ConfigurationContext>&& context) {
    // The local pointer keeps the context alive for the whole loop, even when start_next lets go
    // of the last callback that held it.
    const std::shared_ptr<ConfigurationContext> self = std::move(context);
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->processing) {
            // An item completed inside the loop below (on this or another thread): the loop
            // starts the next one, so a long document does not nest one call per item.
            self->process_again = true;
            return;
        }
        self->processing = true;
    }
    for (;;) { // one item per round; the items are finite
        // Called without the mutex: an operation may complete right inside it and enter process
        // again, which locks the same non-recursive mutex.
        self->start_next(self);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Testing process_again and clearing processing under one lock leaves no gap. A completion
        // that comes before this point has set the flag and gets another round; one that comes
        // after it finds processing false and runs its own loop.
        if (!self->process_again) {
            self->processing = false;
            return;
        }
        self->process_again = false;
    }
}

void ConfigurationContext::start_next(const std::shared_ptr<ConfigurationContext>& self) {
    TaskInfo task;
    std::optional<ActionValuesResult> success;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The call may have failed since the previous item was started; no further item is begun
        // then.
        if (finished) {
            return;
        }
        if (next_task == tasks.end()) {
            // Set before the answer is sent outside the lock, so that a failure arriving in
            // between is only logged. A document without entries gets here in the first round and
            // is answered with "SUCCESS" alone.
            finished = true;
            success = make_success_result();
        } else {
            task = *next_task;
            ++next_task;
        }
    }
    if (success) {
        // Reading result_paths without the mutex works here because add_result_path appends
        // nothing once finished is set.
        DEBUG_TRACE(1, TAG, "SUCCESS, " << result_paths);
        if (stream) {
            stream->send(std::move(*success));
        }
        return;
    }
    // The callback shares ownership of the context, so the call lives for as long as an operation
    // holds on to its callback.
    auto callback = std::make_shared<AddEndpointResultCallback>(self, task.kind, task.item);
    // An exception from reading the entry or from starting the operation takes the same way as a
    // failure reported later: it ends the call and undoes the items created before.
    try {
        start_task(callback, task);
    } catch (const std::exception& e) {
        ::return_failure(callback, e);
    }
}

void ConfigurationContext::start_task(const std::shared_ptr<AddEndpointResultCallback>& callback,
                                      const TaskInfo& task) {
    switch (task.kind) {
    case TaskInfo::AddEndpoint:
        operations.add_endpoint(link, callback, link->get_endpoints_root_path(),
                                read_endpoint_entry(task.parameters));
        return;
    case TaskInfo::RemoveEndpoint:
        operations.remove_endpoint(link, std::make_shared<MissingNodeAsSuccessCallback>(callback),
                                   link->get_endpoints_root_path() /
                                       string_escape(read_entry_name(task.parameters)));
        return;
    case TaskInfo::AddConnector:
        add_connector(callback, task.parameters);
        return;
    case TaskInfo::RemoveConnector:
        operations.remove_connector(link, std::make_shared<MissingNodeAsSuccessCallback>(callback),
                                    link->get_connectors_root_path() /
                                        string_escape(read_entry_name(task.parameters)));
        return;
    // start_next catches this, so a kind without a case still gets the call answered instead of
    // leaving it hanging.
    default:
        throw std::logic_error("unexpected task kind " + std::to_string(task.kind));
    }
}

// Creates the connector, then adds its mappings and subtree mappings in document order with one
// guard M: every failure of an addition reaches `callback` at once; when all have reported
// without a failure, `callback` gets the connector's success. Every mapping and subtree mapping
// object is read before the connector is created, so a malformed one creates nothing.
void ConfigurationContext::add_connector(const std::shared_ptr<AddEndpointResultCallback>& callback,
                                         const Variant& entry) {
    // A bad entry throws from here to start_next. read_connector_entry turns absent "mappings" and
    // "subtreeMappings" into empty arrays, so the get_array calls below need no check of their
    // own.
    const ConnectorEntry connector = read_connector_entry(entry);
    std::vector<ConnectorMappingEntry> mappings;
    const auto& entries = connector.mappings.get_array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        try {
            mappings.push_back(read_connector_mapping_entry(entries[i]));
        } catch (const std::exception& e) {
            // Reported here instead of thrown on, because only this loop knows the index: a bad
            // third mapping is named "invalid mappings[2]".
            callback->return_failure({}, e, "invalid mappings[" + std::to_string(i) + "]");
            return;
        }
    }
    std::vector<ConnectorSubtreeEntry> subtrees;
    const auto& subtree_entries = connector.subtree_mappings.get_array();
    for (std::size_t i = 0; i < subtree_entries.size(); ++i) {
        try {
            subtrees.push_back(read_connector_subtree_entry(subtree_entries[i]));
        } catch (const std::exception& e) {
            callback->return_failure({}, e, "invalid subtreeMappings[" + std::to_string(i) + "]");
            return;
        }
    }

    // The completion function is empty because both outcomes leave by other routes: failures
    // through the delegate, and success through the listener, which is given the node infos that
    // add_mappings needs.
    auto created = std::make_shared<ResultCallbackGuard>([](const std::vector<std::string>&) {});
    created->set_delegate_failure_to(callback);
    // The listener owns the entries read above, since the connector may be created after this
    // function has returned.
    created->set_on_success_listener(
        [callback, mappings = std::move(mappings), subtrees = std::move(subtrees),
         sparkplug = connector.sparkplug,
         sparkplug_edge = connector.sparkplug_edge](const IResultCallback::NodeInfos& infos) {
            const auto& context = callback->context;
            add_mappings(
                callback, infos, mappings, subtrees, sparkplug, sparkplug_edge, context->link,
                context->operations,
                [context](UndoAction action) { context->add_undo_action(std::move(action)); });
        });
    operations.add_connector(link, created, link->get_connectors_root_path(), connector);
}

void ConfigurationContext::add_undo_action(UndoAction action) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // fail sets finished and takes the list under this same mutex. An action is therefore
        // either in the list that fail runs or is run below, never both and never neither.
        if (!finished) {
            undo_actions.push_back(std::move(action));
            return;
        }
    }
    // Created after the call had failed: remove it at once.
    undo({std::move(action)});
}

void ConfigurationContext::add_result_path(const NodePath& path) {
    std::lock_guard<std::mutex> lock(mutex);
    // Once the answer is decided the list stays as it is, which start_next relies on when it
    // traces it without the lock.
    if (!finished) {
        result_paths.push_back(path);
    }
}

bool ConfigurationContext::has_finished() {
    // A false result may be out of date as soon as the lock is gone. Its caller loses nothing by
    // that, because start_next tests finished again under the lock.
    std::lock_guard<std::mutex> lock(mutex);
    return finished;
}

void ConfigurationContext::fail(std::vector<std::string> texts) {
    std::vector<UndoAction> actions;
    ActionValuesResult result;
    bool answered_before = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        answered_before = finished;
        // When several failures arrive together, the first to get the lock decides the answer, and
        // only its texts are in it.
        if (!finished) {
            errors.insert(errors.end(), texts.begin(), texts.end());
            finished = true;
            // Taken out of the member so that they can run after the unlock: an undo calls an
            // operation, which may complete at once and need this mutex.
            actions.swap(undo_actions);
            result = make_failure_result();
        }
    }
    if (answered_before) {
        // The call has answered already (a second mapping addition of a connector failed).
        LOG_LINE(3, general_error_code(), "Configuration: later failure " << texts);
        return;
    }
    LOG_LINE(3, general_error_code(), "Configuration " << result.text);
    undo(std::move(actions));
    if (stream) {
        stream->send(std::move(result));
    }
}

void ConfigurationContext::undo(std::vector<UndoAction> actions) {
    // Connectors come after endpoints in the task list, so they are taken down before them.
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
        // Each action has its own try, so one that throws does not keep the others from running.
        try {
            (*it)(link);
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "Configuration: undo failed: " << e);
        }
    }
}

// The caller holds the mutex, as this reads errors. The row index is written as a string: a single
// error "a" gives the row ["0","a"].
ActionValuesResult ConfigurationContext::make_failure_result() const {
    Variant array = Variant::new_array();
    for (std::size_t i = 0; i < errors.size(); ++i) {
        Variant row = Variant::new_array();
        row.get_array().emplace_back(std::to_string(i));
        row.get_array().emplace_back(errors[i]);
        array.get_array().push_back(std::move(row));
    }
    return ActionValuesResult(
        false, "FAILURE: " + tervik::pellum_sdk::json::to_json_string(array, false), {});
}

ActionValuesResult ConfigurationContext::make_success_result() const {
    // Two created items give three values: "SUCCESS" and two paths. Remove items record no path,
    // so a removal call answers with the one value.
    std::vector<Variant> values{Variant("SUCCESS")};
    for (const auto& path : result_paths) {
        values.emplace_back(path.to_string());
    }
    return ActionValuesResult(true, "", std::move(values));
}

// --- AddEndpointResultCallback ---

ConfigurationContext::AddEndpointResultCallback::AddEndpointResultCallback(
    std::shared_ptr<ConfigurationContext> context_, int kind_, std::string item_)
    : context(std::move(context_)), kind(kind_), item(std::move(item_)) {}

void ConfigurationContext::AddEndpointResultCallback::return_failure(const NodeInfos&,
                                                                     const std::error_code& error,
                                                                     const std::string& message) {
    // A failure without a code is still a failure: the call must answer, and must not go on.
    context->fail({failure_text(
        item, message, error ? error.message() : std::string("failed without an error code"))});
}

void ConfigurationContext::AddEndpointResultCallback::return_failure(
    const NodeInfos&, const std::exception& exception, const std::string& message) {
    context->fail({failure_text(item, message, text_of(exception))});
}

void ConfigurationContext::AddEndpointResultCallback::return_failure(const NodeInfos&,
                                                                     const std::string& message) {
    context->fail({failure_text(item, message, "")});
}

void ConfigurationContext::AddEndpointResultCallback::return_success(const NodeInfos& infos) {
    // Empty infos record nothing, yet the call still moves on to the next item below.
    for (const auto& info : infos) {
        switch (kind) {
        case TaskInfo::AddEndpoint:
            // The action captures copies of the operation and the path, not the context. The
            // context owns undo_actions, so a shared pointer to it in there would make it keep
            // itself alive.
            context->add_undo_action([remove = context->operations.remove_endpoint,
                                      path = info.path](IMQTTLink* target) {
                remove(target, logged_removal_callback(path), path);
            });
            context->add_result_path(info.path / "eml_status");
            DEBUG_TRACE(1, TAG, "Endpoint created: " << info.path);
            break;
        case TaskInfo::AddConnector:
            // Its removal was recorded when the node was created (add_connector).
            context->add_result_path(info.path / "eml_status");
            DEBUG_TRACE(1, TAG, "Connector created: " << info.path);
            break;
        case TaskInfo::RemoveEndpoint:
            DEBUG_TRACE(1, TAG, "Endpoint stopped: " << info.path);
            break;
        case TaskInfo::RemoveConnector:
            DEBUG_TRACE(1, TAG, "Connector removed: " << info.path);
            break;
        default:
            break;
        }
    }
    // If the call has failed in the meantime, add_undo_action above has already started the
    // removal of a late endpoint, so only the trace is left to do.
    if (context->has_finished()) {
        DEBUG_TRACE(1, TAG, "success after the answer, infos = " << infos);
        return;
    }
    // process takes its pointer by rvalue and the member is const, so it gets a copy. Each success
    // moves the call on by one item; an item must therefore report success once, or the next but
    // one would start too early.
    ConfigurationContext::process(std::shared_ptr<ConfigurationContext>(context));
}

// --- make_tasks ---

std::vector<TaskInfo> make_tasks(const Variant& params, bool removal) {
    const std::string text = get_param(params, "Configuration", VariantType::String).get_string();
    Variant document;
    try {
        document = tervik::pellum_sdk::json::from_json_string(text);
    } catch (const tervik::pellum_sdk::exception& e) {
        throw std::invalid_argument("Configuration: " + without_excerpt(e.what()));
    }
    check_document_keys(document);
    // An absent key counts as an empty array, so a document may hold endpoints only or connectors
    // only.
    const auto empty = [](const std::string&) { return Variant::new_array(); };
    const Variant endpoints = get_param(document, "endpoints", VariantType::Array, empty);
    const Variant connectors = get_param(document, "connectors", VariantType::Array, empty);

    std::vector<TaskInfo> tasks;
    tasks.reserve(endpoints.get_array().size() + connectors.get_array().size());
    std::size_t index = 0;
    for (const auto& entry : endpoints.get_array()) {
        tasks.push_back({removal ? TaskInfo::RemoveEndpoint : TaskInfo::AddEndpoint, entry,
                         item_label("endpoints", index++, entry)});
    }
    // Labels count within each array: two endpoints and one connector give `endpoints[0]`,
    // `endpoints[1]` and `connectors[0]`. The order of the list is the order in which the items
    // are carried out.
    index = 0;
    for (const auto& entry : connectors.get_array()) {
        tasks.push_back({removal ? TaskInfo::RemoveConnector : TaskInfo::AddConnector, entry,
                         item_label("connectors", index++, entry)});
    }
    return tasks;
}

} // namespace nodes::configuration
