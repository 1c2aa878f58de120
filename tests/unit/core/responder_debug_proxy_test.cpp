/*
 * Puts a ResponderDebugProxy in front of a FakeResponder and checks which calls it refuses, which
 * it forwards and where exceptions end up. Forwarded calls are recorded by the fake, and the tests
 * inspect them or fire the stored callbacks by hand. Exceptions from the inner responder or from a
 * caller's callback must arrive in the failures list, whereas operations that are not implemented
 * throw to the caller.
 */
#include "fakes.h"
#include "responder_debug_proxy.h"

#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace sdk = tervik::pellum_sdk;

namespace {

struct ProxyFixture : testing::Test {
    fakes::FakeResponder inner;
    std::vector<std::string> failures;
    // Declared last, so that inner and failures, which the proxy and its listener use, exist
    // before it and are destroyed after it.
    ResponderDebugProxy proxy{inner, [this](const std::string& operation, const std::exception& e) {
                                  failures.push_back(operation + ": " + e.what());
                              }};
};

TEST_F(ProxyFixture, UnusedOperationsAreNotImplemented) {
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"exists", [&] { proxy.exists(sdk::NodePath("/a"), nullptr); }},
        {"get_value", [&] { proxy.get_value(sdk::NodePath("/a"), nullptr); }},
        {"get_config", [&] { proxy.get_config(sdk::NodePath("/a"), "$k", nullptr); }},
        {"get_attribute", [&] { proxy.get_attribute(sdk::NodePath("/a"), "@k", nullptr); }},
        {"remove_node_creation_callback", [&] { proxy.remove_node_creation_callback("/a"); }},
        {"add_node_creation_callback",
         [&] { proxy.add_node_creation_callback("/a", sdk::NodePathCreationCallback()); }},
        {"add_node",
         [&] {
             // The callback type picks the overload: add_node with AddNodePathsCallback is not
             // implemented, with AddNodeInfosCallback it is forwarded.
             proxy.add_node(sdk::NodeBuilder(sdk::NodePath("/")), sdk::AddNodePathsCallback());
         }},
    };
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name << " did not throw";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // With position 0, rfind can match only at the start, which makes this a prefix test.
            EXPECT_EQ(what.rfind("src/responder_debug_proxy:", 0), 0u) << what;
            EXPECT_NE(what.find(" ResponderDebugProxy::" + name + ": not implemented"),
                      std::string::npos)
                << what;
        }
    }
}

TEST_F(ProxyFixture, AddNodeForwardsAndShieldsTheSdkFromCallbackExceptions) {
    sdk::NodeBuilder builder(sdk::NodePath("/"));
    builder.make_node("x");
    std::vector<sdk::NodeInfo> got;
    proxy.add_node(std::move(builder),
                   sdk::AddNodeInfosCallback(
                       [&](const std::vector<sdk::NodeInfo>& infos, const std::error_code&) {
                           got = infos;
                           throw std::runtime_error("callback broke");
                       }));
    ASSERT_EQ(inner.adds.size(), 1u);
    EXPECT_EQ(inner.adds[0].builder.node_names(), std::vector<std::string>{"x"});
    sdk::NodeInfo info;
    info.path = sdk::NodePath("/x");
    // Calling the stored callback plays the part of the SDK delivering its answer. The caller's
    // lambda fills got before it throws, so got shows that it ran and that only its exception was
    // held back.
    EXPECT_NO_THROW(inner.adds[0].callback({info}, {}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(failures, std::vector<std::string>{"add_node/callback: callback broke"});
}

TEST_F(ProxyFixture, AddNodeShieldsTheCallerFromAThrowingResponder) {
    inner.throw_on_add = true;
    // Here the inner responder itself throws, so the failure is reported as "add_node" without the
    // "/callback" suffix of the test above.
    EXPECT_NO_THROW(proxy.add_node(sdk::NodeBuilder(sdk::NodePath("/")),
                                   sdk::AddNodeInfosCallback([](auto&&, auto&&) {})));
    EXPECT_EQ(failures, std::vector<std::string>{"add_node: add refused"});
}

TEST_F(ProxyFixture, WrappedCallbacksStillReachTheCaller) {
    inner.children["/p"] = {sdk::NodePath("/p/a")};
    std::vector<sdk::NodePath> children;
    // The result is read right after the call, which relies on the fake answering before
    // enumerate_children returns.
    proxy.enumerate_children(sdk::NodePath("/p"), [&](const std::vector<sdk::NodePath>& c,
                                                      const std::error_code&) { children = c; });
    EXPECT_EQ(children, std::vector<sdk::NodePath>{sdk::NodePath("/p/a")});

    std::error_code info_error;
    proxy.get_node_info(sdk::NodePath("/nope"),
                        [&](const sdk::NodeInfo&, const std::error_code& ec) { info_error = ec; });
    EXPECT_EQ(info_error.value(), 9000);

    bool removed = false;
    proxy.remove_node(sdk::NodePath("/p/a"), [&](const std::error_code& ec) { removed = !ec; });
    EXPECT_TRUE(removed);
    EXPECT_EQ(inner.removed, std::vector<sdk::NodePath>{sdk::NodePath("/p/a")});

    // As with add_node, the callback type decides: the NodePathCreationCallback overload throws,
    // this one is forwarded.
    proxy.add_node_creation_callback("/p/?", sdk::NodeInfoCreationCallback());
    ASSERT_EQ(inner.creation_callbacks.size(), 1u);
    EXPECT_EQ(inner.creation_callbacks[0].first, "/p/?");
}

} // namespace
