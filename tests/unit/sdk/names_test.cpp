/*
 * Checks the two halves of naming: turning free text into a name that fits in one path segment and
 * back, and the normal form of paths with their parent, joining and ordering.
 */
#include <gtest/gtest.h>
#include <pellum_sdk/pellum_sdk.h>

using namespace tervik::pellum_sdk;

TEST(StringEscape, EveryReservedCharacterRoundTripsToOneValidName) {
    const std::string rows[] = {
        "plain_name-1",
        "a/b/c",
        "sensors/+/temp",
        "#",
        "with space",
        "100%",
        "%41 stays literal",
        "back\\slash?star*colon:pipe|quote\"lt<gt>comma,dot.",
        "$config",
        "@attribute",
        std::string("ctl\x01\x1f\x7f", 6),
        "unicod\xC3\xA9 \xE2\x82\xAC",
        "trailing%",
        "%",
    };
    for (const auto& text : rows) {
        // '%' is escaped too; otherwise "%41 stays literal" would come back with an "A" at its
        // start.
        std::string escaped = string_escape(text);
        EXPECT_TRUE(is_valid_node_name(escaped)) << text << " -> " << escaped;
        // The segments are "x" and the escaped name. A '/' left as it was would add a third.
        EXPECT_EQ(NodePath("/x/" + escaped).segments().size(), 2U) << escaped;
        EXPECT_EQ(string_unescape(escaped), text) << escaped;
    }
    EXPECT_EQ(string_escape("a/b"), "a%2Fb");
    EXPECT_EQ(string_escape("100%"), "100%25");
    EXPECT_EQ(string_escape("x.y"), "x%2Ey");
}

TEST(NodePath, NormalisesAndNavigates) {
    struct Row {
        const char* text;
        const char* normal;
        const char* parent;
        std::size_t segments;
    };
    // The root has no segments and is its own parent; empty text means the root, and repeated or
    // trailing slashes vanish.
    const Row rows[] = {{"/", "/", "/", 0},     {"", "/", "/", 0},           {"a", "/a", "/", 1},
                        {"/a/b", "/a/b", "/a", 2}, {"//a///b/", "/a/b", "/a", 2}};
    for (const auto& row : rows) {
        NodePath p(row.text);
        EXPECT_EQ(p.to_string(), row.normal) << row.text;
        EXPECT_EQ(p.get_parent_path().to_string(), row.parent) << row.text;
        EXPECT_EQ(p.segments().size(), row.segments) << row.text;
        EXPECT_EQ(p.cleanup_path(), p);
    }
    NodePath c = NodePath("/connectors") / "a" / NodePath("mappings/m");
    EXPECT_EQ(c.to_string(), "/connectors/a/mappings/m");
    EXPECT_TRUE(c.is_under(NodePath("/connectors/a")));
    // Whole segments are compared, since "/connectors/a" is a text prefix of "/connectors/ab".
    EXPECT_FALSE(NodePath("/connectors/ab").is_under(NodePath("/connectors/a")));
    EXPECT_LT(NodePath("/a"), NodePath("/b"));
}
