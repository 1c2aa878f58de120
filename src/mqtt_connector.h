/*
 * Takes connection settings and a subscription manager but keeps neither. The connected state is
 * constantly false and disconnecting always throws, so code that tears a connector down must
 * expect std::logic_error.
 */
#pragma once

#include "mosquitto_sdk.h"
#include "subscription_manager.h"

#include <functional>
#include <stdexcept>
#include <string>

// Stand-in until the MQTT client connector lands: it never connects.
class MQTTConnector {
  public:
    enum class Status : int { Connecting = 0, Connected = 1, NotConnected = 2 };

    struct Config {
        std::string connector_path;
        std::string client_id;
        std::string host;
        int port = -1;
        int keep_alive = -1;
        int clean_session = 1;
        std::function<void(Status, const std::string&)> status_listener;
    };

    MQTTConnector(const IMosquittoSDK&, SubscriptionManager&, const Config&) {}
    // Copying is ruled out; owners share one instance through std::shared_ptr, as IMQTTLink does.
    MQTTConnector(const MQTTConnector&) = delete;
    MQTTConnector& operator=(const MQTTConnector&) = delete;

    void disconnect() {
        throw std::logic_error("disconnect() failed: The client is not currently connected.");
    }
    bool is_connected() const { return false; }
};
