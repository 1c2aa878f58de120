/*
 * In-memory fakes of the SDK's responder, requester and action result stream, and of the result
 * callback. Calls are noted in members that the test reads. Most responder completions run inside
 * the call itself, before it returns, so code under test must cope with being called back at once.
 * Node additions, subscription results and list updates are held until the test invokes the stored
 * callback. Only FakeStream locks its data; the other fakes must not be used from several threads
 * at once.
 */
#pragma once

#include "result_callback.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pellum_sdk/pellum_sdk.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

namespace sdk = tervik::pellum_sdk;

// Records node operations; completions are answered by the test.
class FakeResponder : public sdk::IResponder {
  public:
    // One add_node call waiting for its answer. The test inspects the builder, then invokes the
    // callback to report success or failure.
    struct PendingAdd {
        sdk::NodeBuilder builder;
        sdk::AddNodeInfosCallback callback;
    };

    std::vector<std::pair<std::string, sdk::NodeInfoCreationCallback>> creation_callbacks;
    std::vector<PendingAdd> adds;
    // Filled by the test and keyed by path text, like infos. Adding or removing nodes does not
    // change either map, so a test that needs the effect must edit them itself.
    std::map<std::string, std::vector<sdk::NodePath>> children;
    std::map<std::string, sdk::NodeInfo> infos;
    std::vector<sdk::NodePath> removed;
    // Makes add_node throw instead of reporting through its callback; the refused call is not
    // recorded.
    bool throw_on_add = false;

    // Only the overload that takes a NodeInfo callback is expected, so this one throws to expose a
    // wrong choice.
    void add_node_creation_callback(const std::string&, sdk::NodePathCreationCallback) override {
        throw std::logic_error("unexpected");
    }
    void add_node_creation_callback(const std::string& pattern,
                                    sdk::NodeInfoCreationCallback callback) override {
        creation_callbacks.emplace_back(pattern, std::move(callback));
    }
    // Does nothing, so the recorded pattern stays in creation_callbacks.
    void remove_node_creation_callback(const std::string&) override {}
    void set_children_provider(const std::string& pattern,
                               sdk::ChildrenProvider provider) override {
        children_providers.emplace_back(pattern, std::move(provider));
    }
    std::vector<std::pair<std::string, sdk::ChildrenProvider>> children_providers;
    // The callback is dropped and every registration gets handle 0, so a test cannot trigger a
    // value write through this fake.
    std::uint64_t register_callback(const sdk::NodePath&, sdk::ValueWriteCallback) override {
        return 0;
    }
    std::uint64_t register_write_check(const sdk::NodePath&, sdk::ValueWriteCheck) override {
        return 0;
    }
    void unregister_callback(std::uint64_t) override {}
    void add_node(sdk::NodeBuilder&&, sdk::AddNodePathsCallback) override {
        throw std::logic_error("unexpected");
    }
    void add_node(sdk::NodeBuilder&& builder, sdk::AddNodeInfosCallback callback) override {
        if (throw_on_add) {
            throw std::runtime_error("add refused");
        }
        // The builder and callback are moved in, and the addition stays pending until the test
        // answers it.
        adds.push_back({std::move(builder), std::move(callback)});
    }
    void remove_node(const sdk::NodePath& path, sdk::CompletionCallback callback) override {
        removed.push_back(path);
        // An empty error code means success.
        callback({});
    }
    void update_node(sdk::NodeUpdater&&, sdk::CompletionCallback callback) override {
        callback({});
    }
    void exists(const sdk::NodePath&,
                std::function<void(bool, const std::error_code&)> cb) override {
        // Reports every path as existing, even one that get_node_info does not know.
        cb(true, {});
    }
    void enumerate_children(
        const sdk::NodePath& path,
        std::function<void(const std::vector<sdk::NodePath>&, const std::error_code&)> cb)
        override {
        // Indexing adds an empty list for an unknown path, so the caller sees a node without
        // children and not an error.
        cb(children[path.to_string()], {});
    }
    void get_value(const sdk::NodePath&,
                   std::function<void(const sdk::Variant&, const std::error_code&)> cb) override {
        // Hands back an empty Variant with success, whatever was set before, since set_value keeps
        // nothing.
        cb({}, {});
    }
    void set_value(const sdk::NodePath&, const sdk::Variant&, sdk::CompletionCallback cb) override {
        cb({});
    }
    void set_value(const sdk::NodePath&, sdk::Variant&&, sdk::CompletionCallback cb) override {
        cb({});
    }
    void set_value(const sdk::NodePath&, const sdk::Variant&, std::chrono::system_clock::time_point,
                   sdk::CompletionCallback cb) override {
        cb({});
    }
    void set_value(const sdk::NodePath&, sdk::Variant&&, std::chrono::system_clock::time_point,
                   sdk::CompletionCallback cb) override {
        cb({});
    }
    void get_config(const sdk::NodePath&, const std::string&,
                    std::function<void(const sdk::Variant&, const std::error_code&)> cb) override {
        cb({}, {});
    }
    void
    get_attribute(const sdk::NodePath&, const std::string&,
                  std::function<void(const sdk::Variant&, const std::error_code&)> cb) override {
        cb({}, {});
    }
    void
    get_node_info(const sdk::NodePath& path,
                  std::function<void(const sdk::NodeInfo&, const std::error_code&)> cb) override {
        auto it = infos.find(path.to_string());
        // An unknown path is answered with an error through the callback, along with an info that
        // has only its path filled in.
        if (it == infos.end()) {
            sdk::NodeInfo missing;
            missing.path = path;
            cb(missing, make_error_code(sdk::errc::no_such_node));
            return;
        }
        cb(it->second, {});
    }
    void create_node_or_set_value(sdk::NodeCreateOrSetValueDescription&&,
                                  sdk::CompletionCallback cb) override {
        cb({});
    }
};

// Lets the test play the remote side: it calls on_done to settle a subscription and on_update to
// deliver values.
class FakeRequester : public sdk::IRequester {
  public:
    struct Subscribe {
        sdk::NodePath path;
        sdk::QoS qos;
        sdk::SubscriptionUpdateCallback on_update;
        std::function<void(const std::error_code&)> on_done;
    };
    std::vector<Subscribe> subscribes;
    // Unsubscribing is only noted here; the matching entry in subscribes stays, so its callbacks
    // can still be invoked.
    std::vector<std::pair<std::vector<sdk::NodePath>, std::function<void(const std::error_code&)>>>
        unsubscribes;

    void subscribe(const sdk::NodePath& path, sdk::QoS qos,
                   sdk::SubscriptionUpdateCallback on_update,
                   std::function<void(const std::error_code&)> on_done) override {
        subscribes.push_back({path, qos, std::move(on_update), std::move(on_done)});
    }
    void unsubscribe(const std::vector<sdk::NodePath>& paths,
                     std::function<void(const std::error_code&)> on_done) override {
        unsubscribes.emplace_back(paths, std::move(on_done));
    }
    // Holds only the open lists, by handle, so a test can check that a list was closed.
    std::map<std::uint64_t, std::pair<sdk::NodePath, sdk::ListUpdateCallback>> lists;
    std::uint64_t last_list = 0;
    std::uint64_t list(const sdk::NodePath& path, sdk::ListUpdateCallback on_update) override {
        // Counting up first makes the handles 1, 2, 3 and so on. A closed handle is not given out
        // again, and 0 is never a valid one.
        lists[++last_list] = {path, std::move(on_update)};
        return last_list;
    }
    void close_list(std::uint64_t handle) override { lists.erase(handle); }
};

// Keeps every result sent to it.
class FakeStream : public sdk::IActionResultStream {
  public:
    void send(sdk::ActionValuesResult result) override {
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(std::move(result));
    }
    // Returns a copy and, despite its name, leaves the results in place, so a second call sees
    // them again.
    std::vector<sdk::ActionValuesResult> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return results;
    }

  private:
    // Guards results, so send() may run on a different thread from the one that calls taken().
    std::mutex mutex;
    std::vector<sdk::ActionValuesResult> results;
};

// Records every call it gets, by form.
class RecordingCallback : public IResultCallback {
  public:
    // One line per call in order of arrival. The prefix tells which overload was used, so a test
    // can check the form as well as the text.
    std::vector<std::string> calls;
    std::vector<NodeInfos> successes;

    // Error value 5 with the message "lost" is recorded as "ec 5 lost". The node infos are not
    // kept for failures.
    void return_failure(const NodeInfos&, const std::error_code& error,
                        const std::string& message) override {
        calls.push_back("ec " + std::to_string(error.value()) + " " + message);
    }
    void return_failure(const NodeInfos&, const std::exception& e,
                        const std::string& message) override {
        calls.push_back(std::string("e ") + e.what() + " " + message);
    }
    void return_failure(const NodeInfos&, const std::string& message) override {
        calls.push_back("m " + message);
    }
    void return_success(const NodeInfos& infos) override {
        calls.push_back("success");
        // The infos are copied, so they can be examined after the caller's own are gone.
        successes.push_back(infos);
    }
};

} // namespace fakes
