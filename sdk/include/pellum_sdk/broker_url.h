#pragma once

#include <string>

namespace tervik::pellum_sdk {

// Empty when `url` is a usable DSA broker URL (http:// or https:// and a host), else one line
// that names `source` (the option or variable it came from), the problem and what is accepted.
// Any thread; throws nothing but std::bad_alloc.
std::string broker_url_problem(const std::string& source, const std::string& url);

} // namespace tervik::pellum_sdk
