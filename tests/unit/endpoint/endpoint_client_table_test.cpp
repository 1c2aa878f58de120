#include "endpoint_client_table.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

// The compact set answers as a std::set<std::string> would, for names that are prefixes of one
// another, empty, longer than a string keeps inline, or hold any byte.
TEST(CompactNameSet, AgreesWithAStdSet) {
    std::mt19937 random(38);
    const std::vector<std::string> alphabet = {"", "a", "ab", "abc", "b", std::string(1, '\0'),
                                               std::string("a\0b", 3), "\xff", "%2F",
                                               std::string(40, 'x')};
    CompactNameSet names;
    std::set<std::string> expected;
    for (int i = 0; i < 5000; ++i) {
        std::string name = alphabet[random() % alphabet.size()];
        if (random() % 2 == 0) name += std::to_string(random() % 300);
        if (random() % 3 == 0) {
            EXPECT_EQ(names.contains(name), expected.count(name) == 1) << name;
        } else {
            EXPECT_EQ(names.insert(name), expected.insert(name).second) << name;
        }
        ASSERT_EQ(names.size(), expected.size());
    }
    for (const auto& name : expected) EXPECT_TRUE(names.contains(name)) << name;
}

// A value name counts once against the client's limit, however often it is written.
TEST(EndpointClientTable, ValueNamesCountOnceAgainstTheLimit) {
    EndpointClientTable table(EndpointLimits{2, 3});
    EXPECT_FALSE(table.admit_value("c", "v0"));
    ASSERT_EQ(table.admit_client("c"), EndpointClientTable::Admission::Reserved);
    for (const char* name : {"v0", "v1", "v0", "v2", "v1", "v2"}) EXPECT_TRUE(table.admit_value("c", name)) << name;
    EXPECT_FALSE(table.admit_value("c", "v3"));
    EXPECT_TRUE(table.admit_value("c", "v0"));
    table.forget_client("c");
    EXPECT_FALSE(table.admit_value("c", "v0"));
}
