/*
 * Covers the helpers that wrap plain handlers into the callbacks the SDK expects, and those that
 * build nodes, parameters and status values. A test wraps a handler, calls the result as the SDK
 * would, and then reads the answers on a fake stream and the failures recorded by a fake link. Two
 * rules run through the action tests: a caller gets exactly one answer, even if the handler throws
 * or never replies, and parameters outside the whitelist do not appear in its text.
 */
#include "fake_link.h"
#include "nodes.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sdk = tervik::pellum_sdk;
using sdk::NodePath;
using sdk::Variant;

namespace {

// Holds the fake link and the stream that collects action answers. The link only points at the
// responder, so both live side by side in the fixture.
struct NodesFixture : testing::Test {
    fakes::FakeResponder responder;
    fakes::FakeLink link;
    std::shared_ptr<fakes::FakeStream> stream = std::make_shared<fakes::FakeStream>();

    NodesFixture() { link.fake_responder = &responder; }

    // Reads from whatever stream is current, so a test that replaces the stream sees the answers
    // of the new one only. Reading must not consume the answers, since some tests call this twice
    // in a row.
    std::vector<sdk::ActionValuesResult> results() { return stream->taken(); }

    // One parameter that the whitelist of the tests lets through and one that it does not, so a
    // leak into the answer text would show.
    Variant secret_params() {
        Variant p = Variant::new_map();
        p["Name"] = Variant("c1");
        p["Password"] = Variant("hunter2");
        return p;
    }
};

// Three calls, but only the first may reach the handler: the second carries an SDK error and the
// third describes an action, not a plain node. Neither counts as a failure, so the failure list
// stays empty.
TEST_F(NodesFixture, NodeCreationAdapterCallsHandlerWithSharedFailureHandler) {
    std::vector<std::string> seen;
    auto cb = nodes::to_node_creation_callback(
        &link, [&](IMQTTLink* l, const std::shared_ptr<IResultCallback>& result,
                   const sdk::NodeInfo& info, sdk::NodeCreationContext) {
            // The handler gets the link it was wrapped with and the link's shared failure handler,
            // since a node creation has no caller waiting for a result.
            EXPECT_EQ(l, &link);
            EXPECT_EQ(result, link.failures);
            seen.push_back(info.path.to_string());
        });
    sdk::NodeInfo info;
    info.path = NodePath("/connectors/a");
    cb(info, sdk::NodeCreationContext::Deserialization, {});
    cb(info, sdk::NodeCreationContext::Normal, make_error_code(sdk::errc::general));
    sdk::NodeInfo action;
    action.path = NodePath("/connectors/add_connector");
    action.action = true;
    cb(action, sdk::NodeCreationContext::Normal, {});
    EXPECT_EQ(seen, std::vector<std::string>{"/connectors/a"});
    EXPECT_TRUE(link.failures->calls.empty());
}

TEST_F(NodesFixture, NodeCreationAdapterTurnsExceptionsIntoFailures) {
    auto cb = nodes::to_node_creation_callback(
        &link, [](IMQTTLink*, const std::shared_ptr<IResultCallback>&, const sdk::NodeInfo&,
                  sdk::NodeCreationContext) { throw std::runtime_error("broken"); });
    sdk::NodeInfo info;
    info.path = NodePath("/connectors/a");
    // A value that has to stay out of the failure text, checked at the end.
    info.configs["$$$password"] = Variant("hunter2");
    // An exception must not travel on into the SDK that made the call; it is turned into one
    // recorded failure.
    EXPECT_NO_THROW(cb(info, sdk::NodeCreationContext::Normal, {}));
    ASSERT_EQ(link.failures->calls.size(), 1u);
    const std::string& call = link.failures->calls[0];
    // rfind with position 0 can match only at the very start, so this checks a prefix. The rest of
    // the node description between this and the next check is left open.
    EXPECT_EQ(
        call.rfind("e broken NodeCreationCallback '(info = { node_path_ = \"/connectors/a\"", 0),
        0u)
        << call;
    EXPECT_NE(call.find(", context = Normal) failed: std::runtime_error -> broken"),
              std::string::npos)
        << call;
    EXPECT_EQ(call.find("hunter2"), std::string::npos);
}

// An SDK error is answered by the wrapper itself. The caller still learns which action failed,
// with the filtered parameters and the error as category and number, "pellum:9007".
TEST_F(NodesFixture, ActionWithSdkErrorNeverReachesHandler) {
    bool called = false;
    auto action = nodes::to_action_callback(
        &link, "add_connector",
        nodes::ActionHandlerWithParams([&](IMQTTLink*, const std::shared_ptr<IResultCallback>&,
                                           const NodePath&, const Variant&) { called = true; }),
        nodes::whitelist_params_logging_filter({"Name"}));
    action(stream, NodePath("/connectors"), secret_params(), make_error_code(sdk::errc::general));
    EXPECT_FALSE(called);
    const auto r = results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].success);
    EXPECT_EQ(r[0].text, "Action 'add_connector'(parent_path = \"/connectors\", params = "
                         "{\"Name\":\"c1\"}, ec = pellum:9007) failed -> error code: pellum:9007");
}

TEST_F(NodesFixture, ActionHandlerThatThrowsAnswersOnceWithFilteredDescription) {
    auto action = nodes::to_action_callback(
        &link, "add_connector",
        nodes::ActionHandlerWithParams(
            [](IMQTTLink*, const std::shared_ptr<IResultCallback>&, const NodePath&,
               const Variant&) { throw std::invalid_argument("bad name"); }),
        nodes::whitelist_params_logging_filter({"Name"}));
    // Password is part of this call, yet the expected text below lists Name alone.
    action(stream, NodePath("/connectors"), secret_params(), {});
    const auto r = results();
    ASSERT_EQ(r.size(), 1u);
    const std::string description =
        "Action 'add_connector'(parent_path = \"/connectors\", params = "
        "{\"Name\":\"c1\"}) failed";
    // The description once, then the reason.
    EXPECT_EQ(r[0].text, description + " -> std::invalid_argument: bad name");
    // The caller has been told, so the same failure is not reported a second time through the
    // link.
    EXPECT_TRUE(link.failures->calls.empty());
}

TEST_F(NodesFixture, ActionAnsweredLaterOrNever) {
    // Keeping this pointer is what holds the action open after its handler has returned.
    std::shared_ptr<IResultCallback> kept;
    auto keep = nodes::to_action_callback(
        &link, "later",
        nodes::ActionHandlerWithParams([&](IMQTTLink*, const std::shared_ptr<IResultCallback>& cb,
                                           const NodePath&, const Variant&) { kept = cb; }),
        nodes::all_params_logging_filter());
    keep(stream, NodePath("/x"), Variant::new_map(), {});
    // Returning from the handler without an answer is fine as long as someone still holds the
    // callback.
    EXPECT_TRUE(results().empty());
    return_success(kept);
    // Letting go after the answer must add nothing; the single success below proves it.
    kept.reset();
    ASSERT_EQ(results().size(), 1u);
    EXPECT_TRUE(results()[0].success);

    // A new stream, so the success above does not mix with the answers of the second action.
    stream = std::make_shared<fakes::FakeStream>();
    // The handler neither answers nor keeps the callback. Once the last reference is gone nobody
    // could answer any more, so the caller gets a failure instead of waiting forever.
    auto drop = nodes::to_action_callback(
        &link, "never",
        nodes::ActionHandlerWithoutParams(
            [](IMQTTLink*, const std::shared_ptr<IResultCallback>&, const NodePath&) {}));
    drop(stream, NodePath("/x"), Variant::new_map(), {});
    const auto r = results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].success);
    const std::string suffix = " -> ACTION RESULT STREAM PENDING";
    // Must stop the test if the text is too short, because the unsigned subtraction in the next
    // line would wrap around.
    ASSERT_GE(r[0].text.size(), suffix.size());
    EXPECT_EQ(r[0].text.substr(r[0].text.size() - suffix.size()), suffix);
    // The misuse is also reported to the link's failure handler.
    ASSERT_EQ(link.failures->calls.size(), 1u);
    EXPECT_EQ(link.failures->calls[0], "m ACTION RESULT STREAM PENDING");
}

// This kind of handler works on the stream directly instead of a result callback, but an exception
// still has to end in one answer.
TEST_F(NodesFixture, StreamActionHandlerFailure) {
    auto action = nodes::to_action_callback(
        &link, "@call",
        nodes::StreamActionHandler([](IMQTTLink*, const std::shared_ptr<sdk::IActionResultStream>&,
                                      const NodePath&,
                                      const Variant&) { throw std::runtime_error("not json"); }),
        nodes::whitelist_params_logging_filter({}));
    Variant params = Variant::new_map();
    params["Configuration"] = Variant("{secret}");
    action(stream, NodePath("/apply_configuration"), params, {});
    const auto r = results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(
        r[0].text,
        "Action '@call'(parent_path = \"/apply_configuration\", params = {}) failed -> not json");
}

// Three additions are completed by hand but only two entries are expected: the success under
// ReportFailureOnly leaves no trace, the one under ReportAll gives "success", and the error gives
// its code with a description.
TEST_F(NodesFixture, SimpleAddNodeReportsFailureAlwaysAndSuccessOnRequest) {
    auto cb = std::make_shared<fakes::RecordingCallback>();
    sdk::NodeInfo info;
    info.path = NodePath("/e/x");
    for (auto handling : {nodes::EnumResultCallbackHandling::ReportFailureOnly,
                          nodes::EnumResultCallbackHandling::ReportAll}) {
        nodes::simple_add_node(responder, cb, sdk::NodeBuilder(NodePath("/e")), "thing", handling);
        // Plays the SDK's answer for the addition made just above, which is the last in the list.
        responder.adds.back().callback({info}, {});
    }
    nodes::simple_add_node(responder, cb, sdk::NodeBuilder(NodePath("/e")), "thing",
                           nodes::EnumResultCallbackHandling::ReportAll);
    // The node list is filled in although the code is an error, and its paths end up in the
    // failure text.
    responder.adds.back().callback({info}, make_error_code(sdk::errc::no_such_node));
    const std::vector<std::string> expected = {
        "success", "ec 9000 create node of type 'thing'(paths = [\"/e/x\"])"};
    EXPECT_EQ(cb->calls, expected);
}

// "/c/gone" is listed as a child but has no info, like a node removed between the two queries. It
// is left out under both filters, without an error.
TEST_F(NodesFixture, EnumerateChildrenInfoSkipsActionsAndVanishedNodes) {
    responder.children["/c"] = {NodePath("/c/a"), NodePath("/c/add"), NodePath("/c/gone")};
    sdk::NodeInfo a;
    a.path = NodePath("/c/a");
    sdk::NodeInfo add;
    add.path = NodePath("/c/add");
    add.action = true;
    responder.infos["/c/a"] = a;
    responder.infos["/c/add"] = add;

    for (auto [filter, expected] : {std::pair{nodes::EnumerateChildrenInfoFilter::SkipActions,
                                              std::vector<std::string>{"/c/a"}},
                                    std::pair{nodes::EnumerateChildrenInfoFilter::AllChildren,
                                              std::vector<std::string>{"/c/a", "/c/add"}}}) {
        std::vector<std::string> seen;
        nodes::enumerate_children_info(
            responder, NodePath("/c"), filter,
            [&](const sdk::NodeInfo& i) { seen.push_back(i.path.to_string()); });
        EXPECT_EQ(seen, expected);
    }
}

TEST(ParamsFilters, WhitelistAndAll) {
    Variant p = Variant::new_map();
    p["Username"] = Variant("u");
    p["Password"] = Variant("p");
    Variant only_user = Variant::new_map();
    only_user["Username"] = Variant("u");
    EXPECT_EQ(nodes::whitelist_params_logging_filter({"Username"})(p), only_user);
    EXPECT_EQ(nodes::whitelist_params_logging_filter({})(p), Variant::new_map());
    // A value that is not a map has no keys to select, so it comes back as it is.
    EXPECT_EQ(nodes::whitelist_params_logging_filter({})(Variant("s")), Variant("s"));
    EXPECT_EQ(nodes::whitelist_params_logging_filter({})(Variant::new_map()), Variant::new_map());
    EXPECT_EQ(nodes::all_params_logging_filter()(p), p);
}

// The timestamp is cut to whole milliseconds, not rounded: 1700000000123999999 ns is
// 1700000000123.999999 ms and gives 1700000000123, not ...124. Building the time point this way
// needs a system_clock that counts in nanoseconds.
TEST(HealthStatus, MillisecondsAndMessage) {
    const auto t =
        std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123999999LL));
    const Variant status = nodes::create_eml_health_status("", t);
    EXPECT_EQ(status.find("error")->find("v")->get_string(), "");
    EXPECT_EQ(status.find("error")->find("ts")->get_int(), 1700000000123LL);
    // The key is present with a null value. Together with "error" it makes up the whole map, as
    // the size check confirms.
    EXPECT_TRUE(status.find("processedTs")->is_null());
    EXPECT_EQ(status.get_map().size(), 2u);
}

// The node ends up in the builder with its action attached, and nothing runs until the SDK calls
// that action.
TEST_F(NodesFixture, MakeActionNodeAndParams) {
    sdk::NodeBuilder builder(NodePath("/e"));
    bool ran = false;
    nodes::make_action_node(
        &link, builder, "remove", "Remove",
        [&](IMQTTLink*, const std::shared_ptr<IResultCallback>& cb, const NodePath&) {
            ran = true;
            return_success(cb);
        });
    ASSERT_EQ(builder.nodes().size(), 1u);
    const auto& node = builder.nodes()[0];
    EXPECT_EQ(node.name, "remove");
    EXPECT_EQ(node.display_name.value_or(""), "Remove");
    EXPECT_EQ(node.serialization, 0);
    ASSERT_TRUE(node.action);
    EXPECT_EQ(node.action->permission(), sdk::PermissionLevel::Write);
    // Called through the stored action, as the SDK would do it, so the wrapping done by
    // make_action_node is tested along with the handler.
    node.action->handler()(stream, NodePath("/e"), Variant::new_map(), {});
    EXPECT_TRUE(ran);
    ASSERT_EQ(results().size(), 1u);
    EXPECT_TRUE(results()[0].success);

    // No handler is needed, since add_params only extends the parameter list, in the order given.
    sdk::Action action(sdk::PermissionLevel::Write, nullptr);
    nodes::add_params(action, {sdk::ActionParameter("A", sdk::ValueType::String),
                               sdk::ActionParameter("B", sdk::ValueType::Int)});
    ASSERT_EQ(action.params().size(), 2u);
    EXPECT_EQ(action.params()[1].get_name(), "B");
}

} // namespace
