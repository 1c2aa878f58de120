#pragma once

#include <cstddef>
#include <string>
#include <vector>

// An MQTT topic filter with "+" (one level) and "#" (this level and all below, last only)
// [MQTT-4.7.1-2], [MQTT-4.7.1-3], matched against topic names as subscriptions are.
class TopicFilter {
  public:
    // True when `topic` contains "+" or "#", that is when a rule topic is a filter.
    static bool is_filter(const std::string& topic);
    // Throws std::invalid_argument "invalid topic filter '<filter>': <reason>" for a wildcard
    // that is not a whole level, a "#" that is not last, or an empty filter.
    explicit TopicFilter(const std::string& filter);

    // Whether `topic` matches. A topic starting with "$" matches no filter that starts with a
    // wildcard [MQTT-4.7.2-1]. On a match, `plus_levels` (when given) receives the levels
    // matched by each "+", in order.
    bool matches(const std::string& topic, std::vector<std::string>* plus_levels = nullptr) const;

    std::size_t plus_count() const { return plus; }
    const std::string& text() const { return filter; }

  private:
    std::string filter;
    std::vector<std::string> levels;
    std::size_t plus = 0;
    bool multi = false; // ends in "#"
};

// A node name template of a filter rule: "{topic}" is the whole matched topic, "{1}", "{2}"...
// the level matched by the first, second... "+". Any other text is kept; "{" and "}" appear only
// in placeholders.
class NameTemplate {
  public:
    // Throws std::invalid_argument "invalid name template '<text>': <reason>" for an unknown
    // or unclosed placeholder, a stray "}", or a "{n}" beyond `plus_count`.
    NameTemplate(const std::string& text, std::size_t plus_count);

    // Whether the text has at least one placeholder.
    bool has_placeholders() const { return placeholders; }
    std::string expand(const std::string& topic, const std::vector<std::string>& plus_levels) const;

  private:
    struct Part {
        std::string literal;
        int index = -1; // -1 literal, 0 the topic, n the n-th "+" level
    };
    std::vector<Part> parts;
    bool placeholders = false;
};
