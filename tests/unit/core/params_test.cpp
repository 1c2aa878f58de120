/*
 * Checks the helpers that read action parameters and node configs, parse datatype names and QoS
 * codes, describe QoS parameters, create client ids and split strings. Most readers follow one
 * pattern: look up the key, call a supplier when it is missing, then check the type and convert.
 * The tests cover each of these exits and often compare the full message. The kind of exception
 * matters too, since a wrong value type and a missing key are reported by different classes.
 */
#include "params.h"

#include <gtest/gtest.h>
#include <pellum_sdk/pellum_sdk.h>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sdk = tervik::pellum_sdk;
using sdk::Variant;
using VT = Variant::VariantType;

namespace {

// One map for the parameter tests. The port 1883 appears as String, UInt and Int because the port
// reader treats the three differently, and 70000 lies above 65535, the highest port.
Variant params() {
    Variant p = Variant::new_map();
    p["name"] = Variant("n");
    p["count"] = Variant(5);
    p["port_text"] = Variant("1883");
    p["port_uint"] = Variant(1883u);
    p["port_int"] = Variant(1883);
    p["port_big"] = Variant(70000u);
    p["cert"] = Variant(sdk::encode_dsa_binary({'a', 'b'}));
    p["cert_plain"] = Variant(std::string("YWI=")); // base64 of "ab" without the prefix
    p["cert_bad"] = Variant(std::string("%%%"));
    p["nothing"] = Variant();
    return p;
}

// Turns the outcome into a string, so that one comparison covers both a wrong message and a
// missing exception, which gives the marker text.
template <typename F> std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(GetParam, TypeChecksAndSuppliers) {
    const Variant p = params();
    EXPECT_EQ(get_param(p, "name", VT::String).get_string(), "n");
    // Null accepts every type.
    EXPECT_EQ(get_param(p, "count", VT::Null).get_int(), 5);
    EXPECT_EQ(error_of([&] { get_param(p, "count", VT::String); }),
              "param 'count' has unexpected type, expected: String, actual: Int");
    // The supplier is asked because the key is missing, and its null is returned although a String
    // was requested: the type check does not reject it.
    EXPECT_TRUE(get_param(p, "absent", VT::String, get_param_null_supplier()).is_null());
    EXPECT_EQ(error_of([&] {
                  get_param(p, "absent", VT::String, get_param_not_found_exception_supplier());
              }),
              "Mandatory param 'absent' missing");
    // An empty supplier behaves like the not-found supplier.
    EXPECT_EQ(error_of([&] { get_param(p, "absent", VT::String); }),
              "Mandatory param 'absent' missing");
}

TEST(GetParam, NonMapIsWrongValueType) {
    try {
        get_param(Variant("x"), "a", VT::Null);
        FAIL();
    } catch (const sdk::exception& e) {
        EXPECT_EQ(e.code().value(), 9013);
        EXPECT_NE(std::string(e.what()).find("not a map"), std::string::npos);
    }
    // A null or an array is refused like a string: the readers need a map before they look for the
    // key.
    EXPECT_THROW(get_param_port(Variant(), "a"), sdk::exception);
    EXPECT_THROW(get_param_binary(Variant::new_array(), "a"), sdk::exception);
}

// A UInt is taken as a number and other types are checked as String, which is why the message for
// an Int names String as the expected type.
TEST(GetParamPort, UIntAndStringButNotInt) {
    const Variant p = params();
    EXPECT_EQ(get_param_port(p, "port_text"), 1883);
    EXPECT_EQ(get_param_port(p, "port_uint"), 1883);
    EXPECT_EQ(error_of([&] { get_param_port(p, "port_int"); }),
              "param 'port_int' has unexpected type, expected: String, actual: Int");
    EXPECT_EQ(error_of([&] { get_param_port(p, "port_big"); }), "Not a valid port number: '70000'");
    // A supplied value goes through the same parsing as one from the map, so the text "8883" comes
    // back as a number.
    EXPECT_EQ(get_param_port(p, "absent", [](const std::string&) { return Variant("8883"); }),
              8883);
    // A supplier that gives no String.
    EXPECT_THROW(get_param_port(p, "absent", get_param_null_supplier()), sdk::exception);
}

TEST(GetParamBinary, DecodesWithOrWithoutPrefix) {
    const Variant p = params();
    const std::vector<std::uint8_t> ab = {'a', 'b'};
    EXPECT_EQ(get_param_binary(p, "cert"), ab);
    EXPECT_EQ(get_param_binary(p, "cert_plain"), ab);
    // A null from the supplier means no data and gives an empty vector. A supplied number, further
    // down, is refused.
    EXPECT_TRUE(get_param_binary(p, "absent", get_param_null_supplier()).empty());
    EXPECT_EQ(error_of([&] { get_param_binary(p, "count"); }),
              "param 'count' has unexpected type, expected: String, actual: Int");
    // rfind with position 0 yields 0 exactly when the message starts with this text. What follows
    // the arrow is left open.
    EXPECT_EQ(error_of([&] {
                  get_param_binary(p, "cert_bad");
              }).rfind("decoding param 'cert_bad' failed -> ", 0),
              0u);
    EXPECT_THROW(get_param_binary(p, "absent", [](const std::string&) { return Variant(3); }),
                 sdk::exception);
}

// Keys are given with their dollar sign, and a missing key without a supplier is an error that
// names the key.
TEST(GetConfig, ReadsFullKeyOrSupplies) {
    sdk::NodeInfo info;
    info.configs["$port"] = Variant("1883");
    EXPECT_EQ(get_config(info, "$port").get_string(), "1883");
    EXPECT_EQ(error_of([&] { get_config(info, "$host"); }), "no \"$host\" in config");
    EXPECT_TRUE(get_config(info, "$host", get_param_null_supplier()).is_null());
}

TEST(GetConfig, TypedReadersCheckTypeAndRange) {
    sdk::NodeInfo info;
    info.configs["$s"] = "text";
    info.configs["$b"] = true;
    info.configs["$i"] = -3;
    info.configs["$u"] = Variant(7U);
    // Widened before the shift, because shifting a plain int by 40 is undefined. The result is too
    // large for an int, which the range check below needs.
    info.configs["$big"] = Variant(static_cast<std::uint64_t>(1) << 40);
    EXPECT_EQ(get_config_string(info, "$s"), "text");
    EXPECT_TRUE(get_config_bool(info, "$b"));
    EXPECT_EQ(get_config_int(info, "$i"), -3);
    // An unsigned value is accepted as long as it fits into an int.
    EXPECT_EQ(get_config_int(info, "$u"), 7);
    struct Row {
        const char* name;
        int which; // 0 string, 1 bool, 2 int
        const char* text;
    };
    // Each row calls one reader on a config of another type: the string reader on a number, the
    // bool reader on text, the int reader on a bool.
    const Row wrong[] = {{"$i", 0, "not a string"}, {"$s", 1, "not a bool"}, {"$b", 2, "not an int"}};
    for (const auto& row : wrong) {
        try {
            if (row.which == 0) get_config_string(info, row.name);
            if (row.which == 1) get_config_bool(info, row.name);
            if (row.which == 2) get_config_int(info, row.name);
            ADD_FAILURE() << row.name;
        } catch (const sdk::exception& e) {
            EXPECT_EQ(e.code().value(), 9013);
            EXPECT_NE(std::string(e.what()).find(row.text), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(get_config_int(info, "$big"), std::exception);
    // A missing key gives std::invalid_argument, whereas a wrong type gives sdk::exception, so
    // callers can tell them apart.
    EXPECT_THROW(get_config_string(info, "$missing"), std::invalid_argument);
}

// The position in the table must equal the numeric value of the type, so that the table can be
// indexed by type. The size is asserted first because the loop indexes both lists.
TEST(VariantTypes, TableInTypeOrder) {
    const std::vector<std::string> names = {"Null",   "Bool",   "Int", "UInt",
                                            "Double", "String", "Map", "Array"};
    const auto& types = get_all_variant_types();
    ASSERT_EQ(types.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(types[i].type), i);
        EXPECT_EQ(types[i].name, names[i]);
    }
}

// Documents and Add Subscription share one list of datatype names.
TEST(DatatypeNames, BothSetsOfNamesAndClearRefusals) {
    const std::pair<const char*, VT> names[] = {
        {"String", VT::String}, {"Int", VT::Int},     {"Long", VT::Int},     {"Double", VT::Double},
        {"Float", VT::Double},  {"Bool", VT::Bool},   {"Boolean", VT::Bool},
    };
    for (const auto& [name, type] : names) {
        EXPECT_EQ(parse_datatype_name(name), type) << name;
    }
    // Names are matched exactly: lower case, a trailing blank or an empty name is refused.
    for (const char* bad : {"", "int", "Number", "float "}) {
        try {
            parse_datatype_name(bad);
            ADD_FAILURE() << "accepted: '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "unexpected datatype code: '" + std::string(bad) +
                          "' (use String, Int or Long, Double or Float, Bool or Boolean)");
        }
    }
}

TEST(DsaQos, NumbersRoundTripAndBadCodesThrow) {
    for (int n = 0; n <= 3; ++n) {
        EXPECT_EQ(to_dsa_qos_number(parse_dsa_qos_number(std::to_string(n))), n);
    }
    // Reading stops at the first character that is not a digit, as with std::stoi, so "2x" counts
    // as 2.
    EXPECT_EQ(parse_dsa_qos_number("2x"), sdk::QoS::Durable);
    EXPECT_EQ(error_of([] { parse_dsa_qos_number("4"); }), "4 is not a valid QoS code");
    EXPECT_EQ(error_of([] { parse_dsa_qos_number("-1"); }), "-1 is not a valid QoS code");
    // Text without a leading number and a number too large for an int fail with different
    // exceptions, again like std::stoi. Codes that parse but lie outside 0 to 3 get the message
    // checked above.
    EXPECT_THROW(parse_dsa_qos_number("x"), std::invalid_argument);
    EXPECT_THROW(parse_dsa_qos_number("99999999999"), std::out_of_range);
    EXPECT_THROW(to_dsa_qos_number(static_cast<sdk::QoS>(7)), std::invalid_argument);
}

TEST(QosParameters, ChoicesAndDescriptions) {
    const auto mqtt = make_mqtt_qos_action_parameter("QoS", false);
    EXPECT_EQ(mqtt.get_type(), sdk::ValueType::Enum);
    EXPECT_EQ(mqtt.get_enum_values(), "0,1,2");
    EXPECT_TRUE(mqtt.get_default().is_null());
    // Pins the length in place of the long text, so a change in wording has to be matched here.
    EXPECT_EQ(mqtt.get_description().size(), 253u);
    // With true, the list starts with an empty choice, so the user can leave the QoS open.
    EXPECT_EQ(make_mqtt_qos_action_parameter("QoS", true).get_enum_values(), ",0,1,2");

    const auto dsa = make_dsa_qos_action_parameter("DSA QoS");
    EXPECT_EQ(dsa.get_enum_values(), "0,1,2,3");
    EXPECT_EQ(dsa.get_description(), "0: None\n1: Volatile\n2: Durable\n3: Persistent");
}

// The fixed 4 is the UUID version, and the digit from 8 to b that opens the fourth group marks the
// variant.
TEST(CreateClientId, RandomVersion4Uuid) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = create_client_id();
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so 50 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 50u);
}

struct SplitCase {
    std::string value, separator;
    std::vector<std::string> expected;
};

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, Pieces) {
    const auto& c = GetParam();
    EXPECT_EQ(split(c.value, c.separator), c.expected);
}

// Empty pieces at the start or in the middle are kept, but one at the end is dropped: "a,,b,"
// gives a, an empty piece and b. By the same rule "," gives a single empty piece, and so does an
// empty value. An empty separator returns the value unsplit, and a longer one must match as a
// whole, so "a:b" is not split at "::".
INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    testing::Values(SplitCase{"a,,b,", ",", {"a", "", "b"}}, SplitCase{"", ",", {""}},
                    SplitCase{",a", ",", {"", "a"}}, SplitCase{"abc", ",", {"abc"}},
                    SplitCase{"a,b", "", {"a,b"}}, SplitCase{"a::b::c", "::", {"a", "b", "c"}},
                    SplitCase{",", ",", {""}}, SplitCase{"a:b", "::", {"a:b"}}));

} // namespace
