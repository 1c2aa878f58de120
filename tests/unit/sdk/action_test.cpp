/*
 * Runs actions end to end on a started link: a NodeBuilder describes the nodes, the responder adds
 * them, and the link's implementation object invokes them by path. Adding and invoking both answer
 * through callbacks, so the tests turn each callback into a promise and wait on its future. The
 * add has to finish before the first invoke, because the invoke names a node that must already be
 * in the tree. One test covers parameters, permissions and the ways an action may end, the other
 * the rules for names that start with "@".
 */
#include "link_impl.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

using namespace tervik::pellum_sdk;
using sdk_test::wait_for;

TEST(Actions, InvocationAppliesDefaultsTypesAndPermissions) {
    sdk_test::TempDir dir;
    sdk_test::LinkRunner runner(dir.file("nodes.json"));
    runner.start();
    std::promise<void> added;
    Variant seen;
    // Guards `seen`: the action's callback writes it and the test body reads it, and nothing here
    // relies on both running on one thread.
    std::mutex m;
    NodeBuilder b(NodePath("/"));
    b.make_node("parent");
    Action echo(PermissionLevel::Write, [&](std::shared_ptr<IActionResultStream> stream, const NodePath& parent,
                                            const Variant& params, const std::error_code&) {
        {
            std::lock_guard<std::mutex> lock(m);
            seen = params;
        }
        // The first result is the answer. The second is a failure with another text, so if it
        // replaced the first, the checks on `success` and `text` would show it.
        stream->send(ActionValuesResult(true, parent.to_string()));
        stream->send(ActionValuesResult(false, "second result is dropped"));
    });
    // Only this parameter has a default. A call without "Keep Alive" therefore sees 60, while a
    // call without "Name" sees no such key at all.
    echo.add_param(ActionParameter("Keep Alive", ValueType::UInt, Variant(60U)));
    echo.add_param(ActionParameter("Name", ValueType::String));
    b.make_node("parent/echo").action(echo);
    // Returns without sending anything. The caller must still get one result, which is checked
    // below as a failure with a fixed text.
    Action silent(PermissionLevel::Read, [](std::shared_ptr<IActionResultStream>, const NodePath&, const Variant&,
                                            const std::error_code&) {});
    b.make_node("parent/silent").action(silent);
    // The exception must not escape into the link; its what() text becomes the text of a failed
    // result.
    Action throws(PermissionLevel::Read, [](std::shared_ptr<IActionResultStream>, const NodePath&, const Variant&,
                                            const std::error_code&) { throw std::runtime_error("boom"); });
    b.make_node("parent/throws").action(throws);
    runner.responder().add_node(std::move(b), [&](const std::vector<NodePath>&, const std::error_code&) { added.set_value(); });
    auto f = added.get_future();
    wait_for(f);

    auto invoke = [&](const char* path, Variant params, PermissionLevel permit) {
        std::promise<ActionValuesResult> p;
        // A promise takes one value only, so a second callback for the same invoke would throw
        // from set_value instead of passing unnoticed.
        runner.link->impl().invoke(NodePath(path), std::move(params), permit,
                                   [&](const ActionValuesResult& r) { p.set_value(r); });
        auto rf = p.get_future();
        return wait_for(rf);
    };
    Variant params = Variant::new_map();
    params["Name"] = "n";
    params["Keep Alive"] = 30; // arrives as Int from JSON
    auto r = invoke("/parent/echo", params, PermissionLevel::Config);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.text, "/parent");
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_TRUE(seen.find("Keep Alive")->equals(Variant(30U)));
    }
    r = invoke("/parent/echo", Variant::new_map(), PermissionLevel::Write);
    EXPECT_TRUE(r.success);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_TRUE(seen.find("Keep Alive")->equals(Variant(60U)));
        EXPECT_EQ(seen.find("Name"), nullptr);
    }
    // The action needs Write. Config and Write were both accepted above, so the check is "at least
    // this level", and Read falls below it.
    EXPECT_FALSE(invoke("/parent/echo", Variant::new_map(), PermissionLevel::Read).success);
    // An unknown permission word parses as "never", which must grant nothing.
    EXPECT_FALSE(invoke("/parent/echo", Variant::new_map(), parse_dsa_permission("superuser")).success);
    auto silent_result = invoke("/parent/silent", {}, PermissionLevel::Read);
    EXPECT_FALSE(silent_result.success);
    EXPECT_EQ(silent_result.text, "the action ended without a result");
    auto thrown = invoke("/parent/throws", {}, PermissionLevel::Read);
    EXPECT_FALSE(thrown.success);
    EXPECT_EQ(thrown.text, "boom");
    // Invoked with Config, so a lack of permission cannot be the cause: the failure comes from the
    // path, and it arrives as a result, not as an exception.
    EXPECT_FALSE(invoke("/parent/missing", {}, PermissionLevel::Config).success);
}

// Management systems invoke actions named "@" + a name by path; only action nodes may be named
// so, and only as the last segment (elsewhere such a key is an attribute).
TEST(Actions, AtNamesAreAllowedForActionNodesOnly) {
    sdk_test::TempDir dir;
    sdk_test::LinkRunner runner(dir.file("nodes.json"));
    runner.start();
    auto add = [&](NodeBuilder b) {
        std::promise<std::error_code> done;
        runner.responder().add_node(
            std::move(b),
            [&](const std::vector<NodePath>&, const std::error_code& ec) { done.set_value(ec); });
        auto f = done.get_future();
        return wait_for(f);
    };
    Action call(
        PermissionLevel::Config,
        [](std::shared_ptr<IActionResultStream> stream, const NodePath& parent, const Variant&,
           const std::error_code&) { stream->send(ActionValuesResult(true, parent.to_string())); });
    NodeBuilder ok(NodePath("/"));
    ok.make_node("apply").make_node("apply/@call").action(call);
    // An error_code converts to true when it holds an error, so EXPECT_FALSE means the add
    // succeeded.
    EXPECT_FALSE(add(std::move(ok)));
    struct Case {
        const char* name;
        bool action;
    };
    // Each row breaks one rule: an "@" name on a node without an action, an "@" segment that is
    // not the last, nothing after the "@", and a "." in the name, which string_escape would write
    // as %2E.
    for (const auto& c : {Case{"apply/@plain", false}, Case{"@a/b", true}, Case{"apply/@", true},
                          Case{"apply/@a.b", true}}) {
        NodeBuilder b(NodePath("/"));
        b.make_node(c.name);
        if (c.action) {
            b.action(call);
        }
        EXPECT_EQ(add(std::move(b)), make_error_code(errc::invalid_path)) << c.name;
    }
    std::promise<ActionValuesResult> p;
    runner.link->impl().invoke(NodePath("/apply/@call"), Variant::new_map(),
                               PermissionLevel::Config,
                               [&](const ActionValuesResult& r) { p.set_value(r); });
    auto rf = p.get_future();
    const auto r = wait_for(rf);
    EXPECT_TRUE(r.success);
    // The action is handed the path of its parent node, not its own path "/apply/@call".
    EXPECT_EQ(r.text, "/apply");
}
