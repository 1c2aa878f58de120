/*
 * Checks how command-line options and manifest defaults combine into the link's settings. A helper
 * runs one parse over a given argument list and returns the outcome, the error text and the
 * settings together. The tests cover refused options, the order of precedence, and the options
 * that print something and ask the program to end.
 */
#include "sdk_test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace tervik::pellum_sdk;

namespace {

struct ParseResult {
    bool ok;
    std::string err;
    LinkSettings settings;
};

// The default manifest path is meant not to exist, so no file on the machine supplies settings
// unless a test writes one.
ParseResult parse(std::vector<const char*> args, const std::string& manifest = "/nonexistent/dslink.json") {
    FileConfigLoader loader(manifest);
    LinkOptions options("mqtt", loader);
    // Parsing expects the program name in first place, as in main; without it the first option
    // would be taken for the name.
    args.insert(args.begin(), "mqtt");
    std::ostringstream err;
    bool ok = options.parse(static_cast<int>(args.size()), args.data(), err);
    return {ok, err.str(), options.settings()};
}

} // namespace

TEST(LinkOptions, RejectsBadOptionsWithAnExplanation) {
    struct Row {
        std::vector<const char*> args;
        const char* complaint;
    };
    const Row rows[] = {
        {{"--bogus"}, "unknown option '--bogus'; the options are --broker"},
        {{"--broker"}, "option --broker needs a value"},
        {{"--broker", "ftp://x"}, "--broker: 'ftp://x' is not a broker URL"},
        {{"--broker", "https://"}, "--broker: the broker URL 'https://' names no host"},
        {{"--log", "loud"}, "--log: unknown log level 'loud'; use none,"},
        {{"--debug", "7"}, "--debug: debug level must be 0, 1 or 2, not '7'"},
        {{"--name", "bad name"}, "--name: invalid link name 'bad name': it holds ' '"},
        {{"--name", ""}, "--name: invalid link name '': it is empty"},
        {{"--name", "x-"}, "it starts or ends with '-'"},
        {{"--nodes="}, "--nodes needs a file name"},
        {{"positional"}, "unknown option 'positional'"},
    };
    for (const auto& row : rows) {
        auto r = parse(row.args);
        EXPECT_FALSE(r.ok) << row.complaint;
        // Searches for a part of the message, so a row may leave out the option list or other text
        // around it.
        EXPECT_NE(r.err.find(row.complaint), std::string::npos) << r.err;
    }
}

TEST(LinkOptions, CommandLineWinsOverManifestDefaults) {
    sdk_test::TempDir dir;
    std::ofstream(dir.file("dslink.json"))
        << R"({"name":"mqtt","configs":{"broker":{"type":"url","value":"http://manifest:8080/conn"},)"
        << R"("log":{"type":"enum","default":"warning"},"nodes":{"default":"saved.json"}}})";
    // Uses both spellings, "--option=value" and "--option value". Only the broker is set in both
    // places, and the command line wins.
    auto r = parse({"--broker=https://cli:8443/conn", "--debug", "2", "--key", "k.key"}, dir.file("dslink.json"));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.settings.broker, "https://cli:8443/conn");
    // Comes from the manifest's "warning", found under "default"; the broker entry there uses
    // "value" instead.
    EXPECT_EQ(r.settings.log_level, 3);
    EXPECT_EQ(r.settings.debug_level, 2);
    EXPECT_EQ(r.settings.nodes_file, "saved.json");
    EXPECT_EQ(r.settings.key_file, "k.key");
    EXPECT_EQ(r.settings.name, "mqtt");
    // The log and debug levels are set through free functions and belong to no options object, so
    // they are set here for the tests that run later.
    set_log_level(4);
    set_debug_level(0);
}

TEST(LinkOptions, HelpAndVersionAskToExit) {
    for (const char* flag : {"--help", "--version"}) {
        FileConfigLoader loader("/nonexistent");
        LinkOptions options("mqtt", loader);
        const char* argv[] = {"mqtt", flag};
        std::ostringstream out;
        // False does not have to mean a bad command line: exit_requested() is true here, and the
        // text written is the answer asked for.
        EXPECT_FALSE(options.parse(2, argv, out));
        EXPECT_TRUE(options.exit_requested());
        EXPECT_FALSE(out.str().empty());
    }
}
