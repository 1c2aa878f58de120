#pragma once

#include <cstdint>
#include <string>

struct ParsedUrl {
    std::string scheme;
    std::string host;
    std::string port;
};

// Splits "scheme://host:port/rest" into its texts; a bracketed IPv6 host loses its brackets.
// Missing pieces come back empty; nothing is checked and nothing is thrown.
ParsedUrl parse_url(const std::string& url);

// A TCP port number 0..65535 from its decimal text (leading blanks and trailing non-digits are
// accepted). Throws std::invalid_argument("Not a valid port number: '<text>'").
std::uint16_t parse_port(const std::string& text);

// Whether `address` (an IPv4 or IPv6 address text) is a loopback address: 127.0.0.0/8, ::1, and
// 127.0.0.0/8 written IPv4-mapped (::ffff:127.0.0.1), which a dual-stack socket reaches over
// loopback as well. Anything that is no address text is not loopback. Nothing is thrown.
bool is_loopback_address(const std::string& address);
