#pragma once

#include "sparkplug_b.pb.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>
#include <stdexcept>
#include <string>

// Sparkplug B payloads: parsing, metric values as DSA values and back, and the commands a host
// sends (NCMD rebirth, NCMD/DCMD writes). Pure functions, safe from any thread.
namespace sparkplug {

enum DataType : std::uint32_t {
    Unknown = 0,
    Int8 = 1, Int16 = 2, Int32 = 3, Int64 = 4,
    UInt8 = 5, UInt16 = 6, UInt32 = 7, UInt64 = 8,
    Float = 9, Double = 10, Boolean = 11, String = 12, DateTime = 13, Text = 14, UUID = 15,
    DataSet = 16, Bytes = 17, File = 18, Template = 19, PropertySet = 20, PropertySetList = 21,
    Int8Array = 22, Int16Array = 23, Int32Array = 24, Int64Array = 25,
    UInt8Array = 26, UInt16Array = 27, UInt32Array = 28, UInt64Array = 29,
    FloatArray = 30, DoubleArray = 31, BooleanArray = 32, StringArray = 33, DateTimeArray = 34,
};

// A payload or metric that does not follow the payload rules (bad protobuf, a value of the wrong
// kind for its datatype, a bad array encoding, an unknown datatype).
class PayloadError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Throws PayloadError when `size` bytes at `data` are no payload.
spb::Payload parse(const std::uint8_t* data, std::size_t size);

// The DSA node type of a datatype: numbers Number, Boolean Bool, String/Text/UUID String,
// DateTime Time, Bytes/File Binary, DataSet Map, arrays Array. Throws PayloadError for an
// unknown datatype and for Template (a folder, no value).
tervik::pellum_sdk::ValueType value_type(std::uint32_t datatype);

// The metric's value as a DSA value under `datatype` (the metric's own datatype, or the one its
// birth gave): null when is_null is set; DateTime as ISO 8601 text in UTC with milliseconds;
// Bytes and File as the DSA binary text; DataSet as {"columns": [...], "types": [...],
// "rows": [[...], ...]}; arrays as DSA arrays. Throws PayloadError when the value does not fit.
tervik::pellum_sdk::Variant metric_value(const spb::Payload::Metric& metric,
                                         std::uint32_t datatype);

// Whether `text` is well-formed UTF-8 without U+0000 (names and texts must be, to become DSA
// names and values).
bool is_text(const std::string& text);

// Milliseconds since the epoch as DSA time text: "2026-12-15T21:52:36.123Z".
std::string format_time(std::uint64_t milliseconds);

// What a BIRTH says about a metric besides its value, read from its property set: the
// engineering unit ("engUnit" or "unit"), low/high limits ("engLow"/"engHigh" or "min"/"max")
// and description ("description" or "documentation"); names compared without case.
struct MetricProperties {
    std::string unit;
    std::optional<double> low;
    std::optional<double> high;
    std::string description;
};
MetricProperties metric_properties(const spb::Payload::Metric& metric);

// The NCMD that asks an edge node for a new birth: "Node Control/Rebirth" = true.
std::string encode_rebirth(std::chrono::system_clock::time_point now);

// Whether encode_write can write a metric of `datatype`: numbers, Boolean, String, Text, UUID and
// Bytes (not DateTime, DataSet, File, Template nor arrays).
bool is_writable_datatype(std::uint32_t datatype);

// An NCMD/DCMD writing one metric: its name, alias (when it has one), datatype and `value`
// converted to that datatype. Throws PayloadError when the value does not fit the datatype
// (text that is no number, a number out of range) or the datatype cannot be written. UInt32 goes
// into long_value, as the reference implementations write it (and some libraries read it only
// there); Int8 to Int32, UInt8 and UInt16 into int_value.
std::string encode_write(const std::string& name, std::optional<std::uint64_t> alias,
                         std::uint32_t datatype, const tervik::pellum_sdk::Variant& value,
                         std::chrono::system_clock::time_point now);

} // namespace sparkplug
