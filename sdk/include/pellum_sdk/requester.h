#pragma once

#include "pellum_sdk/node_path.h"
#include "pellum_sdk/types.h"

#include <functional>
#include <system_error>
#include <vector>

namespace tervik::pellum_sdk {

using SubscriptionUpdateCallback = std::function<void(const SubscriptionUpdate&)>;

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
};

} // namespace tervik::pellum_sdk
