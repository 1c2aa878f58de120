/*
 * Pins the text produced by the log and trace helpers and by the stream operators for SDK types.
 * Log and trace lines are captured from stderr and searched for fragments, while printed values go
 * through a string stream and are mostly compared whole. The log and debug levels are global
 * settings, so a test sets the level it needs before it writes, and the trace test puts the debug
 * level back to 0.
 */
#include "diagnostics.h"

#include <gtest/gtest.h>
#include <pellum_sdk/pellum_sdk.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sdk = tervik::pellum_sdk;

namespace {

// An exception thrown by a stream operator passes through to the caller, which the tests of
// unknown enum values rely on.
template <typename T> std::string print(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

TEST(LogMessage, LineFormat) {
    // At level 4 both the warning (3) and the info line (4) are written.
    sdk::set_log_level(4);
    // The message text for 111 depends on the platform, so the expectation asks the error code for
    // it instead of spelling it out.
    const std::error_code refused(111, std::generic_category());
    testing::internal::CaptureStderr();
    log_message(3, refused, std::string("T"));
    log_message(4, std::error_code(0, std::system_category()), std::string("U"));
    const std::string out = testing::internal::GetCapturedStderr();
    // An error shows its value and message; no error shows nothing in their place.
    EXPECT_NE(out.find("WARN (111): " + refused.message() + " - T\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" INFO U\n"), std::string::npos) << out;
}

// A trace appears when its level is not above the debug level: at debug level 1 a trace of level 1
// is written and one of level 2 is not. The first trace comes before any level is set and must
// stay silent.
TEST(DebugTrace, FormatAndOffByDefault) {
    testing::internal::CaptureStderr();
    DEBUG_TRACE(1, "Tag", "hidden");
    sdk::set_debug_level(1);
    // The last argument is a chain of stream insertions, not one string, so the macro has to place
    // it inside a stream expression.
    DEBUG_TRACE(1, "Tag", "op(a = " << 1 << ")");
    DEBUG_TRACE(2, "Tag", "too verbose");
    sdk::set_debug_level(0);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find(": Tag - op(a = 1)"), std::string::npos) << out;
    EXPECT_EQ(out.find("too verbose"), std::string::npos);
}

TEST(Printers, PathsAndInfos) {
    const sdk::NodePath a("/connectors/a");
    EXPECT_EQ(print(a), "\"/connectors/a\"");
    EXPECT_EQ(print(std::vector<sdk::NodePath>{a, sdk::NodePath("/b")}),
              "[\"/connectors/a\", \"/b\"]");
    EXPECT_EQ(print(std::vector<sdk::NodePath>{}), "[]");
    sdk::NodeInfo info;
    info.path = a;
    info.configs["$host"] = sdk::Variant("h");
    // In a list an info is reduced to its path; printed alone, as below, it shows its configs too.
    EXPECT_EQ(print(std::vector<sdk::NodeInfo>{info}), "[\"/connectors/a\"]");
    EXPECT_EQ(print(info), "{ node_path_ = \"/connectors/a\", configs_ = {\"$host\":\"h\"} }");
}

// Values under keys that start with two or three dollar signs are left out, with "***" shown for
// the password, while the key stays readable. A key with one dollar sign keeps its value. The
// token is a number, so masking must not depend on the value being a string.
TEST(Printers, SecretConfigsAreNeverShown) {
    sdk::NodeInfo info;
    info.path = sdk::NodePath("/connectors/a");
    info.configs["$$$password"] = sdk::Variant("hunter2");
    info.configs["$$$user"] = sdk::Variant("admin-user");
    info.configs["$$token"] = sdk::Variant(12345);
    info.configs["$host"] = sdk::Variant("h");
    const std::string out = print(info);
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("admin-user"), std::string::npos) << out;
    EXPECT_EQ(out.find("12345"), std::string::npos) << out;
    EXPECT_NE(out.find("\"$$$password\":\"***\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"$host\":\"h\""), std::string::npos) << out;
}

TEST(Printers, BuilderExceptionsAndTexts) {
    sdk::NodeBuilder builder(sdk::NodePath("/"));
    builder.make_node("endpoints").make_node("connectors");
    // The chained make_node calls add siblings to the same builder, so both names appear in one
    // list, in the order they were made.
    EXPECT_EQ(print(builder), "{ parent_path = \"/\", nodes = [endpoints, connectors]}");
    // The cast leaves just the base type for the compiler to see, so the printed name has to come
    // from the object's dynamic type.
    EXPECT_EQ(print(static_cast<const std::exception&>(std::runtime_error("boom"))),
              "std::runtime_error -> boom");
    EXPECT_EQ(print(std::vector<std::string>{"a", "b\"c"}), "[\"a\", \"b\\\"c\"]");
    EXPECT_EQ(print(make_error_code(sdk::errc::general)), "pellum:9007");
}

// A value outside the enum, made here by a cast, must throw instead of printing a number or
// nothing.
TEST(Printers, EnumsAndTheirUnknownValues) {
    EXPECT_EQ(print(sdk::ValueType::None), "None");
    EXPECT_EQ(print(sdk::ValueType::Enum), "Enum");
    EXPECT_EQ(print(sdk::ValueType::Dynamic), "Dynamic");
    EXPECT_EQ(print(sdk::NodeCreationContext::Normal), "Normal");
    EXPECT_EQ(print(sdk::NodeCreationContext::Deserialization), "Deserialization");
    try {
        print(static_cast<sdk::NodeCreationContext>(2));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown context");
    }
    try {
        print(static_cast<sdk::ValueType>(12));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown value type");
    }
}

// The function returns a callable that writes to the stream it is given, here applied to os at
// once. The error code is printed as category and value, not as its message.
TEST(ActionHandlerPrintFunc, DescribesTheCall) {
    sdk::Variant params = sdk::Variant::new_map();
    params["Name"] = sdk::Variant("c1");
    std::ostringstream os;
    action_handler_print_func("add_connector", sdk::NodePath("/connectors"), params,
                              make_error_code(sdk::errc::general))(os);
    EXPECT_EQ(os.str(),
              "add_connector(parent_path = \"/connectors\", params = {\"Name\":\"c1\"}, ec = "
              "pellum:9007)");
}

} // namespace
