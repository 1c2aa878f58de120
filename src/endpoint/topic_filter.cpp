/*
 * Matches topic names against MQTT wildcard filters and builds node names from the parts that
 * matched. TopicFilter checks and splits a filter once, then matches walks the topic level by
 * level without splitting it, collecting the text under each "+". NameTemplate checks its
 * placeholders against the filter's number of "+" levels, and expand fills them from the list
 * matches collected. Both constructors throw on bad input, so matching and expanding work on
 * checked data.
 */
#include "topic_filter.h"

#include "topic_levels.h"

#include <stdexcept>

namespace {

[[noreturn]] void refuse_filter(const std::string& filter, const std::string& reason) {
    throw std::invalid_argument("invalid topic filter '" + filter + "': " + reason);
}

[[noreturn]] void refuse_template(const std::string& text, const std::string& reason) {
    throw std::invalid_argument("invalid name template '" + text + "': " + reason);
}

} // namespace

bool TopicFilter::is_filter(const std::string& topic) {
    return topic.find_first_of("+#") != std::string::npos;
}

TopicFilter::TopicFilter(const std::string& filter_) : filter(filter_) {
    if (filter.empty()) {
        refuse_filter(filter, "empty");
    }
    levels = split_topic_levels(filter);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::string& level = levels[i];
        if (level.find_first_of("+#") == std::string::npos) {
            continue;
        }
        // Refuses forms such as "a+" or "##". What remains is exactly "+" or "#", which is why the
        // else branch below can count a "+" without testing for it.
        if (level.size() != 1) {
            refuse_filter(filter, "a wildcard must be a whole level");
        }
        if (level == "#") {
            if (i + 1 != levels.size()) {
                refuse_filter(filter, "'#' must be the last level");
            }
            multi = true;
        } else {
            ++plus;
        }
    }
}

// `plus_levels` is filled along the way and is meaningful only when the result is true: "a/+"
// against "a/b/c" returns false but leaves "b" in it.
bool TopicFilter::matches(const std::string& topic, std::vector<std::string>* plus_levels) const {
    if (plus_levels != nullptr) {
        plus_levels->clear();
    }
    // "$SYS/a" is refused for "#" and "+/a" but can still match "$SYS/#".
    if (!topic.empty() && topic[0] == '$' && (levels[0] == "+" || levels[0] == "#")) {
        return false;
    }
    std::size_t start = 0;
    const std::size_t n = levels.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& level = levels[i];
        if (level == "#") {
            return true; // also matches the parent level: "a/#" matches "a"
        }
        if (start > topic.size()) {
            return false; // the topic has fewer levels
        }
        // An empty level counts as a level: "a/+" matches "a/" and collects an empty string.
        std::size_t end = topic.find('/', start);
        if (end == std::string::npos) {
            end = topic.size();
        }
        if (level == "+") {
            if (plus_levels != nullptr) {
                plus_levels->push_back(topic.substr(start, end - start));
            }
        } else if (topic.compare(start, end - start, level) != 0) {
            return false;
        }
        start = end + 1;
        if (end == topic.size()) {
            // The topic ends here: it matches when the filter ends too, or continues with "#".
            if (i + 1 == n) {
                return true;
            }
            if (i + 2 == n && levels[i + 1] == "#") {
                return true;
            }
            return false;
        }
    }
    return false; // the topic has more levels than the filter
}

// Splits the text into literal and placeholder parts. "dev {1}/x" becomes the literal "dev ", the
// index 1 and the literal "/x".
NameTemplate::NameTemplate(const std::string& text, std::size_t plus_count) {
    std::string literal;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '}') {
            refuse_template(text, "'}' without '{'");
        }
        if (c != '{') {
            literal += c;
            continue;
        }
        const std::size_t close = text.find('}', i + 1);
        if (close == std::string::npos) {
            refuse_template(text, "'{' without '}'");
        }
        const std::string key = text.substr(i + 1, close - i - 1);
        int index = -1;
        if (key == "topic") {
            // At most four digits keep std::stoi within int. A leading zero is refused, so "{0}"
            // cannot pass for index 0, which stands for the whole topic.
            index = 0;
        } else if (!key.empty() && key.size() <= 4 &&
                   key.find_first_not_of("0123456789") == std::string::npos && key[0] != '0') {
            index = std::stoi(key);
            if (static_cast<std::size_t>(index) > plus_count) {
                refuse_template(text, "{" + key + "} but the topic filter has " +
                                          std::to_string(plus_count) + " '+' level(s)");
            }
        } else {
            refuse_template(text, "unknown placeholder {" + key + "}");
        }
        if (!literal.empty()) {
            parts.push_back(Part{std::move(literal), -1});
            // A moved-from string has unspecified content, so it must be cleared before it
            // collects the next literal.
            literal.clear();
        }
        parts.push_back(Part{"", index});
        placeholders = true;
        // The loop's increment then steps past the "}", so the check at the top of the loop sees
        // only stray ones.
        i = close;
    }
    if (!literal.empty()) {
        parts.push_back(Part{std::move(literal), -1});
    }
}

// Inserted text is not scanned again, so braces inside a topic stay as they are. For filter
// "a/+/b/+" and topic "a/x/b/y", "{1}-{2}" gives "x-y".
std::string NameTemplate::expand(const std::string& topic,
                                 const std::vector<std::string>& plus_levels) const {
    std::string result;
    for (const auto& part : parts) {
        if (part.index < 0) {
            result += part.literal;
        } else if (part.index == 0) {
            // Placeholder numbers start at 1 and the vector at 0. An index beyond the given levels
            // adds nothing.
            result += topic;
        } else if (static_cast<std::size_t>(part.index) <= plus_levels.size()) {
            result += plus_levels[static_cast<std::size_t>(part.index) - 1];
        }
    }
    return result;
}
