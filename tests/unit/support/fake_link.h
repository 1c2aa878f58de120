/*
 * Gives node helpers an IMQTTLink with fixed root paths and no connectors or endpoints. Lookups,
 * additions and removals return null, while the requester and both storage managers throw, so
 * unexpected use shows up at once. A test sets fake_responder before anything asks for the
 * responder, and afterwards reads reported failures from the shared failures object.
 */
#pragma once

#include "fakes.h"
#include "imqtt_link.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

namespace fakes {

// Registry with nothing registered; only the parts the node helpers use.
class FakeLink : public IMQTTLink {
  public:
    std::shared_ptr<RecordingCallback> failures = std::make_shared<RecordingCallback>();
    // Not owned: the test keeps the responder alive for as long as the link is used.
    FakeResponder* fake_responder = nullptr;

    sdk::IRequester& requester() const override { throw std::logic_error("unexpected"); }
    sdk::IResponder& responder() const override { return *fake_responder; }
    ILocalStorageManager& get_client_storage_manager() const override {
        throw std::logic_error("unexpected");
    }
    ILocalStorageManager& get_server_storage_manager() const override {
        throw std::logic_error("unexpected");
    }
    NodePath get_connectors_root_path() const override { return NodePath("/connectors"); }
    NodePath get_endpoints_root_path() const override { return NodePath("/endpoints"); }
    NodePath to_connector_path(const NodePath& p) const override { return p; }
    std::shared_ptr<MQTTConnector> get_connector_by_path(const NodePath&) const override {
        return nullptr;
    }
    std::shared_ptr<MQTTConnector> add_connector(const NodePath&,
                                                 const MQTTConnector::Config&) override {
        return nullptr;
    }
    std::shared_ptr<MQTTConnector> remove_connector(const NodePath&) override { return nullptr; }
    std::shared_ptr<IMQTTEndpoint> get_endpoint_by_path(const NodePath&) const override {
        return nullptr;
    }
    std::shared_ptr<IMQTTEndpoint> add_endpoint(const NodePath&,
                                                const IMQTTEndpoint::Config&) override {
        return nullptr;
    }
    std::shared_ptr<IMQTTEndpoint> remove_endpoint(const NodePath&) override { return nullptr; }
    // Runs the function before returning, as if the link were already connected. It is not kept,
    // so it runs only once.
    void add_connected_callback(std::function<void()>&& fn) override { fn(); }
    std::shared_ptr<IResultCallback> get_internal_failure_handler() const override {
        return failures;
    }
    // The clock's epoch, so results that depend on the time are the same in every run.
    std::chrono::system_clock::time_point get_current_time() const override { return {}; }
};

} // namespace fakes
