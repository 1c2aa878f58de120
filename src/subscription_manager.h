/*
 * Keeps a subscribe and an unsubscribe operation, each taking a path with its QoS; neither value
 * callbacks nor resubscribe requests invoke them.
 */
#pragma once

#include <functional>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>
#include <utility>

// Stand-in until the shared DSA subscription manager lands.
struct DSASubscription {
    tervik::pellum_sdk::NodePath path;
    tervik::pellum_sdk::QoS qos = tervik::pellum_sdk::QoS::None;
};

class SubscriptionManager {
  public:
    using Operation = std::function<void(const DSASubscription&)>;

    // Binds only to rvalues, so a caller must std::move a named Operation and gives up its
    // callable.
    SubscriptionManager(Operation&& subscribe_op, Operation&& unsubscribe_op)
        : subscribe(std::move(subscribe_op)), unsubscribe(std::move(unsubscribe_op)) {}

    void subscribe_callback(const tervik::pellum_sdk::NodePath&,
                            const tervik::pellum_sdk::Variant&) {}
    void resubscribe_all() {}

  private:
    Operation subscribe;
    Operation unsubscribe;
};
