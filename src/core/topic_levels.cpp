/*
 * Cuts a topic text into levels by searching from one slash to the next, so n slashes give n + 1
 * levels.
 */
#include "topic_levels.h"

std::vector<std::string> split_topic_levels(const std::string& text) {
    std::vector<std::string> levels;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) {
            levels.push_back(text.substr(start));
            return levels;
        }
        levels.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}
