/*
 * Converts between Sparkplug B protobuf payloads and DSA values, in both directions. Inbound,
 * parse turns message bytes into a Payload, value_type maps a datatype number to a node's value
 * type, and metric_value picks the scalar, array, data set or binary reader by that number. The
 * datatype is an argument beside the metric, so it may come from somewhere other than the message
 * being read. Outbound, encode_write and encode_rebirth each build and serialize a payload of one
 * metric. No state is kept between calls; input that does not fit ends in a PayloadError, while
 * unusable metric properties are dropped without an error.
 */
#include "sparkplug_payload.h"

#include "payload.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <pellum_sdk/crypto.h>
#include <vector>

using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;
using Metric = spb::Payload::Metric;

namespace sparkplug {
namespace {

// The largest array a metric may carry, in elements; a bytes value holds at most what the
// MQTT message held, so this only bounds the DSA form of tiny elements (booleans).
constexpr std::size_t MAX_ARRAY_ELEMENTS = 1u << 20;

// Being noreturn, it can end a non-void function or a switch default without a return statement
// after it, as array_value and scalar_value do.
[[noreturn]] void fail(const std::string& text) { throw PayloadError(text); }

// Texts go to DSA as they are: well-formed UTF-8 only.
const std::string& checked_text(const std::string& text) {
    // Returns the very reference it was given, so a temporary argument, such as the substr in
    // array_value, must be used up within the same full expression.
    if (!is_text(text)) {
        fail("text that is no well-formed UTF-8");
    }
    return text;
}

// Expects a time at or after the clock's epoch, since a negative count would wrap in the unsigned
// result. Fractions of a millisecond are cut off, not rounded.
std::uint64_t ms_of(std::chrono::system_clock::time_point time) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

// Signed values travel two's-complement in the unsigned fields; the low bits carry the value
// whether the sender sign-extended or not.
Variant signed_value(std::uint64_t raw, std::uint32_t datatype) {
    // Each narrowing goes through the unsigned type of the target width first, then reinterprets
    // the sign. For Int8, raw 0xFB and raw 0xFFFFFFFB both keep the low byte 0xFB and give -5.
    switch (datatype) {
    case Int8:
        return Variant(static_cast<int>(static_cast<std::int8_t>(static_cast<std::uint8_t>(raw))));
    case Int16:
        return Variant(
            static_cast<int>(static_cast<std::int16_t>(static_cast<std::uint16_t>(raw))));
    case Int32:
        return Variant(static_cast<long long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw))));
    default:
        return Variant(static_cast<long long>(static_cast<std::int64_t>(raw)));
    }
}

Variant unsigned_value(std::uint64_t raw, std::uint32_t datatype) {
    // Bits above the datatype's width are dropped, not refused: raw 0x1FF as UInt8 gives 255.
    switch (datatype) {
    case UInt8:
        return Variant(static_cast<unsigned long long>(static_cast<std::uint8_t>(raw)));
    case UInt16:
        return Variant(static_cast<unsigned long long>(static_cast<std::uint16_t>(raw)));
    case UInt32:
        return Variant(static_cast<unsigned long long>(static_cast<std::uint32_t>(raw)));
    default:
        return Variant(static_cast<unsigned long long>(raw));
    }
}

// Builds the number byte by byte, so the result does not depend on the byte order of the machine:
// bytes 34 12 (hex) read as a 16-bit value give 0x1234. The caller must make sure that sizeof(T)
// bytes exist from offset on.
template <typename T> T read_le(const std::string& bytes, std::size_t offset) {
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Without the cast to unsigned char a byte of 0x80 or more could sign-extend and set all
        // the bits above it.
        raw |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    T value;
    if constexpr (sizeof(T) == 8) {
        std::memcpy(&value, &raw, 8);
    } else {
        // The copy has to start from an integer exactly as wide as T; copying the first bytes of
        // the 64-bit raw would pick its high, empty end on a big-endian machine. memcpy then
        // carries the bits over unchanged, which is what float needs.
        const auto narrow = static_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                                           std::conditional_t<sizeof(T) == 2,
                                                                              std::uint16_t,
                                                                              std::uint8_t>>>(raw);
        std::memcpy(&value, &narrow, sizeof(T));
    }
    return value;
}

// Splits packed elements of one width; make turns each into a Variant, so the caller chooses the
// DSA number type.
template <typename T, typename Make>
Variant fixed_array(const std::string& bytes, Make make) {
    // Checked before the loop because read_le does no bounds check: 6 bytes as 4-byte elements
    // leave a remainder of 2 and are refused, while 0 bytes pass and give an empty array.
    if (bytes.size() % sizeof(T) != 0) {
        fail("array of " + std::to_string(bytes.size()) + " bytes is no whole number of " +
             std::to_string(sizeof(T)) + "-byte elements");
    }
    Variant::ArrayType items;
    items.reserve(bytes.size() / sizeof(T));
    for (std::size_t offset = 0; offset < bytes.size(); offset += sizeof(T)) {
        items.push_back(make(read_le<T>(bytes, offset)));
    }
    return Variant(std::move(items));
}

// Numbers and times share fixed_array; booleans and strings have layouts of their own. Empty bytes
// give an empty array, except for booleans, which need at least their four-byte count.
Variant array_value(const std::string& bytes, std::uint32_t datatype) {
    switch (datatype) {
    case Int8Array:
        return fixed_array<std::int8_t>(bytes, [](std::int8_t v) { return Variant(static_cast<int>(v)); });
    case Int16Array:
        return fixed_array<std::int16_t>(bytes, [](std::int16_t v) { return Variant(static_cast<int>(v)); });
    case Int32Array:
        return fixed_array<std::int32_t>(bytes, [](std::int32_t v) { return Variant(static_cast<long long>(v)); });
    case Int64Array:
        return fixed_array<std::int64_t>(bytes, [](std::int64_t v) { return Variant(static_cast<long long>(v)); });
    case UInt8Array:
        return fixed_array<std::uint8_t>(bytes, [](std::uint8_t v) { return Variant(static_cast<unsigned>(v)); });
    case UInt16Array:
        return fixed_array<std::uint16_t>(bytes, [](std::uint16_t v) { return Variant(static_cast<unsigned>(v)); });
    case UInt32Array:
        return fixed_array<std::uint32_t>(bytes, [](std::uint32_t v) { return Variant(static_cast<unsigned long long>(v)); });
    case UInt64Array:
        return fixed_array<std::uint64_t>(bytes, [](std::uint64_t v) { return Variant(static_cast<unsigned long long>(v)); });
    case FloatArray:
        return fixed_array<float>(bytes, [](float v) { return Variant(static_cast<double>(v)); });
    case DoubleArray:
        return fixed_array<double>(bytes, [](double v) { return Variant(v); });
    case DateTimeArray:
        return fixed_array<std::int64_t>(bytes, [](std::int64_t v) {
            // A time before the epoch has no form in format_time, which takes an unsigned count.
            // It becomes null rather than being left out, so later elements keep their index.
            return v < 0 ? Variant() : Variant(format_time(static_cast<std::uint64_t>(v)));
        });
    case BooleanArray: {
        // A little-endian count, then the values as bits, the first in the high bit.
        if (bytes.size() < 4) {
            fail("boolean array without its count");
        }
        const auto count = read_le<std::uint32_t>(bytes, 0);
        // The limit is tested first, as count + 7 could wrap in 32 bits: 0xFFFFFFFF + 7 is 6,
        // which would ask for 0 bytes and pass. Rounding up gives the bytes needed, so 10 values
        // need (10 + 7) / 8 = 2. Surplus bytes are tolerated, and the reserve below stays bounded.
        if (count > MAX_ARRAY_ELEMENTS || (count + 7u) / 8u > bytes.size() - 4) {
            fail("boolean array of " + std::to_string(count) + " values in " +
                 std::to_string(bytes.size() - 4) + " bytes");
        }
        Variant::ArrayType items;
        items.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Value 9 sits in byte 4 + 9 / 8 = 5, shifted right by 7 - 9 % 8 = 6, which is the
            // second highest bit.
            const auto byte = static_cast<unsigned char>(bytes[4 + i / 8]);
            items.emplace_back(((byte >> (7 - i % 8)) & 1u) != 0);
        }
        return Variant(std::move(items));
    }
    case StringArray: {
        // Texts, each ended by a zero byte.
        Variant::ArrayType items;
        std::size_t start = 0;
        // The bytes of "a", zero, "b", zero give two texts. A zero byte directly at start gives an
        // empty text, so empty elements survive in place.
        while (start < bytes.size()) {
            const auto end = bytes.find('\0', start);
            if (end == std::string::npos) {
                fail("string array without its final zero byte");
            }
            items.emplace_back(checked_text(bytes.substr(start, end - start)));
            start = end + 1;
        }
        return Variant(std::move(items));
    }
    default:
        fail("datatype " + std::to_string(datatype) + " is no array type");
    }
}

std::string text_of_datatype(std::uint32_t datatype) { return "datatype " + std::to_string(datatype); }

// A metric, a data set cell and a property share the value fields this reads.
template <typename Message> Variant scalar_value(const Message& m, std::uint32_t datatype) {
    // Senders differ in which field carries a number, so the numeric cases accept a second field
    // when the usual one is absent. A case that finds no field it knows breaks out to the failure
    // at the end; nothing is converted between numbers, booleans and texts.
    switch (datatype) {
    case Int8:
    case Int16:
    case Int32:
        if (m.has_int_value()) {
            return signed_value(m.int_value(), datatype);
        }
        if (m.has_long_value()) {
            return signed_value(m.long_value(), datatype);
        }
        break;
    case Int64:
        if (m.has_long_value()) {
            return signed_value(m.long_value(), datatype);
        }
        if (m.has_int_value()) {
            // A 32-bit field has to be sign-extended before it is read as 64 bits: 0xFFFFFFFF must
            // give -1, not 4294967295.
            return signed_value(static_cast<std::uint64_t>(static_cast<std::int32_t>(m.int_value())), datatype);
        }
        break;
    case UInt8:
    case UInt16:
    case UInt32:
    case UInt64:
        if (m.has_int_value()) {
            return unsigned_value(m.int_value(), datatype);
        }
        if (m.has_long_value()) {
            return unsigned_value(m.long_value(), datatype);
        }
        break;
    case Float:
        if (m.has_float_value()) {
            return Variant(static_cast<double>(m.float_value()));
        }
        if (m.has_double_value()) {
            // The double is passed on at full precision, not rounded to float.
            return Variant(m.double_value());
        }
        break;
    case Double:
        if (m.has_double_value()) {
            return Variant(m.double_value());
        }
        if (m.has_float_value()) {
            return Variant(static_cast<double>(m.float_value()));
        }
        break;
    case Boolean:
        if (m.has_boolean_value()) {
            return Variant(m.boolean_value());
        }
        break;
    case String:
    case Text:
    case UUID:
        if (m.has_string_value()) {
            return Variant(checked_text(m.string_value()));
        }
        break;
    case DateTime:
        if (m.has_long_value()) {
            return Variant(format_time(m.long_value()));
        }
        break;
    default:
        // Reached by the array, binary and data set types among others. metric_value sends those
        // elsewhere, but a data set column may declare one, and a filled cell in it then fails
        // here.
        fail(text_of_datatype(datatype) + " has no value of its own");
    }
    fail("value does not fit " + text_of_datatype(datatype));
}

// Gives a map of "columns", "types" and "rows", where each row is an array of cells in column
// order. One bad cell or row refuses the whole set.
Variant dataset_value(const spb::Payload::DataSet& set) {
    const auto columns = static_cast<std::size_t>(set.columns_size());
    // Names and types are parallel lists, and the loops below index both by the same column
    // number, so 3 names with 2 types must stop here. The declared column count is optional and
    // compared when present.
    if (static_cast<std::size_t>(set.types_size()) != columns ||
        (set.has_num_of_columns() && set.num_of_columns() != columns)) {
        fail("data set with " + std::to_string(columns) + " columns and " +
             std::to_string(set.types_size()) + " types");
    }
    Variant::ArrayType names;
    Variant::ArrayType types;
    for (std::size_t c = 0; c < columns; ++c) {
        names.emplace_back(checked_text(set.columns(static_cast<int>(c))));
        types.emplace_back(static_cast<unsigned>(set.types(static_cast<int>(c))));
    }
    Variant::ArrayType rows;
    rows.reserve(static_cast<std::size_t>(set.rows_size()));
    for (const auto& row : set.rows()) {
        // A short row would make the cell loop read past its elements, and a long one would lose
        // cells unnoticed.
        if (static_cast<std::size_t>(row.elements_size()) != columns) {
            fail("data set row of " + std::to_string(row.elements_size()) + " cells for " +
                 std::to_string(columns) + " columns");
        }
        Variant::ArrayType cells;
        for (std::size_t c = 0; c < columns; ++c) {
            const auto& cell = row.elements(static_cast<int>(c));
            // An empty cell becomes null without a look at its column's type, so the remaining
            // cells stay under their columns.
            cells.push_back(cell.value_case() == spb::Payload::DataSet::DataSetValue::VALUE_NOT_SET
                                ? Variant()
                                : scalar_value(cell, set.types(static_cast<int>(c))));
        }
        rows.emplace_back(std::move(cells));
    }
    Variant::MapType table;
    table["columns"] = Variant(std::move(names));
    table["types"] = Variant(std::move(types));
    table["rows"] = Variant(std::move(rows));
    return Variant(std::move(table));
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes of 0x80 and above would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads a property as a number whichever field it came in; nullopt means null, absent or not
// numeric.
std::optional<double> property_number(const spb::Payload::PropertyValue& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    switch (value.value_case()) {
    case spb::Payload::PropertyValue::kIntValue:
        // The field is unsigned on the wire, so the declared type decides the sign: 4294967295
        // stays so as UInt32 but means -1 as Int32. The range test relies on UInt8 to UInt64 being
        // consecutive numbers. A type outside that range is read as signed.
        return value.type() >= UInt8 && value.type() <= UInt64
                   ? static_cast<double>(value.int_value())
                   : static_cast<double>(static_cast<std::int32_t>(value.int_value()));
    case spb::Payload::PropertyValue::kLongValue:
        return value.type() == UInt64 ? static_cast<double>(value.long_value())
                                      : static_cast<double>(static_cast<std::int64_t>(value.long_value()));
    case spb::Payload::PropertyValue::kFloatValue:
        return static_cast<double>(value.float_value());
    case spb::Payload::PropertyValue::kDoubleValue:
        return value.double_value();
    case spb::Payload::PropertyValue::kStringValue: {
        char* end = nullptr;
        const double parsed = std::strtod(value.string_value().c_str(), &end);
        // The whole text must be a number: "80" gives 80, while "80 bar", an empty text and "inf"
        // give nothing.
        if (end != value.string_value().c_str() && *end == '\0' && std::isfinite(parsed)) {
            return parsed;
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// The DSA value of a write as the integer a datatype holds; throws when it does not fit.
std::int64_t write_integer(const Variant& value, std::int64_t low, std::int64_t high) {
    long double number = 0;
    // The integer, double and boolean forms meet in one type so that a single range check serves
    // them, with both bounds included. For Int8, 127 passes and 128 is refused.
    if (value.is_int()) {
        number = static_cast<long double>(value.get_int());
    } else if (value.is_uint()) {
        number = static_cast<long double>(value.get_uint());
    } else if (value.is_double()) {
        number = static_cast<long double>(value.get_double());
        // A fraction is refused rather than rounded: 3.0 is written as 3, 3.5 throws. The finite
        // test also keeps NaN away from the range check, where both comparisons would be false.
        if (!std::isfinite(value.get_double()) || std::trunc(value.get_double()) != value.get_double()) {
            fail("value is no whole number");
        }
    } else if (value.is_bool()) {
        // A boolean counts as 1 or 0 for an integer metric; the reverse, a number for a Boolean
        // metric, is refused in encode_write.
        number = value.get_bool() ? 1 : 0;
    } else {
        fail("value is no number");
    }
    if (number < static_cast<long double>(low) || number > static_cast<long double>(high)) {
        fail("value out of range");
    }
    return static_cast<std::int64_t>(number);
}

// Handles unsigned and large double values itself, because write_integer ends at the signed 64-bit
// maximum and UInt64 goes beyond it.
std::uint64_t write_unsigned(const Variant& value, std::uint64_t high) {
    if (value.is_uint()) {
        if (value.get_uint() > high) {
            fail("value out of range");
        }
        return value.get_uint();
    }
    // The upper bound is 2^64 and excluded, since the largest 64-bit value has no exact double and
    // converting 2^64 itself would be undefined. Doubles that fail a test here go on to
    // write_integer, which refuses them with the fitting message: -1.0 is out of range, 1.5 is no
    // whole number.
    if (value.is_double() && value.get_double() >= 0 &&
        value.get_double() < 18446744073709551616.0 &&
        std::trunc(value.get_double()) == value.get_double()) {
        const auto v = static_cast<std::uint64_t>(value.get_double());
        if (v > high) {
            fail("value out of range");
        }
        return v;
    }
    // The low bound of 0 rejects negative integers before the cast to unsigned could turn them
    // into huge ones. The datatype's own limit follows: 300 gets through here but fails for UInt8.
    const std::int64_t v = write_integer(value, 0, std::numeric_limits<std::int64_t>::max());
    if (static_cast<std::uint64_t>(v) > high) {
        fail("value out of range");
    }
    return static_cast<std::uint64_t>(v);
}

double write_double(const Variant& value) {
    if (!value.is_number()) {
        fail("value is no number");
    }
    return value.get_number();
}

} // namespace

// The non-throwing form of the check: checked_text turns a false into an error, metric_properties
// just ignores the text.
bool is_text(const std::string& text) {
    return is_text_payload(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

spb::Payload parse(const std::uint8_t* data, std::size_t size) {
    spb::Payload payload;
    // ParseFromArray takes an int, so the size is tested before the cast; a larger one could turn
    // negative or be cut.
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !payload.ParseFromArray(data, static_cast<int>(size))) {
        fail("no Sparkplug B payload (" + std::to_string(size) + " bytes)");
    }
    return payload;
}

ValueType value_type(std::uint32_t datatype) {
    switch (datatype) {
    case Int8: case Int16: case Int32: case Int64:
    case UInt8: case UInt16: case UInt32: case UInt64:
    case Float: case Double:
        return ValueType::Number;
    case Boolean:
        return ValueType::Bool;
    case String: case Text: case UUID:
        return ValueType::String;
    case DateTime:
        return ValueType::Time;
    case Bytes: case File:
        return ValueType::Binary;
    case DataSet:
        return ValueType::Map;
    default:
        // Relies on the array datatypes being numbered without gaps from Int8Array to
        // DateTimeArray; metric_value repeats the same test.
        if (datatype >= Int8Array && datatype <= DateTimeArray) {
            return ValueType::Array;
        }
        fail(text_of_datatype(datatype) + " has no DSA value type");
    }
}

Variant metric_value(const Metric& metric, std::uint32_t datatype) {
    value_type(datatype); // refuses unknown datatypes and Template
    // Comes after the datatype check, so a null metric of an unknown datatype still throws, while
    // a null of a known one is a valid null value.
    if (metric.is_null() || metric.value_case() == Metric::VALUE_NOT_SET) {
        return Variant();
    }
    switch (datatype) {
    case Bytes:
    case File:
        if (!metric.has_bytes_value()) {
            fail("value does not fit " + text_of_datatype(datatype));
        }
        // DSA carries binary as an encoded string; encode_write undoes this with decode_dsa_binary
        // for a value in that form.
        return Variant(tervik::pellum_sdk::encode_dsa_binary(std::vector<std::uint8_t>(
            metric.bytes_value().begin(), metric.bytes_value().end())));
    case DataSet:
        if (!metric.has_dataset_value()) {
            fail("value does not fit " + text_of_datatype(datatype));
        }
        return dataset_value(metric.dataset_value());
    default:
        if (datatype >= Int8Array && datatype <= DateTimeArray) {
            if (!metric.has_bytes_value()) {
                fail("value does not fit " + text_of_datatype(datatype));
            }
            return array_value(metric.bytes_value(), datatype);
        }
        return scalar_value(metric, datatype);
    }
}

// Gives UTC with exactly three fraction digits: 1500 becomes 1970-01-01T00:00:01.500Z. Larger
// times are clamped to the last millisecond of year 9999 instead of failing.
std::string format_time(std::uint64_t milliseconds) {
    // Beyond year 9999 the text would no longer be ISO 8601.
    constexpr std::uint64_t LAST = 253402300799999ull;
    milliseconds = std::min(milliseconds, LAST);
    const auto seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm parts{};
    // Fills a local struct; plain gmtime would share a static one between threads.
    gmtime_r(&seconds, &parts);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03uZ", static_cast<unsigned>(milliseconds % 1000));
    return std::string(text, length) + millis;
}

MetricProperties metric_properties(const Metric& metric) {
    MetricProperties result;
    if (!metric.has_properties()) {
        return result;
    }
    const auto& set = metric.properties();
    // Keys and values are parallel lists that may differ in length, and surplus entries on either
    // side are ignored.
    const int count = std::min(set.keys_size(), set.values_size());
    for (int i = 0; i < count; ++i) {
        // Keys match whatever their case, so "EngUnit" and "engunit" are the same. When several
        // keys name the same property, the later one wins.
        const std::string key = lower(set.keys(i));
        const auto& value = set.values(i);
        if (key == "engunit" || key == "unit" || key == "units") {
            if (value.has_string_value() && is_text(value.string_value())) {
                result.unit = value.string_value();
            }
        } else if (key == "englow" || key == "min") {
            // Unlike the texts, a range limit is assigned even when it cannot be read, so a later
            // unusable entry clears an earlier limit.
            result.low = property_number(value);
        } else if (key == "enghigh" || key == "max") {
            result.high = property_number(value);
        } else if (key == "description" || key == "documentation" || key == "tooltip") {
            if (value.has_string_value() && is_text(value.string_value())) {
                result.description = value.string_value();
            }
        }
    }
    return result;
}

// The command is a Boolean metric with this fixed name set to true. No alias is sent, so it does
// not depend on a known birth.
std::string encode_rebirth(std::chrono::system_clock::time_point now) {
    spb::Payload payload;
    payload.set_timestamp(ms_of(now));
    auto* metric = payload.add_metrics();
    metric->set_name("Node Control/Rebirth");
    metric->set_timestamp(ms_of(now));
    metric->set_datatype(Boolean);
    metric->set_boolean_value(true);
    return payload.SerializeAsString();
}

bool is_writable_datatype(std::uint32_t datatype) {
    // Must agree with the cases in encode_write. The range covers the integers, Float, Double and
    // Boolean; DateTime is numbered between String and Text, which is why the text types are
    // listed one by one.
    return (datatype >= Int8 && datatype <= Boolean) || datatype == String || datatype == Text ||
           datatype == UUID || datatype == Bytes;
}

// Throws PayloadError when the value does not fit the datatype, before anything is serialized, so
// the caller gets either a complete payload or none.
std::string encode_write(const std::string& name, std::optional<std::uint64_t> alias,
                         std::uint32_t datatype, const Variant& value,
                         std::chrono::system_clock::time_point now) {
    spb::Payload payload;
    payload.set_timestamp(ms_of(now));
    auto* metric = payload.add_metrics();
    metric->set_name(name);
    // The alias goes beside the name, not in place of it.
    if (alias) {
        metric->set_alias(*alias);
    }
    metric->set_timestamp(ms_of(now));
    metric->set_datatype(datatype);
    // A null carries the flag and no value field. It has to return before the switch, whose cases
    // would refuse it as no number, boolean or text.
    if (value.is_null()) {
        metric->set_is_null(true);
        return payload.SerializeAsString();
    }
    switch (datatype) {
    case Int8:
        // A negative number is widened to 32 bits in two's complement: -5 is sent as 0xFFFFFFFB,
        // which signed_value reads back as -5 from the low byte.
        metric->set_int_value(static_cast<std::uint32_t>(static_cast<std::int32_t>(write_integer(value, -128, 127))));
        break;
    case Int16:
        metric->set_int_value(static_cast<std::uint32_t>(static_cast<std::int32_t>(write_integer(value, -32768, 32767))));
        break;
    case Int32:
        metric->set_int_value(static_cast<std::uint32_t>(static_cast<std::int32_t>(
            write_integer(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()))));
        break;
    case Int64:
        metric->set_long_value(static_cast<std::uint64_t>(write_integer(
            value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())));
        break;
    case UInt8:
        metric->set_int_value(static_cast<std::uint32_t>(write_unsigned(value, 0xffu)));
        break;
    case UInt16:
        metric->set_int_value(static_cast<std::uint32_t>(write_unsigned(value, 0xffffu)));
        break;
    case UInt32:
        metric->set_long_value(write_unsigned(value, 0xffffffffu));
        // Sent in the 64-bit field, unlike the narrower unsigned types; scalar_value reads UInt32
        // from either field.
        break;
    case UInt64:
        metric->set_long_value(write_unsigned(value, std::numeric_limits<std::uint64_t>::max()));
        break;
    case Float:
        metric->set_float_value(static_cast<float>(write_double(value)));
        break;
    case Double:
        metric->set_double_value(write_double(value));
        break;
    case Boolean:
        if (!value.is_bool()) {
            fail("value is no boolean");
        }
        metric->set_boolean_value(value.get_bool());
        break;
    case String:
    case Text:
    case UUID:
        if (!value.is_string()) {
            fail("value is no text");
        }
        metric->set_string_value(value.get_string());
        break;
    case Bytes:
        if (!value.is_string()) {
            fail("value is no binary");
        }
        // A string in DSA's binary form is decoded to its bytes; any other string is sent as its
        // own bytes, so plain text can be written to a Bytes metric.
        if (tervik::pellum_sdk::is_dsa_binary(value.get_string())) {
            const auto bytes = tervik::pellum_sdk::decode_dsa_binary(value.get_string());
            metric->set_bytes_value(std::string(bytes.begin(), bytes.end()));
        } else {
            metric->set_bytes_value(value.get_string());
        }
        break;
    default:
        // Reached by DateTime, File, DataSet and the arrays, for which is_writable_datatype is
        // false. A datatype added to one of the two places needs adding to the other.
        fail(text_of_datatype(datatype) + " cannot be written");
    }
    return payload.SerializeAsString();
}

} // namespace sparkplug
