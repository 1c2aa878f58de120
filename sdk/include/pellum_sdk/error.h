#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace tervik::pellum_sdk {

// Error codes of the SDK's own category. Completions receive them as std::error_code.
enum class errc : int {
    no_such_node = 9000,
    invalid_path = 9001,
    permission_denied = 9002,
    not_connected = 9003,
    name_exists = 9004,
    invalid_value = 9005,
    not_implemented = 9006,
    general = 9007,
    stopped = 9008,
    parse_error = 9010,
    wrong_value_type = 9013,
    version_line = 9025,
    name_too_long = 9026,
};

const std::error_category& pellum_error_category() noexcept;

inline std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), pellum_error_category()};
}

// The SDK's exception: what() is the category's message for the code, ": " and the text.
class exception : public std::runtime_error {
  public:
    explicit exception(std::error_code code);
    exception(std::error_code code, const std::string& text);
    exception(errc code, const std::string& text) : exception(make_error_code(code), text) {}

    const std::error_code& code() const noexcept { return code_; }

  private:
    std::error_code code_;
};

} // namespace tervik::pellum_sdk

namespace std {
template <> struct is_error_code_enum<tervik::pellum_sdk::errc> : true_type {};
} // namespace std
