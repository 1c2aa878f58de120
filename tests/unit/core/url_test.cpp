/*
 * Checks URL splitting, port parsing and loopback detection with tables of inputs. The first two
 * use parameterized suites, so each row runs as its own test, while the loopback rows share one
 * loop that prints the address on failure. parse_url leaves absent parts empty, whereas parse_port
 * throws std::invalid_argument for unusable text.
 */
#include "url.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

struct UrlCase {
    std::string url, scheme, host, port;
};

class ParseUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrl, SplitsSchemeHostAndPort) {
    const auto& c = GetParam();
    const ParsedUrl parsed = parse_url(c.url);
    EXPECT_EQ(parsed.scheme, c.scheme);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseUrl,
                         testing::Values(UrlCase{"tcp://broker:1883", "tcp", "broker", "1883"},
                                         UrlCase{"ssl://10.0.0.5", "ssl", "10.0.0.5", ""},
                                         UrlCase{"broker:1884/x", "", "broker", "1884"},
                                         UrlCase{"tcp://[::1]:8883", "tcp", "::1", "8883"},
                                         UrlCase{"tcp://[::1]", "tcp", "::1", ""},
                                         UrlCase{"tcp://h:1/a:b", "tcp", "h", "1"},
                                         UrlCase{"", "", "", ""}, UrlCase{"://", "", "", ""},
                                         UrlCase{"tcp://:", "tcp", "", ""},
                                         UrlCase{"]:[", "", "]", "["}));

struct PortCase {
    std::string text;
    int expected; // -1: invalid
};

class ParsePort : public testing::TestWithParam<PortCase> {};

// Valid ports run from 1 to 65535, so "0" and "00000" must be refused.
TEST_P(ParsePort, AcceptsOnly0To65535) {
    const auto& c = GetParam();
    if (c.expected < 0) {
        try {
            parse_port(c.text);
            FAIL() << "no exception for '" << c.text << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Not a valid port number: '" + c.text +
                                                 "' (a whole number from 1 to 65535)");
        }
    } else {
        EXPECT_EQ(parse_port(c.text), c.expected);
    }
}

// Leading zeros are accepted, but a sign, a space or a trailing letter spoils the whole text. The
// long row of nines does not fit in 64 bits and must still end in std::invalid_argument, the only
// type the test catches.
INSTANTIATE_TEST_SUITE_P(Cases, ParsePort,
                         testing::Values(PortCase{"1883", 1883}, PortCase{"1", 1},
                                         PortCase{"65535", 65535}, PortCase{"01883", 1883},
                                         PortCase{"0", -1}, PortCase{"00000", -1},
                                         PortCase{"80x", -1}, PortCase{"1906abc", -1},
                                         PortCase{"1e3", -1}, PortCase{" 42", -1},
                                         PortCase{"+42", -1}, PortCase{"65536", -1},
                                         PortCase{"-1", -1}, PortCase{"abc", -1}, PortCase{"", -1},
                                         PortCase{"99999999999999999999999", -1}));

} // namespace

TEST(IsLoopbackAddress, MappedIPv4LoopbackIsLoopbackToo) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.8.9.10", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:127.1.2.3", true},
        {"::ffff:10.0.0.1", false},
        {"0.0.0.0", false},
        {"::", false},
        {"192.168.1.5", false},
        {"::ffff:0.0.0.0", false},
        {"localhost", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_loopback_address(c.address), c.loopback) << c.address;
    }
}
