/*
 * Runs add_endpoint_node against a fake link and inspects the add requests that reach the fake
 * responder. Each recorded request holds the node builder, whose configs a test can read, and a
 * callback, through which a test can play the responder's answer. Valid input must give one
 * request; invalid input must throw and leave none.
 */
#include "endpoint.h"
#include "fake_link.h"

#include <gtest/gtest.h>
#include <pellum_sdk/crypto.h>

namespace sdk = tervik::pellum_sdk;
using sdk::NodePath;
using sdk::Variant;
using VariantType = Variant::VariantType;
namespace endpoint = nodes::endpoint;

namespace {

struct AddEndpoint : ::testing::Test {
    // Declared before link, which is given its address; members are destroyed in reverse order, so
    // the responder outlives the link.
    fakes::FakeResponder responder;
    fakes::FakeLink link;
    std::shared_ptr<fakes::RecordingCallback> callback =
        std::make_shared<fakes::RecordingCallback>();

    AddEndpoint() { link.fake_responder = &responder; }

    // Either pointer may be null: ExistingNameFails passes two nulls and still expects a request.
    void add(const std::shared_ptr<std::vector<UsernamePasswordCredentials>>& users,
             const std::shared_ptr<std::vector<PublishMappingRule>>& rules) {
        endpoint::add_endpoint_node(&link, callback, NodePath("/endpoints"), "e/1", 1883,
                                    endpoint::EnumSecureMode::Plain, {}, {},
                                    endpoint::EnumAutostartMode::AutostartOn, users, rules);
    }
};

TEST_F(AddEndpoint, WritesConfigsUsersAndRules) {
    // The user and rule names contain a slash and a dot to show the encoding in config keys: ann/x
    // becomes ann%2Fx and b.1 becomes b%2E1.
    auto users = std::make_shared<std::vector<UsernamePasswordCredentials>>();
    users->push_back(UsernamePasswordCredentials::from_password("ann/x", "pw"));
    auto rules = std::make_shared<std::vector<PublishMappingRule>>();
    rules->emplace_back("a/b", "b.1", "B", VariantType::Int);
    add(users, rules);
    ASSERT_EQ(responder.adds.size(), 1u);
    const auto& node = responder.adds[0].builder.nodes().at(0);
    EXPECT_EQ(node.name, "e%2F1");
    EXPECT_EQ(node.profile, "node/endpoint");
    EXPECT_EQ(node.configs.at("$port"), Variant(1883u));
    EXPECT_EQ(node.configs.at("$credentials"), Variant("password"));
    EXPECT_EQ(node.configs.at("$mappings"), Variant(true));
    // The node starts as not running even though autostart is on.
    EXPECT_EQ(node.configs.at("$status"), Variant("not running"));
    // Users are private configs: the hash never leaves the link.
    EXPECT_EQ(node.configs.at("$$user_ann%2Fx").find("password")->get_string(),
              users->at(0).to_password_hash());
    EXPECT_EQ(PublishMappingRule::from_json_string(node.configs.at("$mapping_b%2E1").get_string())
                  .datatype,
              VariantType::Int);
}

TEST_F(AddEndpoint, InvalidRulesAndUsersFailBeforeAnyNodeExists) {
    // The rule name forms the config key, so two rules named n would claim the same key although
    // their topics differ.
    auto duplicate = std::make_shared<std::vector<PublishMappingRule>>();
    duplicate->emplace_back("a", "n", "n", VariantType::Int);
    duplicate->emplace_back("b", "n", "n", VariantType::String);
    EXPECT_THROW(add(nullptr, duplicate), std::invalid_argument);

    auto unsupported = std::make_shared<std::vector<PublishMappingRule>>();
    unsupported->emplace_back("a", "n", "n", VariantType::UInt);
    EXPECT_THROW(add(nullptr, unsupported), std::invalid_argument);

    auto nameless = std::make_shared<std::vector<UsernamePasswordCredentials>>();
    nameless->push_back(UsernamePasswordCredentials::from_password("", "pw"));
    EXPECT_THROW(add(nameless, nullptr), std::invalid_argument);

    auto weak = std::make_shared<std::vector<UsernamePasswordCredentials>>();
    weak->push_back(UsernamePasswordCredentials::from_password("u", "pw"));
    // Ten is below the minimum of 1000 that parsing enforces, so the add has to check the count
    // itself.
    weak->back().iterations = 10; // built by hand, not through parse_password_hash
    EXPECT_THROW(add(weak, nullptr), std::invalid_argument);
    // One check covers all four attempts, since a request from any of them would still be recorded
    // here.
    EXPECT_TRUE(responder.adds.empty());
}

TEST_F(AddEndpoint, ExistingNameFails) {
    add(nullptr, nullptr);
    ASSERT_EQ(responder.adds.size(), 1u);
    // A name clash is known only once the responder answers, so it is reported through the
    // callback and not by an exception.
    responder.adds[0].callback({}, {});
    EXPECT_EQ(callback->calls, std::vector<std::string>{"m Duplicate endpoint name"});
}

} // namespace
