/*
 * Keeps the state of one Sparkplug B edge node and turns it into messages, without doing any
 * network I/O itself. Metrics are defined and updated by path; each change is queued or marks a
 * birth or death as due, and flush() later turns all of it into publishes, or into batches to
 * store while publishing is not possible. Incoming STATE and command messages change the same
 * state or come back as writes. A session starts with births, so data goes out only after them,
 * and every reconnect starts a new session. Nothing here takes a lock, so callers must serialize
 * their calls.
 */
#include "edge_node.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <pellum_sdk/crypto.h>
#include <pellum_sdk/json.h>
#include <stdexcept>

using tervik::pellum_sdk::Variant;
using Metric = spb::Payload::Metric;

namespace sparkplug {
namespace {

constexpr const char* NAMESPACE = "spBv1.0";
constexpr const char* BD_SEQ = "bdSeq";
constexpr const char* REBIRTH = "Node Control/Rebirth";
// The quality convention of Sparkplug hosts: 192 good, 0 bad.
constexpr std::uint32_t QUALITY_GOOD = 192;
constexpr std::uint32_t QUALITY_BAD = 0;

// The NUL check is separate because find_first_of takes a C string, which ends at its first NUL
// and so cannot search for one.
bool is_topic_level(const std::string& text) {
    return !text.empty() && text.find_first_of("/+#") == std::string::npos &&
           text.find('\0') == std::string::npos;
}

// Times before the epoch become 0, because the payload's timestamps are unsigned and a negative
// count would wrap to a huge value.
std::uint64_t ms_of(Clock::time_point time) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Clears the value as well, so that no value field set earlier travels beside the null flag.
void set_null(Metric& metric) {
    metric.set_is_null(true);
    metric.clear_value();
}

// The metric's value field for a DSA value under the metric's datatype. A value that does not
// fit goes out as null: one odd value must not stop the rest of the message.
void set_value(Metric& metric, std::uint32_t datatype, const Variant& value) {
    if (value.is_null()) {
        set_null(metric);
        return;
    }
    switch (datatype) {
    case Double:
        if (value.is_number()) {
            metric.set_double_value(value.get_number());
            return;
        }
        break;
    case Int64:
        if (value.is_int()) {
            // long_value is unsigned, so a negative number travels as its two's complement: -1
            // goes out as 18446744073709551615.
            metric.set_long_value(static_cast<std::uint64_t>(value.get_int()));
            return;
        }
        if (value.is_uint() && value.get_uint() <= static_cast<std::uint64_t>(
                                                       std::numeric_limits<std::int64_t>::max())) {
            metric.set_long_value(value.get_uint());
            return;
        }
        // A double is taken only when it is a whole number in range: 5.0 goes out as 5, 5.5 as
        // null. The upper bound is exclusive because 2^63 is one more than the largest int64, and
        // casting it would be undefined.
        if (value.is_double()) {
            const double d = value.get_double();
            if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
                d < 9223372036854775808.0) {
                metric.set_long_value(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
                return;
            }
        }
        break;
    case Boolean:
        if (value.is_bool()) {
            metric.set_boolean_value(value.get_bool());
            return;
        }
        break;
    case DateTime:
        // Time text is converted to epoch milliseconds. Text that does not parse, or lies before
        // 1970, ends as null, since the field is unsigned.
        if (value.is_string()) {
            if (const auto ms = parse_time(value.get_string()); ms && *ms >= 0) {
                metric.set_long_value(static_cast<std::uint64_t>(*ms));
                return;
            }
        } else if (value.is_number() && value.get_number() >= 0) {
            metric.set_long_value(static_cast<std::uint64_t>(value.get_number()));
            return;
        }
        break;
    case Bytes:
        if (value.is_string()) {
            // DSA binary text is decoded to its raw bytes, while other strings go out as their own
            // bytes. When decoding fails, the break leaves the switch and the value becomes null.
            if (tervik::pellum_sdk::is_dsa_binary(value.get_string())) {
                try {
                    const auto bytes = tervik::pellum_sdk::decode_dsa_binary(value.get_string());
                    metric.set_bytes_value(std::string(bytes.begin(), bytes.end()));
                    return;
                } catch (const std::exception&) {
                    break;
                }
            }
            metric.set_bytes_value(value.get_string());
            return;
        }
        break;
    case UInt32:
        // As the reference implementations do: UInt32 travels in long_value.
        if (value.is_number() && value.get_number() >= 0 && value.get_number() <= 4294967295.0) {
            // The cast cuts any fraction, so 3.7 goes out as 3; 4294967296 fails the range check
            // above and becomes null.
            metric.set_long_value(static_cast<std::uint64_t>(value.get_number()));
            return;
        }
        break;
    default: // String
        if (value.is_string()) {
            metric.set_string_value(value.get_string());
        } else {
            // Anything that is not a string, maps and arrays included, is sent as its JSON text,
            // so a value under String goes null only when it is null itself.
            metric.set_string_value(tervik::pellum_sdk::json::to_json_string(value, false));
        }
        return;
    }
    set_null(metric);
}

// Keys and values are parallel lists matched by index, so both grow by one here. The caller then
// fills in the value just added, at values_size() - 1, before adding another.
void add_property(spb::Payload::PropertySet& set, const char* key, std::uint32_t type) {
    set.add_keys(key);
    set.add_values()->set_type(type);
}

} // namespace

// Each ID becomes one level of a topic, so a separator or wildcard in it would change the topic's
// shape. The group STATE is refused because "spBv1.0/STATE/..." is where the primary host reports
// its state. An empty primary host is valid and means that none is waited for.
void check_edge_settings(const EdgeSettings& settings) {
    if (!is_topic_level(settings.group) || settings.group == "STATE") {
        throw std::invalid_argument("Group ID must be one topic level other than STATE: '" +
                                    settings.group + "'");
    }
    if (!is_topic_level(settings.edge_node)) {
        throw std::invalid_argument("Edge Node ID must be one topic level: '" + settings.edge_node +
                                    "'");
    }
    if (!settings.primary_host.empty() && !is_topic_level(settings.primary_host)) {
        throw std::invalid_argument("Primary Host ID must be one topic level: '" +
                                    settings.primary_host + "'");
    }
    if (settings.publish_period.count() < 0 || settings.publish_period > std::chrono::hours(1)) {
        throw std::invalid_argument("Publish Period must be between 0 ms and one hour");
    }
}

// Words not listed here fall to String, which can carry every value because set_value writes other
// kinds as JSON.
std::uint32_t datatype_of_dsa_type(const std::string& type_word) {
    if (type_word == "number") {
        return Double;
    }
    if (type_word == "int") {
        return Int64;
    }
    if (type_word == "bool") {
        return Boolean;
    }
    if (type_word == "time") {
        return DateTime;
    }
    if (type_word == "binary") {
        return Bytes;
    }
    return String;
}

// Returns milliseconds since the epoch, or nullopt for text that departs from the format. Example:
// "2024-01-01T01:00:00.5+01:00" gives 500 ms and an offset of 60 minutes; 01:00 read as UTC is
// 1704070800 s, less 3600 s is 1704067200 s, so the result is 1704067200500.
std::optional<std::int64_t> parse_time(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SS[.fff...](Z|+HH:MM|-HH:MM)
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int used = 0;
    // The %n count must be 19, the full width of date and time, which rejects shortened fields
    // such as "2024-1-01T00:00:00" that %2d alone would accept.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &second, &used) != 6 ||
        used != 19) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t i = 19;
    std::int64_t millis = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        int digits = 0;
        // Only the first three digits count and the others are skipped: ".1239" gives 123. Shorter
        // fractions are padded below, so ".5" becomes 500.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (digits < 3) {
                millis = millis * 10 + (text[i] - '0');
            }
            ++digits;
            ++i;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        for (; digits < 3; ++digits) {
            millis *= 10;
        }
    }
    // A zone is required, since local time without one has no definite instant. The offset form
    // must be exactly the last six characters, which also keeps the index i + 3 inside the text.
    std::int64_t offset_minutes = 0;
    if (i < text.size() && text[i] == 'Z') {
        ++i;
    } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
        int oh = 0, om = 0;
        if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_minutes = (text[i] == '-' ? -1 : 1) * (oh * 60 + om);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC whatever the process's time zone, where mktime would apply
    // the local one. The offset is subtracted next because local time is UTC plus the offset.
    const std::time_t seconds = timegm(&parts);
    return (static_cast<std::int64_t>(seconds) - offset_minutes * 60) * 1000 + millis;
}

// The check runs on settings_ because the parameter has been moved from by then; bad settings
// throw std::invalid_argument out of the constructor. Without a primary host the host counts as
// online from the start, otherwise publishing waits for its STATE message.
EdgeNode::EdgeNode(EdgeSettings settings, std::uint64_t bd_seq)
    : settings_(std::move(settings)), bd_seq_(bd_seq % 256),
      host_online_(settings_.primary_host.empty()) {
    check_edge_settings(settings_);
}

// With group G, edge node E and device D, type DDATA gives "spBv1.0/G/DDATA/E/D"; an empty device
// leaves off the last level.
std::string EdgeNode::topic(const char* type, const std::string& device) const {
    std::string text =
        std::string(NAMESPACE) + "/" + settings_.group + "/" + type + "/" + settings_.edge_node;
    if (!device.empty()) {
        text += "/" + device;
    }
    return text;
}

std::string EdgeNode::state_topic() const {
    return std::string(NAMESPACE) + "/STATE/" + settings_.primary_host;
}

// A single "+" is enough for devices, because place() takes a device name from before the first
// slash and so it is always one level.
std::vector<std::string> EdgeNode::command_filters() const {
    std::vector<std::string> filters{topic("NCMD")};
    if (settings_.devices == DeviceSplit::Children) {
        filters.push_back(topic("DCMD") + "/+");
    }
    return filters;
}

// Carries the same bdSeq as the births of this connection, so that a host can match a death to its
// birth. disconnected() advances the number, so a payload made before that call belongs to the old
// connection and must be made anew for the next one.
std::string EdgeNode::death_payload() const {
    spb::Payload payload;
    payload.set_timestamp(ms_of(Clock::now()));
    auto* metric = payload.add_metrics();
    metric->set_name(BD_SEQ);
    metric->set_datatype(Int64);
    metric->set_long_value(bd_seq_);
    return payload.SerializeAsString();
}

// With devices split by children, "line1/temp/value" becomes metric "temp/value" of device
// "line1". A path without a slash, such as "uptime", belongs to the edge node itself, shown by an
// empty device.
void EdgeNode::place(const std::string& path, std::string& device, std::string& name) const {
    const auto slash = path.find('/');
    if (settings_.devices == DeviceSplit::Children && slash != std::string::npos) {
        device = path.substr(0, slash);
        name = path.substr(slash + 1);
    } else {
        device.clear();
        name = path;
    }
}

// Adds a metric or changes its definition, and marks the birth that must announce it. An identical
// definition returns early, so repeated calls cause no new births. A changed one keeps its alias
// and value.
void EdgeNode::define(const std::string& path, const MetricDefinition& definition) {
    auto found = metrics_.find(path);
    if (found != metrics_.end()) {
        if (found->second.definition == definition) {
            return;
        }
        found->second.definition = definition;
    } else {
        Metric metric;
        place(path, metric.device, metric.name);
        if (metric.device.empty() &&
            (metric.name == BD_SEQ || metric.name.compare(0, 13, "Node Control/") == 0)) {
            return; // the edge node's own metrics; a DSA node of that name is not published
        }
        // Aliases only count up and are not reused after forget(), so a late command with an old
        // alias cannot reach a different metric. by_alias_ and owners_ are indexes into metrics_
        // and must change together with it.
        metric.alias = next_alias_++;
        metric.definition = definition;
        by_alias_[metric.alias] = path;
        owners_[metric.device][metric.name] = path;
        found = metrics_.emplace(path, std::move(metric)).first;
    }
    const std::string& device = found->second.device;
    // Metrics of the edge node are listed in NBIRTH, which restarts the whole session; a device
    // metric needs only that device's DBIRTH. A device that returns before the next flush is no
    // longer reported dead.
    if (device.empty()) {
        rebirth_ = true;
    } else {
        reborn_devices_.insert(device);
        dead_devices_.erase(device);
    }
}

// Removes the path and everything below it. Keys are sorted by character and '-' comes before '/',
// so for "a" the order is "a", "a-b", "a/b", "ab": "a-b" is skipped, "a/b" is removed, and "ab"
// ends the loop.
void EdgeNode::forget(const std::string& path) {
    const std::string below = path + "/";
    for (auto it = metrics_.lower_bound(path); it != metrics_.end();) {
        if (it->first != path && it->first.compare(0, below.size(), below) != 0) {
            if (it->first > below) {
                break;
            }
            ++it;
            continue;
        }
        const Metric& metric = it->second;
        by_alias_.erase(metric.alias);
        auto owner = owners_.find(metric.device);
        if (owner != owners_.end()) {
            owner->second.erase(metric.name);
            // A removed node metric calls for a full rebirth. A device that keeps some metrics
            // gets a new DBIRTH without the lost one, and a device that loses its last metric gets
            // a DDEATH instead.
            if (metric.device.empty()) {
                rebirth_ = true;
            } else if (owner->second.empty()) {
                owners_.erase(owner);
                reborn_devices_.erase(metric.device);
                dead_devices_.insert(metric.device);
            } else {
                reborn_devices_.insert(metric.device);
            }
        }
        // The reference `metric` dies with this erase, so everything read from it has to come
        // before. Entries left in dirty_ do no harm, as its readers look each path up again.
        it = metrics_.erase(it);
    }
}

// Keeps only the latest value: several updates between two flushes go out as one. The dirty flag
// keeps a path from being queued twice, and paths that are not defined are ignored.
void EdgeNode::update(const std::string& path, const Variant& value, Clock::time_point timestamp,
                      bool good) {
    auto found = metrics_.find(path);
    if (found == metrics_.end()) {
        return;
    }
    Metric& metric = found->second;
    metric.value = value;
    metric.timestamp = timestamp;
    metric.has_value = true;
    metric.good = good;
    if (!metric.dirty) {
        metric.dirty = true;
        dirty_.push_back(path);
    }
}

// Clearing session_ makes the next flush that may publish begin with births.
void EdgeNode::connected() {
    connected_ = true;
    was_connected_ = true;
    session_ = false;
}

// Returns whether there was a connection to lose. Only then does the birth-death number advance
// (255 wraps to 0), so repeated calls for one loss count once.
bool EdgeNode::disconnected() {
    const bool moved = connected_;
    connected_ = false;
    session_ = false;
    if (moved) {
        bd_seq_ = (bd_seq_ + 1) % 256;
    }
    return moved;
}

bool EdgeNode::may_publish() const { return connected_ && host_online_; }

// Queued values count even while publishing is not possible, because flush() then has to store
// them. Births and deaths count only when they could be sent.
bool EdgeNode::pending() const {
    if (!dirty_.empty()) {
        return true;
    }
    if (!may_publish()) {
        return false;
    }
    return !session_ || rebirth_ || !reborn_devices_.empty() || !dead_devices_.empty();
}

bool EdgeNode::births_due() const {
    return may_publish() &&
           (!session_ || rebirth_ || !reborn_devices_.empty() || !dead_devices_.empty());
}

// Numbers the message and serializes it; after 255 comes 0. Call it in the order in which the
// messages are published, since a host reads a gap in the sequence as lost messages.
std::string EdgeNode::next_payload(spb::Payload& payload) {
    payload.set_seq(static_cast<std::uint64_t>(seq_));
    seq_ = (seq_ + 1) % 256;
    ++counters_.messages;
    return payload.SerializeAsString();
}

// Births carry the name with the alias, and data carries the alias alone, so a host can read data
// only after a birth. A metric that has had no value yet is sent as null.
void EdgeNode::add_metric(spb::Payload& payload, const Metric& metric, bool birth) const {
    auto* out = payload.add_metrics();
    if (birth) {
        out->set_name(metric.name);
    }
    out->set_alias(metric.alias);
    out->set_datatype(metric.definition.datatype);
    if (metric.has_value) {
        out->set_timestamp(ms_of(metric.timestamp));
        set_value(*out, metric.definition.datatype, metric.value);
    } else {
        set_null(*out);
    }
    // Quality is sent while a value is bad and once more when it recovers. For good, bad, good,
    // good in live data the property is absent, 0, 192, absent: the third value carries it because
    // sent_bad is still set from the second.
    const bool quality = !metric.good || (!birth && metric.sent_bad);
    const bool properties = birth && (!metric.definition.unit.empty() || metric.definition.low ||
                                      metric.definition.high);
    if (!quality && !properties) {
        return;
    }
    auto* set = out->mutable_properties();
    if (properties) {
        if (!metric.definition.unit.empty()) {
            add_property(*set, "engUnit", String);
            set->mutable_values(set->values_size() - 1)->set_string_value(metric.definition.unit);
        }
        if (metric.definition.low) {
            add_property(*set, "engLow", Double);
            set->mutable_values(set->values_size() - 1)->set_double_value(*metric.definition.low);
        }
        if (metric.definition.high) {
            add_property(*set, "engHigh", Double);
            set->mutable_values(set->values_size() - 1)->set_double_value(*metric.definition.high);
        }
    }
    if (quality) {
        add_property(*set, "Quality", Int32);
        set->mutable_values(set->values_size() - 1)
            ->set_int_value(metric.good ? QUALITY_GOOD : QUALITY_BAD);
    }
}

// Sends every metric of the device with its current value. sent_bad is set after add_metric, and
// later data compares against it.
void EdgeNode::device_birth(const std::string& device, Clock::time_point now, EdgeOutput& out) {
    spb::Payload payload;
    payload.set_timestamp(ms_of(now));
    for (const auto& [name, path] : owners_[device]) {
        Metric& metric = metrics_.at(path);
        add_metric(payload, metric, true);
        metric.sent_bad = !metric.good;
    }
    out.publishes.push_back(Publish{topic("DBIRTH", device), next_payload(payload), 0, false});
    ++counters_.births;
}

void EdgeNode::births(Clock::time_point now, EdgeOutput& out) {
    // The sequence restarts so that NBIRTH carries 0; the device births that follow take 1, 2 and
    // so on. NBIRTH has to be queued first, as it opens the session they belong to.
    seq_ = 0;
    spb::Payload payload;
    payload.set_timestamp(ms_of(now));
    auto* bd = payload.add_metrics();
    bd->set_name(BD_SEQ);
    bd->set_datatype(Int64);
    bd->set_long_value(bd_seq_);
    auto* rebirth = payload.add_metrics();
    rebirth->set_name(REBIRTH);
    rebirth->set_datatype(Boolean);
    rebirth->set_boolean_value(false);
    if (auto node = owners_.find(""); node != owners_.end()) {
        for (const auto& [name, path] : node->second) {
            Metric& metric = metrics_.at(path);
            add_metric(payload, metric, true);
            metric.sent_bad = !metric.good;
        }
    }
    out.publishes.push_back(Publish{topic("NBIRTH"), next_payload(payload), 0, false});
    ++counters_.births;
    out.born = true;
    for (const auto& [device, names] : owners_) {
        if (!device.empty()) {
            device_birth(device, now, out);
        }
    }
    // The births have just announced every metric with its latest value, so pending rebirths,
    // device deaths and queued changes are all settled and are dropped.
    session_ = true;
    rebirth_ = false;
    reborn_devices_.clear();
    dead_devices_.clear();
    for (const auto& path : dirty_) {
        if (auto it = metrics_.find(path); it != metrics_.end()) {
            it->second.dirty = false;
        }
    }
    dirty_.clear();
}

// Groups the queued changes into one message per owner. `order` keeps the owners in the order of
// their first change, which the sorted map would lose.
void EdgeNode::data(Clock::time_point now, EdgeOutput& out) {
    std::map<std::string, spb::Payload> by_owner;
    std::vector<std::string> order;
    for (const auto& path : dirty_) {
        auto it = metrics_.find(path);
        // Skips paths forgotten since they were queued, and those whose value a device birth in
        // this flush has already carried.
        if (it == metrics_.end() || !it->second.dirty) {
            continue;
        }
        Metric& metric = it->second;
        metric.dirty = false;
        auto [entry, added] = by_owner.try_emplace(metric.device);
        if (added) {
            entry->second.set_timestamp(ms_of(now));
            order.push_back(metric.device);
        }
        add_metric(entry->second, metric, false);
        metric.sent_bad = !metric.good;
    }
    dirty_.clear();
    for (const auto& device : order) {
        auto& payload = by_owner[device];
        out.publishes.push_back(Publish{device.empty() ? topic("NDATA") : topic("DDATA", device),
                                        next_payload(payload), 0, false});
    }
}

// The counterpart of data() for when publishing is not possible: the queue is emptied in the same
// way, but the batches go to the caller for keeping.
void EdgeNode::store(Clock::time_point now, EdgeOutput& out) {
    std::map<std::string, spb::Payload> by_owner;
    std::vector<std::string> order;
    for (const auto& path : dirty_) {
        auto it = metrics_.find(path);
        if (it == metrics_.end() || !it->second.dirty) {
            continue;
        }
        Metric& metric = it->second;
        metric.dirty = false;
        if (!was_connected_) {
            continue; // the first births carry these values
        }
        auto [entry, added] = by_owner.try_emplace(metric.device);
        if (added) {
            entry->second.set_timestamp(ms_of(now));
            order.push_back(metric.device);
        }
        add_metric(entry->second, metric, false);
        // Stored metrics carry the name in place of the alias, because aliases are given out
        // afresh by each EdgeNode and may differ by the time the batch is sent.
        auto& stored = *entry->second.mutable_metrics(entry->second.metrics_size() - 1);
        stored.clear_alias();
        stored.set_name(metric.name);
    }
    dirty_.clear();
    for (const auto& device : order) {
        out.stored.push_back(StoredBatch{device, by_owner[device].SerializeAsString()});
    }
}

// Must run after births(), since it sends the current aliases and continues the sequence. Metrics
// are found by device and name; those that no longer exist or have another datatype are dropped
// and counted, and a batch left empty sends nothing.
void EdgeNode::historical(const std::vector<StoredBatch>& history, Clock::time_point now,
                          EdgeOutput& out) {
    for (const auto& batch : history) {
        spb::Payload stored;
        if (!stored.ParseFromString(batch.payload)) {
            out.log.push_back("stored data that does not parse was dropped");
            continue;
        }
        const auto owner = owners_.find(batch.device);
        spb::Payload payload;
        payload.set_timestamp(ms_of(now));
        for (auto& metric : *stored.mutable_metrics()) {
            if (owner == owners_.end()) {
                ++counters_.historical_dropped;
                continue;
            }
            const auto found = owner->second.find(metric.name());
            if (found == owner->second.end()) {
                ++counters_.historical_dropped;
                continue;
            }
            const Metric& now_metric = metrics_.at(found->second);
            if (now_metric.definition.datatype != metric.datatype()) {
                ++counters_.historical_dropped; // the node's type changed meanwhile
                continue;
            }
            metric.clear_name();
            metric.set_alias(now_metric.alias);
            metric.set_is_historical(true);
            *payload.add_metrics() = std::move(metric);
            ++counters_.historical;
        }
        if (payload.metrics_size() == 0) {
            continue;
        }
        out.publishes.push_back(
            Publish{batch.device.empty() ? topic("NDATA") : topic("DDATA", batch.device),
                    next_payload(payload), 0, false});
    }
}

// Gives out everything due, in an order the session depends on. `history` is used only together
// with full births; history_taken tells the caller whether it was, and so whether the batches
// still need keeping.
EdgeOutput EdgeNode::flush(Clock::time_point now, const std::vector<StoredBatch>& history,
                           bool* history_taken) {
    EdgeOutput out;
    if (history_taken != nullptr) {
        *history_taken = false;
    }
    if (!may_publish()) {
        store(now, out);
        return out;
    }
    if (!session_ || rebirth_) {
        births(now, out);
        historical(history, now, out);
        if (history_taken != nullptr) {
            *history_taken = true;
        }
        return out;
    }
    // Deaths go before births and data, so that the messages match the current set of devices. The
    // full births above need no DDEATH, because a new session simply leaves those devices out.
    for (const auto& device : dead_devices_) {
        spb::Payload payload;
        payload.set_timestamp(ms_of(now));
        out.publishes.push_back(Publish{topic("DDEATH", device), next_payload(payload), 0, false});
    }
    dead_devices_.clear();
    for (const auto& device : reborn_devices_) {
        device_birth(device, now, out);
        for (const auto& [name, path] : owners_[device]) {
            metrics_.at(path).dirty = false; // the birth carries the value
        }
    }
    reborn_devices_.clear();
    data(now, out);
    return out;
}

// Turns each metric of a command into a write for the caller, or counts and logs why it was
// ignored. One rejected metric does not stop the others.
void EdgeNode::command(const std::string& device, const spb::Payload& payload, EdgeOutput& out) {
    for (const auto& metric : payload.metrics()) {
        // A rebirth request is honoured even with writes off, as it changes no node. It only sets
        // the flag; the next flush that may publish sends the births.
        if (device.empty() && metric.name() == REBIRTH) {
            if (metric.has_boolean_value() && metric.boolean_value()) {
                rebirth_ = true;
            }
            continue;
        }
        if (!settings_.writes) {
            ++counters_.commands_ignored;
            out.log.push_back("command for metric '" + metric.name() + "' ignored: writes are off");
            continue;
        }
        const std::string* path = nullptr;
        // An alias wins over a name when both are present, and an unknown alias does not fall back
        // to the name.
        if (metric.has_alias()) {
            if (auto found = by_alias_.find(metric.alias()); found != by_alias_.end()) {
                path = &found->second;
            }
        } else if (auto owner = owners_.find(device); owner != owners_.end()) {
            if (auto found = owner->second.find(metric.name()); found != owner->second.end()) {
                path = &found->second;
            }
        }
        // Aliases are shared by all devices, so the owner is compared too: a command on one
        // device's topic cannot write another device's metric.
        if (path == nullptr || metrics_.at(*path).device != device) {
            ++counters_.commands_ignored;
            out.log.push_back("command for unknown metric '" + metric.name() + "' (alias " +
                              std::to_string(metric.alias()) + ") ignored");
            continue;
        }
        const Metric& target = metrics_.at(*path);
        try {
            Variant value = metric_value(metric, target.definition.datatype);
            if (target.definition.datatype == DateTime && value.is_string()) {
                // DSA time text with an offset, as DSA writes it.
                std::string text = value.get_string();
                // Example: "2024-01-01T00:00:00Z" becomes "2024-01-01T00:00:00+00:00".
                if (!text.empty() && text.back() == 'Z') {
                    text.pop_back();
                    text += "+00:00";
                }
                value = Variant(text);
            }
            out.writes.push_back(EdgeWrite{*path, std::move(value)});
        } catch (const PayloadError& e) {
            ++counters_.commands_ignored;
            out.log.push_back("command for metric '" + target.name + "' ignored: " + e.what());
        }
    }
}

EdgeOutput EdgeNode::on_message(const std::string& topic_text, const std::string& payload_bytes,
                                Clock::time_point now) {
    EdgeOutput out;
    if (!settings_.primary_host.empty() && topic_text == state_topic()) {
        Variant state;
        try {
            state = tervik::pellum_sdk::json::from_json_string(payload_bytes);
        } catch (const std::exception&) {
        }
        // Text that is not JSON leaves `state` null, so it ends in the same log line as JSON
        // without a boolean "online".
        const Variant* online = state.is_map() ? state.find("online") : nullptr;
        if (online == nullptr || !online->is_bool()) {
            out.log.push_back("STATE of the primary host that is no {\"online\": ...} ignored");
            return out;
        }
        const Variant* stamp = state.find("timestamp");
        const std::uint64_t ts = stamp != nullptr && stamp->is_number() && stamp->get_number() > 0
                                     ? static_cast<std::uint64_t>(stamp->get_number())
                                     : 0;
        // With 2000 already seen, a STATE of 1500 is ignored and one of 2000 still counts. A STATE
        // without a usable timestamp gives 0 and is always accepted.
        if (ts != 0 && ts < host_timestamp_) {
            return out; // an older STATE than the one that counts
        }
        host_timestamp_ = std::max(host_timestamp_, ts);
        if (online->get_bool()) {
            host_online_ = true;
        } else if (host_online_) {
            host_online_ = false;
            if (session_) {
                // The host went away: end the session; data is stored until it is back.
                spb::Payload death;
                death.ParseFromString(death_payload());
                out.publishes.push_back(
                    Publish{topic("NDEATH"), death.SerializeAsString(), 0, false});
                // Counted here because NDEATH bypasses next_payload(): it carries no sequence
                // number. Ending the session makes the return of the host start with full births.
                ++counters_.messages;
                session_ = false;
            }
        }
        return out;
    }
    std::string device;
    const std::string node_command = topic("NCMD");
    // The trailing slash makes the rest of the topic exactly the device name:
    // "spBv1.0/G/DCMD/E/line1" gives "line1".
    const std::string device_command = topic("DCMD") + "/";
    if (topic_text == node_command) {
        device.clear();
    } else if (topic_text.compare(0, device_command.size(), device_command) == 0 &&
               settings_.devices == DeviceSplit::Children) {
        device = topic_text.substr(device_command.size());
    } else {
        return out;
    }
    ++counters_.commands;
    spb::Payload payload;
    if (!payload.ParseFromString(payload_bytes)) {
        ++counters_.commands_ignored;
        out.log.push_back("command on " + topic_text + " that is no Sparkplug B payload ignored");
        return out;
    }
    (void)now;
    command(device, payload, out);
    return out;
}

} // namespace sparkplug
