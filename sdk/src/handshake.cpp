/*
 * Turns a broker URL into the text of the two attach requests and reads the reply between them.
 * BrokerUrl::parse feeds make_conn_request; the broker's answer goes through parse_conn_reply, and
 * the resulting ConnReply feeds make_ws_target. Nothing here opens a socket or keeps state between
 * calls, so the caller sends the text and carries the results forward. Malformed input, or a
 * request that would be too long, ends in an SDK exception.
 */
#include "handshake.h"

#include "pellum_sdk/error.h"
#include "pellum_sdk/json.h"
#include "pellum_sdk/variant.h"

#include <cctype>

namespace tervik::pellum_sdk::dsa {
namespace {

// A value of the wrong type counts as missing, so callers see the same empty string for an absent
// key, a number or "".
std::string string_field(const Variant& reply, const char* key) {
    const Variant* v = reply.find(key);
    return v != nullptr && v->is_string() ? v->get_string() : std::string();
}

// Unlike string_field, this keeps "" apart from an absent key, which matters because
// ConnReply::trusted() tests presence, not content.
std::optional<std::string> optional_string(const Variant& reply, const char* key) {
    const Variant* v = reply.find(key);
    if (v == nullptr || !v->is_string())
        return std::nullopt;
    return v->get_string();
}

} // namespace

BrokerUrl BrokerUrl::parse(const std::string& text) {
    BrokerUrl url;
    std::string rest;
    if (text.rfind("http://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("https://", 0) == 0) {
        url.tls = true;
        rest = text.substr(8);
    } else {
        throw exception(errc::invalid_path,
                        "broker URL must start with http:// or https://: " + text);
    }
    // The authority ends at the first of these characters. In "host:8080/conn?x=1" end is 9 and q
    // is 14, so the path becomes "/conn"; in "host?x=1" no '/' comes first and the path keeps its
    // default.
    std::size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (end != std::string::npos && rest[end] == '/') {
        std::size_t q = rest.find_first_of("?#", end);
        url.path = rest.substr(end, q == std::string::npos ? std::string::npos : q - end);
    }
    // Only the authority is searched, so an '@' in the path or query is accepted.
    if (authority.find('@') != std::string::npos) {
        throw exception(errc::invalid_path, "broker URL must not carry user information");
    }
    std::string port;
    // A bracketed address needs its own branch because its colons would be mistaken for the port
    // separator. "[::1]:8080" has close at 4, giving host "::1" and port "8080".
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos)
            throw exception(errc::invalid_path, "broker URL has a broken IPv6 address");
        url.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                throw exception(errc::invalid_path, "broker URL has a broken port");
            port = authority.substr(close + 2);
        }
    } else {
        // Without a colon, substr(0, npos) takes the whole authority as the host and the port
        // stays empty.
        std::size_t colon = authority.rfind(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
    }
    if (url.host.empty())
        throw exception(errc::invalid_path, "broker URL has no host: " + text);
    if (port.empty())
        port = url.tls ? "443" : "80";
    // At most five digits keeps std::stoi within int. The || below tests digits first, so stoi
    // runs on digits alone and cannot throw; "99999" gets that far and then fails the range check.
    bool digits = port.size() <= 5;
    for (char c : port)
        digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
        throw exception(errc::invalid_path, "broker URL has an invalid port: " + port);
    }
    url.port = port;
    if (url.path.empty())
        url.path = "/conn";
    return url;
}

std::string BrokerUrl::host_header() const {
    // A colon within host marks an IPv6 literal, whose brackets parse() removed and the header
    // needs back.
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // The port is left out only when it is the scheme's own: https with 443 gives "host", but http
    // with 443 gives "host:443".
    bool default_port = (tls && port == "443") || (!tls && port == "80");
    return default_port ? h : h + ":" + port;
}

std::string url_encode(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned so that isalnum gets a valid argument and c >> 4 stays within
    // 0 to 15 for bytes above 0x7F. Encoding goes byte by byte: '/' (0x2F) becomes "%2F", and a
    // two-byte UTF-8 character becomes two escapes.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string make_conn_request(const BrokerUrl& url, const std::string& dsid,
                              const std::string& token_hash, const std::string& public_key) {
    Variant body = Variant::new_map();
    body["publicKey"] = public_key;
    body["isRequester"] = true;
    body["isResponder"] = true;
    body["linkData"] = Variant::new_map();
    body["version"] = PROTOCOL_VERSION;
    body["formats"] = Variant(Variant::ArrayType{Variant("json")});
    body["enableWebSocketCompression"] = false;
    // Serialized before the headers are put together, because Content-Length needs its size in
    // bytes.
    std::string json_body = json::to_json_string(body);

    std::string target = url.path + "?dsId=" + url_encode(dsid);
    if (!token_hash.empty())
        target += "&token=" + url_encode(token_hash);
    std::string request = "POST " + target + " HTTP/1.1\r\n" + "Host: " + url.host_header() +
                          "\r\n" + "Content-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(json_body.size()) + "\r\n" +
                          "Connection: close\r\n\r\n" + json_body;
    // The limit covers request line, headers and body together; 1023 bytes pass and 1024 are
    // refused.
    if (request.size() >= MAX_CONN_REQUEST) {
        throw exception(errc::invalid_value,
                        "the connection request would be " + std::to_string(request.size()) +
                            " bytes; brokers read at most " + std::to_string(MAX_CONN_REQUEST) +
                            " (shorten the link name)");
    }
    return request;
}

ConnReply parse_conn_reply(const std::string& body) {
    Variant reply = json::from_json_string(body);
    if (!reply.is_map())
        throw exception(errc::parse_error, "the broker's reply is no JSON object");
    ConnReply r;
    std::string ws = string_field(reply, "wsUri");
    // An absent, empty or non-string wsUri leaves the "/ws" that ConnReply starts with; format
    // below keeps "json" in the same way.
    if (!ws.empty())
        r.ws_uri = ws;
    r.temp_key = optional_string(reply, "tempKey");
    r.salt = optional_string(reply, "salt");
    r.path = string_field(reply, "path");
    std::string format = string_field(reply, "format");
    if (!format.empty())
        r.format = format;
    r.broker_dsid = string_field(reply, "dsId");
    // "id" is consulted only when "dsId" gave nothing.
    if (r.broker_dsid.empty())
        r.broker_dsid = string_field(reply, "id");
    r.version = string_field(reply, "version");
    return r;
}

std::string make_ws_target(const ConnReply& reply, const std::string& dsid, const std::string& auth,
                           const std::string& token_hash) {
    // wsUri is a path on the same host; should a broker send a full URL, keep only its path.
    std::string path = reply.ws_uri;
    if (std::size_t scheme = path.find("://"); scheme != std::string::npos) {
        std::size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/ws" : path.substr(slash);
    }
    // The broker's own query is cut off because the target adds its own '?' next.
    if (std::size_t q = path.find('?'); q != std::string::npos)
        path.resize(q);
    if (path.empty() || path[0] != '/')
        path = "/" + path;
    std::string target =
        path + "?dsId=" + url_encode(dsid) + "&auth=" + url_encode(auth) + "&format=json";
    if (!token_hash.empty())
        target += "&token=" + url_encode(token_hash);
    return target;
}

} // namespace tervik::pellum_sdk::dsa
