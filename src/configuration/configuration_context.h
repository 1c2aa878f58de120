#pragma once

#include "configuration_operations.h"
#include "imqtt_link.h"
#include "result_callback.h"
#include "task_info.h"

#include <functional>
#include <memory>
#include <mutex>
#include <pellum_sdk/action.h>
#include <pellum_sdk/node_path.h>
#include <string>
#include <vector>

namespace nodes::configuration {

// One configuration call: its items, carried out one after the other (each started from the
// completion of the one before, on whatever thread that arrives), the removals that undo what the
// call created, and the one answer on the action's stream: "SUCCESS" with the "eml_status" paths
// of the created items, or a failure "FAILURE: " + [["0", text], ["1", text], ...] after the
// removals of everything this call created have been started.
//
// Owned through std::shared_ptr by the running call and by each item's callback. Thread-safe:
// completions may arrive on any thread, also at the same time (the mapping additions of one
// connector).
class ConfigurationContext {
  public:
    using UndoAction = std::function<void(IMQTTLink*)>;
    class AddEndpointResultCallback;

    ConfigurationContext(IMQTTLink* link,
                         std::shared_ptr<tervik::pellum_sdk::IActionResultStream> stream,
                         std::vector<TaskInfo> tasks, ConfigurationOperations operations);
    ConfigurationContext(const ConfigurationContext&) = delete;
    ConfigurationContext& operator=(const ConfigurationContext&) = delete;

    // Starts the next item, or answers when there is none left or the call has failed.
    static void process(std::shared_ptr<ConfigurationContext>&& context);

  private:
    void start_next(const std::shared_ptr<ConfigurationContext>& self);
    void start_task(const std::shared_ptr<AddEndpointResultCallback>& callback,
                    const TaskInfo& task);
    // Adds the connector of `entry`, then its mappings; see the .cpp.
    void add_connector(const std::shared_ptr<AddEndpointResultCallback>& callback,
                       const tervik::pellum_sdk::Variant& entry);

    // Records a removal of something this call created. After the call has failed it runs at
    // once.
    void add_undo_action(UndoAction action);
    void add_result_path(const tervik::pellum_sdk::NodePath& path);
    // Records the texts of a failure and, the first time, undoes and answers.
    void fail(std::vector<std::string> texts);
    bool has_finished();
    // Starts the removals of everything this call created, last created first.
    void undo(std::vector<UndoAction> actions);
    tervik::pellum_sdk::ActionValuesResult make_failure_result() const;
    tervik::pellum_sdk::ActionValuesResult make_success_result() const;

    IMQTTLink* const link;
    const std::shared_ptr<tervik::pellum_sdk::IActionResultStream> stream;
    const std::vector<TaskInfo> tasks;
    std::vector<UndoAction> undo_actions;
    std::vector<TaskInfo>::const_iterator next_task;
    std::vector<std::string> errors;
    std::vector<tervik::pellum_sdk::NodePath> result_paths;
    const ConfigurationOperations operations;

    // Guards the members above that change (undo_actions, next_task, errors, result_paths) and
    // the flags below. A leaf lock: no operation, stream or callback is called under it.
    std::mutex mutex;
    bool finished = false;      // the answer is decided; later results are only logged
    bool processing = false;    // a process() loop is running
    bool process_again = false; // an item completed while that loop was running
};

// The callback of one item, for every kind of item.
class ConfigurationContext::AddEndpointResultCallback : public IResultCallback {
  public:
    AddEndpointResultCallback(std::shared_ptr<ConfigurationContext> context, int kind,
                              std::string item);

    void return_failure(const NodeInfos& infos, const std::error_code& error,
                        const std::string& message) override;
    void return_failure(const NodeInfos& infos, const std::exception& exception,
                        const std::string& message) override;
    void return_failure(const NodeInfos& infos, const std::string& message) override;
    void return_success(const NodeInfos& infos) override;

    const std::shared_ptr<ConfigurationContext> context;
    const int kind;
    const std::string item; // prefix of its failure texts (TaskInfo::item)
};

// The items of a call: "Configuration" (a JSON object text) of `params`, one add (or, with
// `removal`, remove) item per entry of "endpoints", then one per entry of "connectors". Throws
// with a clear text when the parameter is missing, not JSON, or its arrays are not arrays; a JSON
// syntax error does not quote the document.
std::vector<TaskInfo> make_tasks(const tervik::pellum_sdk::Variant& params, bool removal);

} // namespace nodes::configuration
