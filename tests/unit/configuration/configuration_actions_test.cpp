/*
 * Builds the child nodes of a head node against a fake link and checks what reached the fake
 * responder. The fakes record instead of sending: the responder keeps the add request with its
 * completion callback, and the stream keeps what an action answers. The test therefore plays the
 * other side by hand: it calls the creation function, inspects the recorded builder, runs each
 * action's handler and completes the add last.
 */
#include "configuration.h"
#include "fake_link.h"
#include "fakes.h"

#include <gtest/gtest.h>
#include <pellum_sdk/pellum_sdk.h>

namespace sdk = tervik::pellum_sdk;

// What a management system relies on: the two actions by their exact names, permission config,
// one text parameter, one result column, one row per result value, and a failure answer (not a
// crash) when the document is missing.
TEST(ConfigurationActions, HeadNodeAddsCallAndRemove) {
    fakes::FakeResponder responder;
    fakes::FakeLink link;
    link.fake_responder = &responder;
    auto callback = std::make_shared<fakes::RecordingCallback>();
    sdk::NodeInfo head;
    head.path = sdk::NodePath("/apply_configuration");
    nodes::configuration::head_node_creation_callback(&link, callback, head,
                                                      sdk::NodeCreationContext::Normal);
    // ASSERT stops the test here, because front() on an empty vector is undefined.
    ASSERT_EQ(responder.adds.size(), 1u);
    const auto& built = responder.adds.front().builder;
    EXPECT_EQ(built.get_parent_path().to_string(), "/apply_configuration");
    ASSERT_EQ(built.nodes().size(), 2u);
    const char* const names[] = {"@call", "@remove"};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& node = built.nodes()[i];
        EXPECT_EQ(node.name, names[i]);
        EXPECT_EQ(node.profile, "node/configure");
        ASSERT_NE(node.action, nullptr);
        const sdk::Action& action = *node.action;
        EXPECT_EQ(action.permission(), sdk::PermissionLevel::Config);
        ASSERT_EQ(action.params().size(), 1u);
        EXPECT_EQ(action.params()[0].get_name(), "Configuration");
        EXPECT_EQ(action.params()[0].get_type(), sdk::ValueType::String);
        EXPECT_EQ(action.params()[0].get_editor(), sdk::ActionParameter::Editor::TextArea);
        EXPECT_EQ(action.params()[0].get_placeholder(), "Configuration as JSON");
        EXPECT_EQ(action.params()[0].get_description(), "Specify the configuration");
        ASSERT_EQ(action.columns().size(), 1u);
        EXPECT_EQ(action.columns()[0].name, "Result");
        EXPECT_EQ(action.get_result_type(), sdk::Action::ResultType::Table);

        // An empty parameter map lacks the document. The answer is read right after the handler
        // returns, so it has to be given within that call.
        auto stream = std::make_shared<fakes::FakeStream>();
        action.handler()(stream, head.path, sdk::Variant::new_map(), {});
        const auto results = stream->taken();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results[0].success);
        EXPECT_NE(results[0].text.find("Mandatory param 'Configuration' missing"),
                  std::string::npos)
            << results[0].text;
    }
    // Completes the recorded add by hand with empty arguments. By then the creation callback must
    // have logged one success and no other call.
    responder.adds.front().callback({}, {});
    EXPECT_EQ(callback->calls, std::vector<std::string>{"success"});
}
