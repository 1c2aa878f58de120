// Small helpers shared by the publish mapping tests.
#pragma once

#include "publish_mapping.h"

#include <exception>
#include <functional>
#include <string>

// The bytes of a text, as a publish carries them.
inline MQTTPublishMapping::Payload bytes(const std::string& text) {
    return MQTTPublishMapping::Payload(text.begin(), text.end());
}

// The message of what fn throws, or "<no exception>".
inline std::string what_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}
