#include "url.h"

#include <boost/numeric/conversion/cast.hpp>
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
    try {
        const long value = std::stol(text);
        return boost::numeric_cast<std::uint16_t>(value);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    } catch (const boost::numeric::bad_numeric_cast&) {
    }
    throw std::invalid_argument("Not a valid port number: '" + text + "'");
}
