#pragma once

#include <string>
#include <vector>

// The levels of an MQTT topic or topic filter, split at every '/': "a//b/" gives
// {"a", "", "b", ""}, and "" gives {""}.
std::vector<std::string> split_topic_levels(const std::string& text);
