/*
 * Exercises MQTTLink as the registry that finds connectors and endpoints by node path, and as the
 * place where node creation, connection events and DSA subscriptions meet. The fixture builds a
 * new link for each test on top of recording fakes. A test calls the link, reads what arrived at
 * the responder or requester, and then invokes the stored callbacks by hand to play the SDK's
 * answer. Endpoints come from a factory passed to the link, so a test can make their creation or
 * their stop fail at will.
 */
#include "fakes.h"
#include "mqtt_link.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sdk = tervik::pellum_sdk;
using sdk::NodePath;
using sdk::Variant;

namespace {

// Stands in for an endpoint without opening a port. The listeners are discarded, so no MQTT event
// comes back to the link from here; stop() is the one method with behaviour that tests steer.
class FakeEndpoint : public IMQTTEndpoint {
  public:
    // Counts attempts to stop, the failing ones included.
    int stops = 0;
    // Can be switched while the link already holds the endpoint, which lets one object fail first
    // and then stop normally.
    bool throw_on_stop = false;
    void set_connect_listener(ConnectListener&&) override {}
    void set_disconnect_listener(DisconnectListener&&) override {}
    void set_publish_listener(PublishListener&&) override {}
    void start() override {}
    void stop() override {
        // Counted before the throw, otherwise the failed attempt in EndpointsByPath would be
        // missing from the expected 2.
        ++stops;
        if (throw_on_stop) {
            throw std::runtime_error("stop failed");
        }
    }
    void remove_session(const std::string&) override {}
    std::size_t remove_sessions(const std::set<std::string>&) override { return 0; }
};

// Storage is not touched by the registry itself.
class NoStorage : public ILocalStorageManager {
  public:
    bool has_storage(const NodePath&) const override { return false; }
    std::string get_cert_path(const NodePath&) const override { return {}; }
    std::string get_key_path(const NodePath&) const override { return {}; }
    std::string get_private_cert_path(const NodePath&) const override { return {}; }
    std::string get_private_key_path(const NodePath&) const override { return {}; }
    void store(const NodePath&, const std::vector<std::uint8_t>&,
               const std::vector<std::uint8_t>&) override {}
    void remove(const NodePath&) override {}
    void store_value(const NodePath&, const std::string&, const Variant&) override {}
    Variant load_value(const NodePath&, const std::string&) override { return {}; }
    std::vector<value_info> list_values(PathPredicate&&, NamePredicate&&) override { return {}; }
    void remove_values(PathPredicate&&, NamePredicate&&) override {}
};

// The link refers to the fakes it was given instead of owning copies. It is declared last and so
// destroyed first, while the members above still exist; keep it below them when adding new ones.
struct LinkFixture : testing::Test {
    fakes::FakeResponder responder;
    fakes::FakeRequester requester;
    MosquittoSDK mosquitto;
    // Separate from shared_failures: this one receives the failure to create the root nodes, the
    // other is what get_internal_failure_handler() returns.
    fakes::RecordingCallback internal_failure;
    std::shared_ptr<fakes::RecordingCallback> shared_failures =
        std::make_shared<fakes::RecordingCallback>();
    // Two objects of the same kind, so that a mix-up of client and server storage shows by
    // address.
    NoStorage client_storage;
    NoStorage server_storage;
    // Shares ownership with the link, so a test can still read the counters after an endpoint was
    // removed. Only endpoints that were really created are listed, in creation order.
    std::vector<std::shared_ptr<FakeEndpoint>> made_endpoints;
    std::unique_ptr<MQTTLink> link;

    LinkFixture() {
        // The clock passed as the last argument always gives 42 seconds after the epoch, which
        // makes the time a fixed value to compare with.
        link = std::make_unique<MQTTLink>(
            responder, requester, mosquitto, internal_failure, shared_failures,
            [this](const IMQTTEndpoint::Config& config) -> std::shared_ptr<IMQTTEndpoint> {
                // Port 1 is the test's signal for a failing creation. The throw comes before the
                // push, so a failed endpoint takes no index in made_endpoints.
                if (config.port == 1) {
                    throw std::runtime_error("cannot listen");
                }
                made_endpoints.push_back(std::make_shared<FakeEndpoint>());
                return made_endpoints.back();
            },
            client_storage, server_storage,
            [] { return std::chrono::system_clock::time_point(std::chrono::seconds(42)); });
    }

    // Settings for a connector that is only registered and removed here. The path is needed twice,
    // as the key given to add_connector and inside the config. Port 1 has no special meaning in
    // this config, because connectors do not go through the endpoint factory.
    static MQTTConnector::Config connector_config(const std::string& path) {
        MQTTConnector::Config config;
        config.connector_path = path;
        config.client_id = "client-for-test";
        config.host = "127.0.0.1";
        config.port = 1;
        config.keep_alive = 60;
        return config;
    }

    // Gives the error text for comparison, or a marker when nothing was thrown, so a missing error
    // shows up as a readable difference. Exceptions not derived from std::exception pass through
    // and fail the test.
    template <typename F> static std::string error_of(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no exception>";
    }
};

// Registration happens in the link's constructor, as nothing else is called first. The whole list
// is compared, so a pattern that is added, lost or moved makes this fail and the expected list has
// to be changed along with it.
TEST_F(LinkFixture, RegistersOneCreationCallbackPerNodeKind) {
    std::vector<std::string> patterns;
    for (const auto& entry : responder.creation_callbacks) {
        patterns.push_back(entry.first);
    }
    const std::vector<std::string> expected = {"/defs/?",
                                               "/apply_configuration",
                                               "/endpoints",
                                               "/endpoints/?",
                                               "/endpoints/?/?",
                                               "/connectors",
                                               "/connectors/?",
                                               "/connectors/?/subscriptions",
                                               "/connectors/?/subscriptions/?",
                                               "/connectors/?/mappings",
                                               "/connectors/?/mappings/?",
                                               "/connectors/?/sparkplug",
                                               "/connectors/?/sparkplug_edge"};
    EXPECT_EQ(patterns, expected);
}

TEST_F(LinkFixture, InitializeCreatesTheRootNodes) {
    // When the SDK reports an error at start, no nodes may be created.
    link->initialize("mqtt", make_error_code(sdk::errc::general));
    EXPECT_TRUE(responder.adds.empty());

    // An empty error code means success. All three root nodes go out in a single add call, so one
    // callback answers for the lot.
    link->initialize("mqtt", {});
    ASSERT_EQ(responder.adds.size(), 1u);
    const auto& builder = responder.adds[0].builder;
    EXPECT_EQ(builder.get_parent_path().to_string(), "/");
    const auto& nodes = builder.nodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].name, "endpoints");
    EXPECT_EQ(nodes[0].display_name.value_or(""), "Endpoints");
    EXPECT_EQ(nodes[0].serialization, 2);
    EXPECT_EQ(nodes[1].name, "connectors");
    EXPECT_EQ(nodes[1].display_name.value_or(""), "Connectors");
    EXPECT_EQ(nodes[1].serialization, 2);
    EXPECT_EQ(nodes[2].name, "apply_configuration");
    EXPECT_TRUE(nodes[2].hidden);
    EXPECT_EQ(nodes[2].configs.at("$input_schema"), Variant("{\"title\":\"input schema\"}"));
    EXPECT_EQ(nodes[2].configs.at("$result_schema"), Variant("{\"title\":\"result schema\"}"));

    // A failed root creation is an internal failure (the process stops).
    responder.adds[0].callback({}, make_error_code(sdk::errc::invalid_path));
    // The fake records a code as "ec", its value and the accompanying text. The text is empty
    // here, which explains the trailing space.
    EXPECT_EQ(internal_failure.calls, std::vector<std::string>{"ec 9001 "});
}

// A callback added while offline is queued, one added while online runs at once, and each runs a
// single time. A disconnect switches back to queuing.
TEST_F(LinkFixture, ConnectedCallbacksWaitForASuccessfulConnection) {
    std::vector<std::string> ran;
    link->add_connected_callback([&] { ran.push_back("first"); });
    // A failed connection attempt must leave the queue untouched, or "first" would be lost before
    // the next success.
    link->connected(make_error_code(sdk::errc::not_connected));
    EXPECT_TRUE(ran.empty());

    link->connected({});
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    // The link is connected at this point, so the callback runs inside this very call.
    link->add_connected_callback([&] { ran.push_back("now"); });
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "now"}));

    link->disconnected(make_error_code(sdk::errc::not_connected));
    link->add_connected_callback([&] { ran.push_back("later"); });
    EXPECT_EQ(ran.size(), 2u);
    // Placed between two working callbacks, to show that a failing one stops neither those behind
    // it nor the link.
    link->add_connected_callback([] { throw std::runtime_error("autostart failed"); });
    link->add_connected_callback([&] { ran.push_back("after a failing one"); });
    EXPECT_NO_THROW(link->connected({}));
    // A second connect finds an empty queue. If the entries stayed after running, "later" would
    // appear twice below.
    link->connected({});
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "now", "later", "after a failing one"}));
}

// The connector path is the first two levels of a path under "/connectors". Everything else, the
// bare "/connectors" included, gives "/", which callers can read as "belongs to no connector".
TEST_F(LinkFixture, ConnectorPathOfAnyNodeBelowIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/connectors/a/mappings/m", "/connectors/a"},
        {"/connectors/a/subscriptions/s/data/t", "/connectors/a"},
        {"/connectors/a", "/connectors/a"},
        {"/connectors", "/"},
        {"/endpoints/e", "/"},
        {"/", "/"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(MQTTLink::get_connector_path(NodePath(path)).to_string(), expected) << path;
        // The method on the link must agree with the static function, so both run over the same
        // table.
        EXPECT_EQ(link->to_connector_path(NodePath(path)).to_string(), expected) << path;
    }
}

TEST_F(LinkFixture, ConnectorsByPath) {
    auto a = link->add_connector(NodePath("/connectors/a"), connector_config("/connectors/a"));
    ASSERT_TRUE(a);
    // Refusing the duplicate must not disturb the entry already there; the lookup below still has
    // to return the first object.
    EXPECT_EQ(error_of([&] {
                  link->add_connector(NodePath("/connectors/a"), connector_config("/connectors/a"));
              }),
              "add_connector failed: duplicate name: \"/connectors/a\"");
    EXPECT_EQ(link->get_connector_by_path(NodePath("/connectors/a/subscriptions/s")), a);
    // The message names the path that was asked for, not the connector path derived from it.
    EXPECT_EQ(error_of([&] { link->get_connector_by_path(NodePath("/connectors/b/mappings")); }),
              "mqtt connector not found: \"/connectors/b/mappings\"");
    EXPECT_THROW(link->get_connector_by_path(NodePath("/connectors/b")), std::logic_error);
}

TEST_F(LinkFixture, RemovingAConnectorThatCannotDisconnectStillDropsIt) {
    auto a = link->add_connector(NodePath("/connectors/a"), connector_config("/connectors/a"));
    // Gives up the test's own share, so from here on nothing in the test keeps the connector alive
    // during the removal.
    a.reset();
    std::shared_ptr<MQTTConnector> removed;
    // The connector was never connected, and still its removal must not throw. The object is
    // handed back to the caller and its path no longer resolves.
    EXPECT_NO_THROW(removed = link->remove_connector(NodePath("/connectors/a")));
    EXPECT_TRUE(removed);
    EXPECT_THROW(link->get_connector_by_path(NodePath("/connectors/a")), std::logic_error);
    // Removing an unknown path gives a null pointer, while looking it up throws.
    EXPECT_FALSE(link->remove_connector(NodePath("/connectors/a")));
    // The path is free again.
    EXPECT_TRUE(link->add_connector(NodePath("/connectors/a"), connector_config("/connectors/a")));
}

TEST_F(LinkFixture, EndpointsByPath) {
    IMQTTEndpoint::Config config;
    // Any port other than 1 lets the factory succeed; nothing is opened on it.
    config.port = 1883;
    auto e = link->add_endpoint(NodePath("/endpoints/e"), config);
    ASSERT_TRUE(e);
    EXPECT_EQ(error_of([&] { link->add_endpoint(NodePath("/endpoints/e"), config); }),
              "add_endpoint failed : duplicate name: \"/endpoints/e\"");
    EXPECT_EQ(link->get_endpoint_by_path(NodePath("/endpoints/e")), e);
    // Exact paths only.
    EXPECT_EQ(error_of([&] { link->get_endpoint_by_path(NodePath("/endpoints/e/client")); }),
              "mqtt endpoint not found: \"/endpoints/e/client\"");

    config.port = 1;
    // The factory's exception reaches the caller unchanged, and the path must not stay behind as
    // an entry without an endpoint.
    EXPECT_EQ(error_of([&] { link->add_endpoint(NodePath("/endpoints/f"), config); }),
              "cannot listen");
    EXPECT_THROW(link->get_endpoint_by_path(NodePath("/endpoints/f")), std::logic_error);

    made_endpoints[0]->throw_on_stop = true;
    // Unlike a connector, an endpoint whose stop fails stays registered and the caller sees the
    // exception. That way the removal can be tried again instead of losing track of an endpoint
    // that may still be running.
    EXPECT_THROW(link->remove_endpoint(NodePath("/endpoints/e")), std::runtime_error);
    EXPECT_EQ(link->get_endpoint_by_path(NodePath("/endpoints/e")), e);
    made_endpoints[0]->throw_on_stop = false;
    EXPECT_EQ(link->remove_endpoint(NodePath("/endpoints/e")), e);
    // One failed attempt plus one that worked.
    EXPECT_EQ(made_endpoints[0]->stops, 2);
    EXPECT_FALSE(link->remove_endpoint(NodePath("/endpoints/e")));
}

// The link passes subscribe and unsubscribe on to the requester and reports the outcome of each to
// the callback given with the call.
TEST_F(LinkFixture, DsaSubscriptionsGoThroughTheRequester) {
    auto cb = std::make_shared<fakes::RecordingCallback>();
    link->add_dsa_subscription({NodePath("/data/t"), sdk::QoS::Durable}, cb);
    ASSERT_EQ(requester.subscribes.size(), 1u);
    EXPECT_EQ(requester.subscribes[0].path.to_string(), "/data/t");
    EXPECT_EQ(requester.subscribes[0].qos, sdk::QoS::Durable);
    // Both outcomes are played on the same subscription, the failure first, to see that each is
    // passed on as it comes.
    requester.subscribes[0].on_done(make_error_code(sdk::errc::invalid_path));
    requester.subscribes[0].on_done({});
    // An update for a path nobody watches is not thrown into the SDK.
    EXPECT_NO_THROW(requester.subscribes[0].on_update({NodePath("/data/t"), Variant(1)}));

    link->remove_dsa_subscription({NodePath("/data/t"), sdk::QoS::Durable}, cb);
    ASSERT_EQ(requester.unsubscribes.size(), 1u);
    EXPECT_EQ(requester.unsubscribes[0].first, std::vector<NodePath>{NodePath("/data/t")});
    requester.unsubscribes[0].second({});
    // The failed subscribe, the successful one and the unsubscribe, in that order. The update for
    // the unwatched path must leave no entry.
    const std::vector<std::string> expected = {"ec 9001 ", "ec 0 ", "ec 0 "};
    EXPECT_EQ(cb->calls, expected);
}

// Addresses are compared, not values, because the link has to hand out the very objects it was
// built with.
TEST_F(LinkFixture, AccessorsAndClock) {
    EXPECT_EQ(link->get_connectors_root_path().to_string(), "/connectors");
    EXPECT_EQ(link->get_endpoints_root_path().to_string(), "/endpoints");
    EXPECT_EQ(&link->responder(), &responder);
    EXPECT_EQ(&link->requester(), &requester);
    EXPECT_EQ(&link->get_client_storage_manager(), &client_storage);
    EXPECT_EQ(&link->get_server_storage_manager(), &server_storage);
    EXPECT_EQ(link->get_internal_failure_handler(), shared_failures);
    EXPECT_EQ(link->get_current_time(),
              std::chrono::system_clock::time_point(std::chrono::seconds(42)));

    // Building a link without a factory and a clock is allowed. The empty std::function throws
    // only once it is called, so the missing clock shows up at get_current_time().
    MQTTLink no_clock(responder, requester, mosquitto, internal_failure, shared_failures, nullptr,
                      client_storage, server_storage, nullptr);
    EXPECT_THROW(no_clock.get_current_time(), std::bad_function_call);
}

} // namespace
