/*
 * Gives the SDK's errc values an std::error_category and builds the exceptions that carry them. A
 * thrown exception keeps the std::error_code for callers that branch on it, while its what() text
 * is composed once, from the category's message and an optional detail.
 */
#include "pellum_sdk/error.h"

namespace tervik::pellum_sdk {
namespace {

class PellumErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "pellum"; }
    std::string message(int value) const override {
        // There is no default label: a value matching no case leaves the switch and gets the
        // numbered text after it.
        switch (static_cast<errc>(value)) {
        case errc::no_such_node: return "No such node";
        case errc::invalid_path: return "Invalid path";
        case errc::permission_denied: return "Permission denied";
        case errc::not_connected: return "Not connected";
        case errc::name_exists: return "Name exists";
        case errc::invalid_value: return "Invalid value";
        case errc::not_implemented: return "Not implemented";
        case errc::general: return "General error";
        case errc::stopped: return "Link stopped";
        case errc::parse_error: return "Parse error";
        case errc::wrong_value_type: return "Wrong value type";
        case errc::version_line: return "Version";
        case errc::name_too_long:
            return "Node name too long (over 1024 bytes as escaped)";
        }
        return "Unknown error " + std::to_string(value);
    }
};

} // namespace

// std::error_code compares categories by address, so all codes must refer to this one object,
// built on the first call.
const std::error_category& pellum_error_category() noexcept {
    static const PellumErrorCategory category;
    return category;
}

exception::exception(std::error_code code) : std::runtime_error(code.message()), code_(code) {}

exception::exception(std::error_code code, const std::string& text)
    : std::runtime_error(code.message() + ": " + text), code_(code) {}

} // namespace tervik::pellum_sdk
