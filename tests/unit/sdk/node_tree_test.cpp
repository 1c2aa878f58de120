#include "node_store.h"
#include "node_tree.h"

#include <pellum_sdk/error.h>
#include <pellum_sdk/json.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace sdk = tervik::pellum_sdk;

namespace {

std::string saved_text(const sdk::NodeTree& tree) {
    return sdk::json::to_json_string(sdk::serialize_tree(tree));
}

std::string restored_text(const std::string& text) {
    sdk::NodeTree tree;
    std::vector<std::string> problems;
    sdk::restore_tree(tree, sdk::json::from_json_string(text), [](const sdk::NodePath&) {},
                      [&](const std::string& what) { problems.push_back(what); });
    EXPECT_TRUE(problems.empty()) << problems.front();
    return saved_text(tree);
}

} // namespace

// Configs, attributes and the display name read back, list and save as they were set, whether
// the display name equals the node name, the text the name escapes, or neither, and a saved file
// loads to the same tree.
TEST(NodeTree, ConfigsAttributesAndDisplayNameSaveAndLoadUnchanged) {
    sdk::NodeTree tree;
    sdk::NodeBuilder builder(sdk::NodePath("/"));
    builder.make_node("same").display_name("same").serializable(2);
    builder.make_node("other").display_name("Other").attribute("unit", "degC").config("port", 1883)
        .attribute("quality", "good").config("$$secret", "s").serializable(2);
    builder.make_node("plain").type(sdk::ValueType::Number).value(1.5).serializable(2);
    builder.make_node("kind", "custom").type(sdk::ValueType::Enum).enum_values("a,b").serializable(2);
    builder.make_node("kind/child").config("name", "child").serializable(2);
    builder.make_node("line%2Fa").display_name("line/a").serializable(2);
    builder.make_node("line%2Fb").display_name("line/c").serializable(2);
    builder.make_node("line%2Fd").display_name("line%2Fd").serializable(2);
    std::error_code error;
    tree.add(builder, error);
    ASSERT_FALSE(error);

    const auto info = tree.info(sdk::NodePath("/same"), *tree.find(sdk::NodePath("/same")));
    ASSERT_NE(info.configs.find("$name"), nullptr);
    EXPECT_EQ(info.configs.find("$name")->get_string(), "same");
    const auto kind = tree.info(sdk::NodePath("/kind"), *tree.find(sdk::NodePath("/kind")));
    EXPECT_EQ(kind.profile, "custom");
    EXPECT_EQ(kind.configs.find("$type")->get_string(), "enum[a,b]");
    for (const auto& [name, display] : std::vector<std::pair<std::string, std::string>>{
             {"line%2Fa", "line/a"}, {"line%2Fb", "line/c"}, {"line%2Fd", "line%2Fd"}}) {
        const sdk::NodePath path("/" + name);
        EXPECT_EQ(tree.find(path)->display_name()->get_string(), display);
        EXPECT_EQ(tree.info(path, *tree.find(path)).configs.find("$name")->get_string(), display);
    }

    const std::string expected_nodes =
        R"({"kind":{"$is":"custom","children":{"child":{"$is":"node","configs":{"$name":"child"},)"
        R"("serializable":2}},"enum":"a,b","serializable":2,"type":9},)"
        R"("line%2Fa":{"$is":"node","configs":{"$name":"line/a"},"serializable":2},)"
        R"("line%2Fb":{"$is":"node","configs":{"$name":"line/c"},"serializable":2},)"
        R"("line%2Fd":{"$is":"node","configs":{"$name":"line%2Fd"},"serializable":2},)"
        R"("other":{"$is":"node","attributes":{"@quality":"good","@unit":"degC"},)"
        R"("configs":{"$$secret":"s","$name":"Other","$port":1883},"serializable":2},)"
        R"("plain":{"$is":"node","serializable":2,"ts":TS,"type":1,"value":1.5},)"
        R"("same":{"$is":"node","configs":{"$name":"same"},"serializable":2}})";
    const std::string text = saved_text(tree);
    const auto ts = text.find(R"("ts":)") + 5;
    std::string expected = R"({"format":"pellum-nodes","nodes":)" + expected_nodes + R"(,"version":1})";
    expected.replace(expected.find("TS"), 2, text.substr(ts, text.find(',', ts) - ts));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(restored_text(text), text);

    // The display name changes between equal to the name, different and absent.
    const std::vector<std::pair<std::optional<std::string>, std::string>> renames = {
        {"Same", R"("configs":{"$name":"Same"})"},
        {"same", R"("configs":{"$name":"same"})"},
        {std::nullopt, R"("same":{"$is":"node","serializable":2})"},
    };
    for (const auto& [display, shown] : renames) {
        sdk::NodeUpdater updater(sdk::NodePath("/same"));
        if (display) {
            updater.display_name(*display);
        } else {
            updater.remove_config("name");
        }
        ASSERT_FALSE(tree.update(updater));
        const std::string now = saved_text(tree);
        EXPECT_NE(now.find(shown), std::string::npos) << now;
        EXPECT_EQ(restored_text(now), now);
    }
}

// A node takes a bounded number of configs and attributes (a requester may set attributes).
TEST(NodeTree, AttributesBeyondTheLimitAreRefused) {
    sdk::NodeTree tree;
    sdk::NodeBuilder builder(sdk::NodePath("/"));
    builder.make_node("n");
    std::error_code error;
    tree.add(builder, error);
    sdk::NodeUpdater updater(sdk::NodePath("/n"));
    for (std::size_t i = 0; i <= sdk::TreeNode::MAX_PROPS; ++i) updater.attribute("a" + std::to_string(i), 1);
    EXPECT_EQ(tree.update(updater), sdk::make_error_code(sdk::errc::invalid_value));
    const auto attributes = tree.info(sdk::NodePath("/n"), *tree.find(sdk::NodePath("/n"))).attributes;
    EXPECT_EQ(attributes.get_map().size(), sdk::TreeNode::MAX_PROPS);

    sdk::NodeUpdater removal(sdk::NodePath("/n"));
    removal.remove_config("@a0").attribute("a4096", 2);
    EXPECT_FALSE(tree.update(removal));
    const auto after = tree.info(sdk::NodePath("/n"), *tree.find(sdk::NodePath("/n"))).attributes;
    EXPECT_EQ(after.find("@a0"), nullptr);
    EXPECT_EQ(after.find("@a4096")->get_int(), 2);
}

// Children list in name order, are found, refused when their name exists and removed, in a small
// folder and in one that outgrew the array (sizes around the limit where it moves to a set).
TEST(NodeTree, ChildIndexKeepsOrderFindAndRemoveAtEverySize) {
    const std::size_t limit = sdk::ChildIndex::SMALL_LIMIT;
    for (const std::size_t count : {std::size_t{3}, limit, limit + 1, 3 * limit}) {
        sdk::TreeNode parent;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i) names.push_back("n" + std::to_string(i * 7919 % count));
        for (const auto& name : names) {
            auto child = std::make_unique<sdk::TreeNode>();
            child->name = name;
            EXPECT_TRUE(parent.add_child(std::move(child)).second) << name;
        }
        auto again = std::make_unique<sdk::TreeNode>();
        again->name = names.front();
        auto [existing, added] = parent.add_child(std::move(again));
        EXPECT_FALSE(added);
        EXPECT_EQ(existing, parent.child(names.front()));

        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::string> listed;
        for (const auto& child : parent.children()) listed.push_back(child->name.str());
        EXPECT_EQ(listed, sorted) << count;
        EXPECT_EQ(parent.child_count(), count);

        // Every other child removed; the rest is still found and listed in order.
        for (std::size_t i = 0; i < sorted.size(); i += 2) EXPECT_TRUE(parent.remove_child(sorted[i]));
        EXPECT_FALSE(parent.remove_child(sorted[0]));
        EXPECT_FALSE(parent.remove_child("absent"));
        std::vector<std::string> rest;
        for (std::size_t i = 1; i < sorted.size(); i += 2) rest.push_back(sorted[i]);
        listed.clear();
        for (const auto& child : parent.children()) listed.push_back(child->name.str());
        EXPECT_EQ(listed, rest) << count;
        for (const auto& name : rest) EXPECT_NE(parent.child(name), nullptr) << name;
        EXPECT_EQ(parent.child(sorted[0]), nullptr);
    }
}

// A name keeps its text and order through copies, moves and assignments, on both sides of the
// length that still fits in the object, including assignments between the two forms and from
// a view into the name itself. Under the sanitizers this also catches a heap block leaked or
// freed twice.
TEST(NodeTree, NodeNameKeepsItsTextAcrossTheInlineLimit) {
    const std::size_t inline_max = sdk::NodeName::INLINE_CAPACITY;
    std::vector<std::string> texts;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                                inline_max - 1, inline_max, inline_max + 1, std::size_t{24},
                                sdk::MAX_NODE_NAME_LENGTH}) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
        texts.push_back(text);
    }
    texts.push_back(std::string("nul\0inside", 10)); // bytes, not a C string
    for (const auto& a : texts) {
        sdk::NodeName name(a);
        EXPECT_EQ(name.str(), a);
        EXPECT_EQ(name.size(), a.size());
        sdk::NodeName copy(name);
        sdk::NodeName moved(std::move(copy));
        EXPECT_EQ(moved.view(), a);
        EXPECT_TRUE(copy.empty()); // NOLINT(bugprone-use-after-move): a moved-from name is empty
        for (const auto& b : texts) {
            sdk::NodeName target(b);
            target = name; // copy over either form
            EXPECT_EQ(target.view(), a);
            sdk::NodeName other(b);
            target = std::move(other);
            EXPECT_EQ(target.view(), b);
            EXPECT_EQ(name < target, a < b) << a << " / " << b;
            EXPECT_EQ(name == target, a == b);
        }
        sdk::NodeName self(a);
        self = self.view().substr(a.size() / 2); // a view into the name's own bytes
        EXPECT_EQ(self.view(), a.substr(a.size() / 2));
        sdk::NodeName& same = self;
        self = same;
        EXPECT_EQ(self.view(), a.substr(a.size() / 2));
    }
}

// Nodes of one profile share one kind, also after the table swept the kinds whose nodes were
// removed: a sweep that dropped a kind still held would make a second copy for the next node.
TEST(NodeTree, KindsAreSharedAndOnlyUnheldOnesSwept) {
    sdk::NodeTree tree;
    std::error_code ec;
    sdk::NodeBuilder builder(sdk::NodePath("/"));
    for (int i = 0; i < 40; ++i) builder.make_node("n" + std::to_string(i), "p" + std::to_string(i));
    tree.add(builder, ec);
    ASSERT_FALSE(ec);
    std::vector<sdk::NodePath> removed;
    for (int i = 0; i < 40; i += 2) ASSERT_FALSE(tree.remove(sdk::NodePath("/n" + std::to_string(i)), removed));
    for (int i = 0; i < 200; ++i) tree.kind("fresh" + std::to_string(i), ""); // held by nobody: swept
    for (int i = 1; i < 40; i += 2) {
        const sdk::TreeNode* node = tree.find(sdk::NodePath("/n" + std::to_string(i)));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->profile(), "p" + std::to_string(i));
        EXPECT_EQ(tree.kind("p" + std::to_string(i), "").get(), node->kind.get()) << i;
    }
    EXPECT_EQ(tree.kind("node", "").get(), tree.root().kind.get());
}

namespace {

struct AddedPaths : sdk::ITreeListener {
    void on_node_added(const sdk::NodePath& path) override { added.push_back(path.to_string()); }
    void on_node_removed(const sdk::NodePath&) override {}
    void on_node_changed(const sdk::NodePath&, const std::string&) override {}
    void on_value_changed(const sdk::NodePath&, const sdk::TreeNode&) override {}
    std::vector<std::string> added;
};

std::vector<std::string> child_names(const sdk::TreeNode& node) {
    std::vector<std::string> names;
    for (const auto& child : node.children()) names.push_back(child->name.str());
    return names;
}

} // namespace

// Folder nodes at a provided path hold no children until something reaches below them (or
// lists them); then the provider makes them once, silently, and they behave as any others.
// Value and action nodes at such a path, and nodes removed before being reached, never call it.
TEST(NodeTree, ChildrenOnDemandAreMadeOnceWhenFirstReached) {
    sdk::NodeTree tree;
    AddedPaths listener;
    tree.set_listener(&listener);
    std::vector<std::string> calls;
    tree.set_children_provider("/clients/?", [&](const sdk::NodeInfo& info, sdk::NodeBuilder& b) {
        const sdk::Variant* name = info.configs.find("$name");
        calls.push_back(info.path.to_string() + "=" + (name ? name->get_string() : ""));
        if (info.path.name() == "bad") throw std::runtime_error("no children today");
        b.make_node("lastMessage").type(sdk::ValueType::Map);
        b.make_node("remove").action(sdk::Action(sdk::PermissionLevel::Write, nullptr));
    });
    std::error_code ec;
    sdk::NodeBuilder top(sdk::NodePath("/"));
    top.make_node("clients");
    tree.add(top, ec);
    ASSERT_FALSE(ec);
    sdk::NodeBuilder clients(sdk::NodePath("/clients"));
    for (const char* id : {"a", "b", "c", "d", "bad"}) clients.make_node(id).display_name(std::string("id ") + id);
    clients.make_node("status").type(sdk::ValueType::Map);
    clients.make_node("stop").action(sdk::Action(sdk::PermissionLevel::Write, nullptr));
    tree.add(clients, ec);
    ASSERT_FALSE(ec);
    listener.added.clear();

    const sdk::TreeNode* a = tree.find(sdk::NodePath("/clients/a"));
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->has_children()); // listed as a parent before it is reached
    EXPECT_EQ(a->child_count(), 0u);
    EXPECT_FALSE(tree.find(sdk::NodePath("/clients/status"))->has_children());
    EXPECT_FALSE(tree.find(sdk::NodePath("/clients/stop"))->has_children());
    EXPECT_TRUE(calls.empty());

    // A path below the node (subscribe, invoke, set) makes them.
    const sdk::TreeNode* last = tree.find(sdk::NodePath("/clients/a/lastMessage"));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->type, sdk::ValueType::Map);
    EXPECT_NE(tree.find(sdk::NodePath("/clients/a/remove"))->action(), nullptr);
    EXPECT_EQ(calls, std::vector<std::string>{"/clients/a=id a"});
    // A list of the node itself.
    EXPECT_EQ(child_names(*tree.find_with_children(sdk::NodePath("/clients/b"))),
              (std::vector<std::string>{"lastMessage", "remove"}));
    // A value written below a node not reached yet: the node's own children come as well.
    std::vector<sdk::NodePath> created;
    sdk::NodeCreateOrSetValueDescription d;
    d.path = sdk::NodePath("/clients/d/x");
    d.value = sdk::Variant(1);
    ASSERT_FALSE(tree.create_or_set(d, created));
    EXPECT_EQ(child_names(*tree.find_with_children(sdk::NodePath("/clients/d"))),
              (std::vector<std::string>{"lastMessage", "remove", "x"}));
    EXPECT_EQ(listener.added, std::vector<std::string>{"/clients/d/x"}) << "made children announced";
    // Removed before being reached: never made.
    std::vector<sdk::NodePath> removed;
    ASSERT_FALSE(tree.remove(sdk::NodePath("/clients/c"), removed));
    EXPECT_EQ(removed.size(), 1u);
    // A failing provider leaves the node without children; the tree goes on.
    EXPECT_EQ(tree.find(sdk::NodePath("/clients/bad/lastMessage")), nullptr);
    EXPECT_FALSE(tree.find(sdk::NodePath("/clients/bad"))->has_children());
    // Each once.
    tree.find(sdk::NodePath("/clients/a/lastMessage"));
    tree.find_with_children(sdk::NodePath("/clients/b"));
    EXPECT_EQ(calls, (std::vector<std::string>{"/clients/a=id a", "/clients/b=id b", "/clients/d=id d",
                                               "/clients/bad=id bad"}));
}
