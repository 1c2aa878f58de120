#pragma once

#include "pellum_sdk/node_path.h"
#include "pellum_sdk/types.h"
#include "pellum_sdk/variant.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

namespace tervik::pellum_sdk {

using SubscriptionUpdateCallback = std::function<void(const SubscriptionUpdate&)>;

// One response of a list stream, as the broker sent it. `reset`: the response starts the whole
// state again (it holds "$is"): what it does not name is gone. `changed`: configs ("$type"),
// attributes ("@unit") and children (name -> summary map with "$is", "$type" ...) that were added
// or changed; `removed`: names that are gone. `gone`: the node no longer exists
// ("$disconnectedTs"), or the stream was refused (`error` then holds the broker's error).
struct ListUpdate {
    NodePath path;
    bool reset = false;
    std::vector<std::pair<std::string, Variant>> changed;
    std::vector<std::string> removed;
    bool gone = false;
    std::string error;
};
using ListUpdateCallback = std::function<void(const ListUpdate&)>;

// Subscriptions to other nodes through the broker (broker-absolute paths such as "/data/x" or
// "/downstream/other/v"). May be called from any thread; callbacks run on the SDK executor.
// The SDK keeps every subscription until it is unsubscribed: it is sent to the broker now if the
// link is connected, and again after every reconnect. The completion reports that the SDK took
// it (an invalid path fails with 9001). Subscribing a path again replaces its QoS and callback.
class IRequester {
  public:
    virtual ~IRequester() = default;
    virtual void subscribe(const NodePath& path, QoS qos, SubscriptionUpdateCallback on_update,
                           std::function<void(const std::error_code&)> on_done) = 0;
    virtual void unsubscribe(const std::vector<NodePath>& paths,
                             std::function<void(const std::error_code&)> on_done) = 0;
    // Opens a list stream of `path` and keeps it until close_list: sent now if connected and
    // again after every reconnect (the broker then sends the whole state again, `reset`).
    // Returns the handle for close_list. Updates run on the SDK executor. All handles of one path
    // share one stream at the broker (which keeps one list per path and requester); a handle
    // opened on a path listed already starts with the state so far, as one `reset` update.
    // A path stays listed at the broker until its last handle is closed.
    virtual std::uint64_t list(const NodePath& path, ListUpdateCallback on_update) = 0;
    virtual void close_list(std::uint64_t handle) = 0;
    // Sets the value of the node at `path` (a DSA set request). The completion gets the broker's
    // answer: success, or 9002 (permission denied), 9005 (invalid value), 9007 (any other
    // refusal), 9003 when the link is not connected or the connection ends first. Runs on the
    // SDK executor.
    virtual void set(const NodePath& path, const Variant& value,
                     std::function<void(const std::error_code&)> on_done) {
        (void)path;
        (void)value;
        if (on_done) on_done(std::make_error_code(std::errc::function_not_supported));
    }
};

} // namespace tervik::pellum_sdk
