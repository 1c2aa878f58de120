#pragma once

// The two HTTP steps of attaching to a broker, as text in and text out: the broker URL, the
// POST to the connection URL ("/conn") and its reply, and the WebSocket target ("/ws?...").

#include <optional>
#include <string>

namespace tervik::pellum_sdk::dsa {

// The protocol version the link speaks and announces.
constexpr const char* PROTOCOL_VERSION = "1.1.2";
// Real brokers read the /conn request in one small read: it must stay below this.
constexpr std::size_t MAX_CONN_REQUEST = 1024;

struct BrokerUrl {
    bool tls = false;
    std::string host; // without brackets for IPv6 literals
    std::string port; // "80"/"443" when the URL has none
    std::string path = "/conn";

    // Accepts http://host[:port][/path][?query] and https://...; the query is ignored.
    // Throws the SDK exception (9001) otherwise.
    static BrokerUrl parse(const std::string& text);
    // "host:port" (brackets around IPv6 literals) for the Host header.
    std::string host_header() const;
};

// Percent-encodes everything except unreserved characters (RFC 3986).
std::string url_encode(const std::string& text);

// The complete HTTP request (request line, headers and JSON body) for the connection step.
// `token_hash` empty: no token parameter. Throws the SDK exception (9005) if it would not fit
// MAX_CONN_REQUEST.
std::string make_conn_request(const BrokerUrl& url, const std::string& dsid,
                              const std::string& token_hash, const std::string& public_key);

struct ConnReply {
    std::string ws_uri = "/ws";
    // Both absent: trusted mode (no ECDH, any auth).
    std::optional<std::string> temp_key;
    std::optional<std::string> salt;
    std::string path; // where the broker shows the link, e.g. "/downstream/name"
    std::string format = "json";
    std::string broker_dsid;
    std::string version;

    bool trusted() const noexcept { return !temp_key || !salt; }
};

// Parses the JSON reply of the connection step; every field is optional. Throws the SDK
// exception (9010) when the body is no JSON object.
ConnReply parse_conn_reply(const std::string& body);

// The request target of the WebSocket step: wsUri's path with dsId, auth, format=json and the
// token hash (when not empty).
std::string make_ws_target(const ConnReply& reply, const std::string& dsid, const std::string& auth,
                           const std::string& token_hash);

} // namespace tervik::pellum_sdk::dsa
