/*
 * Takes URL and address texts apart: parse_url splits without judging, parse_port turns a port
 * text into a number or throws, and is_loopback_address classifies an IP literal.
 */
#include "url.h"

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

ParsedUrl parse_url(const std::string& url) {
    ParsedUrl result;
    std::string rest = url;
    const auto scheme_end = url.find("://");
    if (scheme_end != std::string::npos) {
        result.scheme = url.substr(0, scheme_end);
        rest = url.substr(scheme_end + 3);
    }
    const std::string authority = rest.substr(0, rest.find('/'));

    const auto colon = authority.rfind(':');
    if (colon == std::string::npos) {
        result.host = authority;
        return result;
    }
    const auto close = authority.rfind(']');
    const auto open = authority.find('[');
    if (close != std::string::npos && open != std::string::npos && open < close) {
        result.host = authority.substr(open + 1, close - open - 1);
        // A colon before the closing bracket belongs to the address. In "[::1]" the last colon is
        // at index 2 and the bracket at 4, so the port stays empty; "[::1]:1883" gives "1883".
        if (colon > close) {
            result.port = authority.substr(colon + 1);
        }
        return result;
    }
    result.host = authority.substr(0, colon);
    result.port = authority.substr(colon + 1);
    return result;
}

std::uint16_t parse_port(const std::string& text) {
    // Digits only: "1e3", "80x", " 42" or "+1" are typing errors, not ports. 0 is refused, too:
    // it would listen on a port nobody asked for.
    const bool digits = !text.empty() && text.size() <= 5 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    // Five digits are at most 99999, so stoul cannot overflow. 70000 gets this far and fails the
    // range test.
    if (digits) {
        const unsigned long value = std::stoul(text);
        if (value >= 1 && value <= 65535) {
            return static_cast<std::uint16_t>(value);
        }
    }
    throw std::invalid_argument("Not a valid port number: '" + text + "' (a whole number from 1 "
                                "to 65535)");
}

bool is_loopback_address(const std::string& address) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec) {
        return false;
    }
    // A mapped address is unwrapped first, since the IPv6 test is true for ::1 alone.
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6())
            .is_loopback();
    }
    return parsed.is_loopback();
}
