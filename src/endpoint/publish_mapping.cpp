/*
 * Turns an MQTT publish into typed values and hands them to a handler, one call per matching rule.
 * add_rule checks a rule before storing it, and make_publish_listener copies the stored rules into
 * a listener. For a publish, that listener converts the payload, either whole through
 * payload_to_variant or one JSON field through json_field_to_variant, then calls the handler. The
 * publish's `done` moves into a PublishCompletion that the handlers hold through share_of, so the
 * release of the last reference decides when it runs. String values pass is_clean_utf8, which
 * chooses between plain text and the binary form.
 */
#include "publish_mapping.h"

#include "diagnostics.h"
#include "json_field.h"
#include "params.h"
#include "topic_filter.h"

#include <atomic>
#include <cctype>
#include <limits>
#include <memory>
#include <pellum_sdk/crypto.h>
#include <pellum_sdk/error.h>
#include <pellum_sdk/json.h>
#include <sstream>
#include <stdexcept>
#include <utility>

using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;
using VariantType = Variant::VariantType;

namespace {

// The inverse of the lookup in from_json_string: both search the same type list, which keeps
// written datatype names readable again.
const std::string& type_name(VariantType type) {
    for (const auto& meta : get_all_variant_types()) {
        if (meta.type == type) {
            return meta.name;
        }
    }
    throw std::invalid_argument("unexpected datatype: " + std::to_string(static_cast<int>(type)));
}

std::string payload_text(const MQTTPublishMapping::Payload& payload) {
    return std::string(payload.begin(), payload.end());
}

// The publish's completion: runs `done` once, when the last holder lets go, with the most severe
// result any handler reported; a handler that dropped its completion uncalled counts as Retry.
struct PublishCompletion {
    explicit PublishCompletion(std::function<void(PublishResult)>&& done_)
        : done(std::move(done_)) {}
    // Runs on whichever thread releases the last reference. A destructor is noexcept by default,
    // so an exception leaving `done` would end the process.
    ~PublishCompletion() {
        // Calling an empty std::function throws, hence the test.
        if (done) {
            done(result.get());
        }
    }
    PublishCompletion(const PublishCompletion&) = delete;
    PublishCompletion& operator=(const PublishCompletion&) = delete;

    PublishResultAccumulator result;
    std::function<void(PublishResult)> done;
};

// One handler's share of a publish completion. Copies share one guard; the guard marks the
// publish failed when it goes away without having been called.
struct HandlerCompletion {
    explicit HandlerCompletion(std::shared_ptr<PublishCompletion> publish_)
        : publish(std::move(publish_)) {}
    // Runs when the last copy of the callable from share_of is gone. The Retry is added before the
    // `publish` member is released, so it is counted even if this guard is the last holder.
    ~HandlerCompletion() {
        if (!called.load()) {
            publish->result.add(PublishResult::Kind::Retry);
        }
    }
    HandlerCompletion(const HandlerCompletion&) = delete;
    HandlerCompletion& operator=(const HandlerCompletion&) = delete;

    void operator()(PublishResult result) {
        // Atomic because the completion may be called from any thread. A second call is not
        // refused; it adds another result to the same accumulator.
        called.store(true);
        publish->result.add(result);
    }

    std::shared_ptr<PublishCompletion> publish;
    std::atomic<bool> called{false};
};

// std::function needs a copyable target, so the non-copyable guard sits behind a shared_ptr.
// Calling the returned function does not release the publish; a handler that keeps a copy
// afterwards still holds `done` back.
std::function<void(PublishResult)> share_of(const std::shared_ptr<PublishCompletion>& publish) {
    auto guard = std::make_shared<HandlerCompletion>(publish);
    return [guard](PublishResult result) { (*guard)(result); };
}

// Code point length from the lead byte; 0 for a byte that cannot start a sequence.
int sequence_length(std::uint8_t lead) {
    if (lead < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only start over-long forms of values below
    // 0x80. Continuation bytes 0x80 to 0xBF also fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    // Leads from 0xF5 up would encode values above 0x10FFFF.
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// A filter rule made ready for matching: the filter and the name templates parsed once.
struct FilterRule {
    FilterRule(const PublishMappingRule& rule_)
        : rule(rule_), filter(rule_.topic), name(rule_.name, filter.plus_count()),
          display_name(rule_.display_name, filter.plus_count()) {}

    PublishMappingRule rule;
    // Must stay declared before the two templates: members are initialized in declaration order,
    // and both templates read filter.plus_count().
    TopicFilter filter;
    NameTemplate name;
    NameTemplate display_name;
};

} // namespace

// Decodes one code point per round and stops at the first one that breaks a rule. Empty data
// returns true.
bool is_clean_utf8(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = data[i];
        const int length = sequence_length(lead);
        // `i` is below `size` here, so the subtraction cannot wrap; a sequence cut off by the end
        // of the data is refused before its bytes are read.
        if (length == 0 || size - i < static_cast<std::size_t>(length)) {
            return false;
        }
        // Keeps the payload bits of the lead byte; each continuation byte then appends six more.
        // For C2 85 this gives 2, then 2 * 64 + 5 = 0x85, which the control character test below
        // refuses.
        std::uint32_t code_point = length == 1   ? lead
                                   : length == 2 ? (lead & 0x1Fu)
                                   : length == 3 ? (lead & 0x0Fu)
                                                 : (lead & 0x07u);
        for (int k = 1; k < length; ++k) {
            const std::uint8_t next = data[i + static_cast<std::size_t>(k)];
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code_point = (code_point << 6) | (next & 0x3Fu);
        }
        i += static_cast<std::size_t>(length);
        // The lead byte alone cannot rule these out. E0 80 AF decodes to 0x2F, below 0x0800, so it
        // is over-long; F4 90 80 80 decodes to 0x110000, past the last code point.
        if ((code_point >= 0xD800 && code_point <= 0xDFFF) ||
            (length == 3 && code_point < 0x0800) ||
            (length == 4 && (code_point < 0x10000 || code_point > 0x10FFFF))) {
            return false; // surrogate, over-long or out of range
        }
        // The mask catches the last two code points of every plane, for example 0x1FFFE as well as
        // 0xFFFE.
        if ((code_point >= 0xFDD0 && code_point <= 0xFDEF) || (code_point & 0xFFFF) == 0xFFFE ||
            (code_point & 0xFFFF) == 0xFFFF) {
            return false; // non-character
        }
        // Tab, line feed and carriage return are refused as well.
        if (code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F)) {
            return false; // NUL and control characters
        }
    }
    return true;
}

// ---- PublishMappingRule ----

PublishMappingRule::PublishMappingRule(std::string topic_, std::string name_,
                                       std::string display_name_, VariantType datatype_,
                                       std::string json_pointer_)
    : topic(std::move(topic_)), name(std::move(name_)), display_name(std::move(display_name_)),
      datatype(datatype_), json_pointer(std::move(json_pointer_)) {}

// The switch has no default, so a number outside the enumerators reaches the throw at the end.
ValueType PublishMappingRule::get_value_type() const {
    switch (datatype) {
    case VariantType::Null:
        return ValueType::None;
    case VariantType::Bool:
        return ValueType::Bool;
    case VariantType::Int:
        return ValueType::Int;
    case VariantType::UInt:
        return ValueType::UInt;
    case VariantType::Double:
        return ValueType::Number;
    case VariantType::String:
        return ValueType::String;
    case VariantType::Map:
        return ValueType::Map;
    case VariantType::Array:
        return ValueType::Array;
    }
    throw std::runtime_error(" unexpected datatype: " + std::to_string(static_cast<int>(datatype)));
}

// Checks only the presence and type of the keys and the datatype name. A malformed filter,
// template or JSON pointer still parses here and is refused by add_rule.
PublishMappingRule PublishMappingRule::from_json_string(const std::string& text) {
    const Variant json = tervik::pellum_sdk::json::from_json_string(text);
    const std::string topic = get_param(json, "topic", VariantType::String).get_string();
    const std::string name = get_param(json, "name", VariantType::String).get_string();
    const std::string display_name =
        get_param(json, "display_name", VariantType::String).get_string();
    const std::string datatype = get_param(json, "datatype", VariantType::String).get_string();
    // The null supplier makes this key optional: an absent pointer is not a string and becomes the
    // empty text below, which means the whole payload.
    const Variant pointer =
        get_param(json, "json_pointer", VariantType::String, get_param_null_supplier());
    for (const auto& meta : get_all_variant_types()) {
        if (meta.name == datatype) {
            return PublishMappingRule(topic, name, display_name, meta.type,
                                      pointer.is_string() ? pointer.get_string() : std::string());
        }
    }
    throw std::invalid_argument("unexpected datatype code: '" + datatype + "'");
}

std::string PublishMappingRule::to_json_string() const {
    Variant map = Variant::new_map();
    map["topic"] = Variant(topic);
    map["name"] = Variant(name);
    map["display_name"] = Variant(display_name);
    map["datatype"] = Variant(type_name(datatype));
    if (!json_pointer.empty()) {
        map["json_pointer"] = Variant(json_pointer);
    }
    return tervik::pellum_sdk::json::to_json_string(map, false);
}

std::ostream& operator<<(std::ostream& os, const PublishMappingRule& rule) {
    return os << rule.to_json_string();
}

// ---- MQTTPublishMapping ----

MQTTPublishMapping& MQTTPublishMapping::enable_generic_mapping() {
    generic_enabled = true;
    return *this;
}

// All checks run before the push_back, so a refused rule leaves the mapping unchanged.
MQTTPublishMapping& MQTTPublishMapping::add_rule(const PublishMappingRule& rule) {
    switch (rule.datatype) {
    case VariantType::Null:
    case VariantType::UInt:
    case VariantType::Map:
    case VariantType::Array: {
        std::ostringstream word;
        word << rule.datatype;
        throw std::invalid_argument("unsupported datatype '" + word.str() + "'");
    }
    default:
        break;
    }
    check_json_pointer(rule.json_pointer);
    // Builds the parsed form only to validate it; make_publish_listener builds it again for use.
    // For a topic without wildcards the names are not parsed as templates, so "{1}" stays literal
    // text there.
    if (TopicFilter::is_filter(rule.topic)) {
        static_cast<void>(FilterRule(rule)); // throws for an invalid filter or template
    }
    // Compares the names as written, before any template is expanded.
    for (const auto& existing : rules) {
        if (existing.name == rule.name) {
            std::ostringstream text;
            text << "Duplicate name: " << rule;
            throw std::invalid_argument(text.str());
        }
    }
    rules.push_back(rule);
    return *this;
}

MQTTPublishMapping& MQTTPublishMapping::add_rule(const std::string& topic, const std::string& name,
                                                 const std::string& display_name,
                                                 VariantType datatype,
                                                 const std::string& json_pointer) {
    return add_rule(PublishMappingRule(topic, name, display_name.empty() ? name : display_name,
                                       datatype, json_pointer));
}

// The choice covers the whole payload: one refused byte sends all of it to the binary form. "21.5"
// stays text, but "21.5" followed by a line feed does not.
std::string MQTTPublishMapping::payload_to_string(const Payload& payload) {
    if (payload.empty()) {
        return "";
    }
    if (!is_clean_utf8(payload.data(), payload.size())) {
        return tervik::pellum_sdk::encode_dsa_binary(payload);
    }
    return payload_text(payload);
}

Variant MQTTPublishMapping::payload_to_variant(const Payload& payload, VariantType type) {
    switch (type) {
    // This case does not refuse any text: "TRUE" gives true, while "1", "yes", "true " and an
    // empty payload all give false.
    case VariantType::Bool: {
        std::string text = payload_text(payload);
        for (auto& c : text) {
            // The cast is needed because std::tolower is undefined for negative values other than
            // EOF, and plain char may be signed.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return Variant(text == "true");
    }
    case VariantType::Int:
        return Variant(json_field::text_to_int(payload_text(payload)));
    case VariantType::Double:
        return Variant(json_field::text_to_double(payload_text(payload)));
    case VariantType::String:
        return Variant(payload_to_string(payload));
    default:
        throw std::logic_error("payload_to_variant not implemented");
    }
}

void MQTTPublishMapping::check_json_pointer(const std::string& text) {
    json_field::check_pointer(text);
}

// The callback sends field text back through payload_to_variant, so JSON strings and whole
// payloads share one set of conversion rules.
Variant MQTTPublishMapping::json_field_to_variant(const Payload& payload,
                                                  const std::string& json_pointer,
                                                  VariantType type) {
    return json_field::to_variant(payload.data(), payload.size(), json_pointer, type,
                                  [](const std::string& text, VariantType t) {
                                      return payload_to_variant(Payload(text.begin(), text.end()),
                                                                t);
                                  });
}

// Uses the same completion scheme as the rule listener, with a single share. The local `publish`
// also holds a reference, so `done` cannot run before the handler call has ended.
MQTTPublishMapping::PublishListener
MQTTPublishMapping::make_generic_publish_listener(MappingHandler handler) {
    return [handler = std::move(handler)](const std::string& client_id, const std::string& topic,
                                          const Payload& payload,
                                          std::function<void(PublishResult)>&& done) {
        const std::string text = payload_to_string(payload);
        DEBUG_TRACE(1, "MQTTPublishMapping",
                    "generic publish listener: client_id = " << client_id << ", topic = " << topic
                                                             << ", payload = " << text);
        const PublishMappingRule rule(topic, topic, topic, VariantType::String);
        auto publish = std::make_shared<PublishCompletion>(std::move(done));
        handler(client_id, rule, Variant(text), share_of(publish));
    };
}

MQTTPublishMapping::PublishListener
MQTTPublishMapping::make_publish_listener(const MQTTPublishMapping& mapping,
                                          MappingHandler handler) {
    PublishListener generic;
    // Must come before the lambda below, which moves `handler` away; the generic listener gets its
    // own copy here.
    if (mapping.generic_enabled) {
        generic = make_generic_publish_listener(handler);
    }
    // Exact rules are tried first, then the filter rules; each group in rule order.
    std::vector<PublishMappingRule> exact;
    // Filters and templates are parsed here once, so a publish only has to match and expand them.
    std::vector<FilterRule> filters;
    for (const auto& rule : mapping.rules) {
        if (TopicFilter::is_filter(rule.topic)) {
            filters.emplace_back(rule);
        } else {
            exact.push_back(rule);
        }
    }
    return [rules = std::move(exact), filters = std::move(filters), handler = std::move(handler),
            generic = std::move(generic)](const std::string& client_id, const std::string& topic,
                                          const Payload& payload,
                                          std::function<void(PublishResult)>&& done) {
        DEBUG_TRACE(1, "MQTTPublishMapping",
                    "publish listener: client_id = " << client_id << ", topic = " << topic
                                                     << ", payload = "
                                                     << payload_to_string(payload));
        // Stays null until a rule has matched and its value converted. It then holds a reference
        // until the listener returns, so a handler that completes at once cannot trigger `done`
        // while later rules are still pending.
        std::shared_ptr<PublishCompletion> publish;
        const auto deliver = [&](const PublishMappingRule& rule) {
            Variant value;
            // Conversion comes before `done` is taken. If the first matching rule fails to
            // convert, `done` is still uncalled and in the caller's hands when the exception
            // arrives.
            try {
                value = rule.json_pointer.empty()
                            ? payload_to_variant(payload, rule.datatype)
                            : json_field_to_variant(payload, rule.json_pointer, rule.datatype);
            } catch (...) {
                if (publish) {
                    // the handlers already called still complete; the payload never converts
                    publish->result.add(
                        PublishResult::refused(PublishResult::Reason::PayloadFormatInvalid));
                }
                // Ends the publish: later rules are not tried. If an earlier rule was delivered,
                // `done` still runs once its shares are gone, besides this exception.
                throw;
            }
            if (!publish) {
                publish = std::make_shared<PublishCompletion>(std::move(done));
                // A moved-from std::function is in an unspecified state, so only this assignment
                // makes the emptiness dependable.
                done = nullptr; // owned by the completion now; callers see it is taken
            }
            handler(client_id, rule, value, share_of(publish));
        };
        for (const auto& rule : rules) {
            if (rule.topic == topic) {
                deliver(rule);
            }
        }
        if (!filters.empty()) {
            std::vector<std::string> plus_levels;
            for (const auto& filter : filters) {
                if (!filter.filter.matches(topic, &plus_levels)) {
                    continue;
                }
                // Works on a copy because the stored rule must keep its filter for the next
                // publish. With topic "a/+" and name "n{1}", a publish on "a/x" reaches the
                // handler as topic "a/x", name "nx".
                PublishMappingRule matched = filter.rule;
                matched.topic = topic;
                matched.name = filter.name.expand(topic, plus_levels);
                matched.display_name = filter.display_name.expand(topic, plus_levels);
                deliver(matched);
            }
        }
        // Set means at least one rule was delivered, so the generic listener serves only topics
        // without a matching rule.
        if (publish) {
            return;
        }
        if (generic) {
            generic(client_id, topic, payload, std::move(done));
        } else {
            // No handler is involved, so `done` runs directly on the calling thread.
            done(true);
        }
    };
}
