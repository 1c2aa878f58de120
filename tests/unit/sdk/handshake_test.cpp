/*
 * Checks the text that passes between link and broker without opening a connection: every input is
 * a string or value and every result is compared directly. The handshake functions follow one
 * another: a broker URL is parsed, a connection request is made from it, the broker's reply is
 * read, and that reply yields the target of the WebSocket request. The WireFormat tests cover
 * times, request paths and permission words. The tables pass the input text to the assertions, so
 * a failure names its row.
 */
#include "handshake.h"
#include "pellum_sdk/error.h"
#include "pellum_sdk/json.h"
#include "wire_format.h"

#include <gtest/gtest.h>

namespace tervik::pellum_sdk::dsa {
namespace {

TEST(Handshake, BrokerUrls) {
    struct Case {
        const char* text;
        bool tls;
        const char* host;
        const char* port;
        const char* path;
        const char* host_header;
    };
    // A missing port becomes 443 with TLS and 80 without, a missing path becomes "/conn", and the
    // query is dropped. Host headers leave out a default port, and an IPv6 host loses its brackets
    // for connecting but gets them back in the header.
    const Case cases[] = {
        {"http://127.0.0.1:8080/conn", false, "127.0.0.1", "8080", "/conn", "127.0.0.1:8080"},
        {"https://broker.example/conn?x=1", true, "broker.example", "443", "/conn",
         "broker.example"},
        {"http://h", false, "h", "80", "/conn", "h"},
        {"http://[::1]:9/base/conn", false, "::1", "9", "/base/conn", "[::1]:9"},
    };
    for (const auto& c : cases) {
        BrokerUrl url = BrokerUrl::parse(c.text);
        EXPECT_EQ(url.tls, c.tls) << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.path, c.path) << c.text;
        EXPECT_EQ(url.host_header(), c.host_header) << c.text;
    }
    // Refused in turn: a scheme other than http or https, no host, port 0, a port above 65535,
    // user information before the host, and a port with a letter in it.
    for (const char* bad : {"ws://h/conn", "http://:80/conn", "http://h:0/", "http://h:99999/",
                            "http://u@h/", "http://h:8x/"}) {
        EXPECT_THROW(BrokerUrl::parse(bad), exception) << bad;
    }
}

TEST(Handshake, ConnRequestIsOneSmallMessage) {
    BrokerUrl url = BrokerUrl::parse("http://127.0.0.1:8080/conn");
    // 87 characters is the length of a 65-byte public key in base64url.
    std::string key = std::string(87, 'A');
    std::string request = make_conn_request(url, "a-b+c", "tok/en", key);
    EXPECT_LT(request.size(), MAX_CONN_REQUEST);
    // Both values are percent-encoded, since a bare '+' in a query is commonly read as a space.
    // The search from position 0 makes this a check of how the request starts.
    EXPECT_EQ(request.rfind("POST /conn?dsId=a-b%2Bc&token=tok%2Fen HTTP/1.1\r\n", 0), 0u);
    auto split = request.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    // Skips the four bytes of the blank line that ends the headers. Content-Length must equal what
    // is left, or the reader would cut the JSON short or wait for more.
    std::string body = request.substr(split + 4);
    EXPECT_NE(request.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    Variant parsed = json::from_json_string(body);
    EXPECT_EQ(parsed["publicKey"].get_string(), key);
    EXPECT_EQ(json::to_json_string(parsed["formats"]), "[\"json\"]");
    EXPECT_TRUE(parsed["isRequester"].get_bool());
    EXPECT_EQ(parsed["version"].get_string(), "1.1.2");

    // An empty token leaves the parameter out altogether instead of sending "token=" with no
    // value.
    EXPECT_EQ(make_conn_request(url, "d", "", key).find("token="), std::string::npos);
    EXPECT_THROW(make_conn_request(url, std::string(900, 'n'), "", key), exception);
}

TEST(Handshake, ConnRepliesDefaultMissingFields) {
    ConnReply full = parse_conn_reply(
        R"({"dsId":"b-x","publicKey":"P","wsUri":"/ws2","tempKey":"T","salt":"0000","path":"/downstream/t","version":"1.1.2","format":"json"})");
    EXPECT_FALSE(full.trusted());
    EXPECT_EQ(full.ws_uri, "/ws2");
    EXPECT_EQ(full.path, "/downstream/t");
    EXPECT_EQ(full.broker_dsid, "b-x");

    // Without "tempKey" and "salt", trusted() turns true. "ws_uri" and "format" fall back to "/ws"
    // and "json", and the broker's id is taken from "id" when "dsId" is absent.
    ConnReply minimal = parse_conn_reply(R"({"id":"b-y","path":"/downstream/t"})");
    EXPECT_TRUE(minimal.trusted());
    EXPECT_EQ(minimal.ws_uri, "/ws");
    EXPECT_EQ(minimal.format, "json");
    EXPECT_EQ(minimal.broker_dsid, "b-y");

    // Valid JSON that is no object fails with the same exception type as text that is no JSON, so
    // a caller needs one handler.
    EXPECT_THROW(parse_conn_reply("[1]"), exception);
    EXPECT_THROW(parse_conn_reply("<html>"), exception);

    EXPECT_EQ(make_ws_target(minimal, "n-h", "a+b", ""), "/ws?dsId=n-h&auth=a%2Bb&format=json");
    // Of an absolute URI only the path "/sock" reaches the target; the scheme, host, port and old
    // query are left out.
    full.ws_uri = "ws://elsewhere:1/sock?x=y";
    EXPECT_EQ(make_ws_target(full, "n", "_", "t"), "/sock?dsId=n&auth=_&format=json&token=t");
}

TEST(WireFormat, Times) {
    using namespace std::chrono;
    auto t = system_clock::time_point(milliseconds(1714566896789LL));
    EXPECT_EQ(format_time(t), "2024-05-01T12:34:56.789+00:00");
    struct Case {
        const char* text;
        long long ms; // -1: refused
    };
    // Offsets are taken off to reach UTC: 14:34:56.7+02:00 is 12:34:56.7. Digits past the
    // milliseconds are cut by the cast below, and a time without an offset counts as UTC. The last
    // row is 9.2146e18 nanoseconds, just under the 64-bit limit of 9.2233e18.
    const Case cases[] = {
        {"2024-05-01T12:34:56.789+00:00", 1714566896789LL},
        {"2024-05-01T12:34:56.789Z", 1714566896789LL},
        {"2024-05-01T12:34:56Z", 1714566896000LL},
        {"2024-05-01T14:34:56.7+02:00", 1714566896700LL},
        {"2024-05-01T04:34:56.789123-08:00", 1714566896789LL},
        {"2024-05-01T12:34:56", 1714566896000LL},
        {"2014-11-27T09:11.000-08:00", -1},
        {"yesterday", -1},
        {"2024-05-01T12:34:56.Z", -1},
        {"2024-13-01T12:34:56Z", -1},
        // beyond what the clock holds (64-bit nanoseconds): refused, not overflowed
        {"4052-01-01T00:00:00.000Z", -1},
        {"9999-12-31T23:59:59.999999999-23:59", -1},
        {"0001-01-01T00:00:00Z", -1},
        {"2262-01-01T00:00:00Z", 9214646400000LL},
    };
    for (const auto& c : cases) {
        auto parsed = parse_time(c.text);
        if (c.ms < 0) {
            EXPECT_FALSE(parsed) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(duration_cast<milliseconds>(parsed->time_since_epoch()).count(), c.ms)
                << c.text;
        }
    }
}

TEST(WireFormat, RequestPathsAndPermits) {
    // A trailing slash is accepted, and "%2F" is part of a name, not a separator.
    for (const char* ok : {"/", "/a", "/a/b/", "/a/$name", "/a/@unit", "/a%2Fb"}) {
        Variant v(ok);
        EXPECT_TRUE(is_valid_request_path(&v)) << ok;
    }
    for (const char* bad : {"", "a", "//", "/a//b", "/a:b", "/a?", "/a*", "/a|b", "/a\"", "/a<",
                            "/a>", "/a\\b", "/a\x01"}) {
        Variant v(bad);
        EXPECT_FALSE(is_valid_request_path(&v)) << bad;
    }
    Variant number(5);
    // A value that is not a string and a missing value (null) are both answered with false.
    EXPECT_FALSE(is_valid_request_path(&number));
    EXPECT_FALSE(is_valid_request_path(nullptr));

    auto permit = [](const char* json_text) {
        return permit_of(json::from_json_string(json_text));
    };
    // Leaving "permit" out means no restriction, but a word that is unknown or a value that is not
    // a string grants nothing, so a misspelt limit never widens access.
    EXPECT_EQ(permit("{}"), PermissionLevel::Config);
    EXPECT_EQ(permit(R"({"permit":"read"})"), PermissionLevel::Read);
    EXPECT_EQ(permit(R"({"permit":"never"})"), PermissionLevel::None);
    EXPECT_EQ(permit(R"({"permit":"root"})"), PermissionLevel::None);
    EXPECT_EQ(permit(R"({"permit":3})"), PermissionLevel::None);
    EXPECT_TRUE(permits(PermissionLevel::Config, PermissionLevel::Write));
    EXPECT_FALSE(permits(PermissionLevel::Write, PermissionLevel::Config));
    // The first argument is what the caller holds, the second what is required. A requirement of
    // Never is met by nobody, not even Config.
    EXPECT_FALSE(permits(PermissionLevel::Config, PermissionLevel::Never));
}

} // namespace
} // namespace tervik::pellum_sdk::dsa
