/*
 * Gives checked access to the value a Variant holds, and compares and prints it. The typed getters
 * look for exactly one alternative in data_ and throw through wrong_type() on a mismatch; only
 * get_number() converts. Maps sit inside a MapBox, so map access goes through the box. For lookups
 * that must neither throw nor insert there is find(), while operator[] is the one that builds maps
 * up.
 */
#include "pellum_sdk/variant.h"

#include "pellum_sdk/error.h"
#include "pellum_sdk/json.h"

#include <ostream>
#include <sstream>

namespace tervik::pellum_sdk {
namespace {

// Being noreturn lets the getters end with this call and no return value. The actual type is
// printed by the operator below, which calls the three numeric types "number", so get_int() on a
// UInt reports "expected int, got number".
[[noreturn]] void wrong_type(const char* expected, Variant::VariantType actual) {
    std::ostringstream text;
    text << "expected " << expected << ", got " << actual;
    throw exception(errc::wrong_value_type, text.str());
}

} // namespace

bool Variant::get_bool() const {
    if (auto* v = std::get_if<bool>(&data_)) return *v;
    wrong_type("bool", get_type());
}
// No conversion takes place, even when the value would fit: a UInt holding 5 throws here.
std::int64_t Variant::get_int() const {
    if (auto* v = std::get_if<std::int64_t>(&data_)) return *v;
    wrong_type("int", get_type());
}
std::uint64_t Variant::get_uint() const {
    if (auto* v = std::get_if<std::uint64_t>(&data_)) return *v;
    wrong_type("uint", get_type());
}
double Variant::get_double() const {
    if (auto* v = std::get_if<double>(&data_)) return *v;
    wrong_type("double", get_type());
}
// Accepts all three numeric types. Integers beyond 2^53 may be rounded: 9007199254740993 comes
// back as 9007199254740992.
double Variant::get_number() const {
    switch (get_type()) {
    case VariantType::Int: return static_cast<double>(std::get<std::int64_t>(data_));
    case VariantType::UInt: return static_cast<double>(std::get<std::uint64_t>(data_));
    case VariantType::Double: return std::get<double>(data_);
    default: wrong_type("number", get_type());
    }
}
const std::string& Variant::get_string() const {
    if (auto* v = std::get_if<std::string>(&data_)) return *v;
    wrong_type("string", get_type());
}
std::string& Variant::get_string() {
    if (auto* v = std::get_if<std::string>(&data_)) return *v;
    wrong_type("string", get_type());
}
// One shared map that lives until the program ends, so a reference to it does not dangle when a
// box goes away.
const Variant::MapType& Variant::MapBox::empty() noexcept {
    static const MapType none;
    return none;
}

// Delegates to equals(), which must keep its own Map case: if maps fell through to its data_
// comparison, that would call this operator again and the two would recurse without end.
bool Variant::MapBox::operator==(const MapBox& other) const {
    return Variant(get()).equals(Variant(other.get()));
}

const Variant::MapType& Variant::get_map() const {
    if (auto* v = std::get_if<MapBox>(&data_)) return v->get();
    wrong_type("map", get_type());
}
// Unlike operator[], this throws on null instead of turning it into a map.
Variant::MapType& Variant::get_map() {
    if (auto* v = std::get_if<MapBox>(&data_)) return v->get();
    wrong_type("map", get_type());
}
const Variant::ArrayType& Variant::get_array() const {
    if (auto* v = std::get_if<ArrayType>(&data_)) return *v;
    wrong_type("array", get_type());
}
Variant::ArrayType& Variant::get_array() {
    if (auto* v = std::get_if<ArrayType>(&data_)) return *v;
    wrong_type("array", get_type());
}

// Writes as a side effect: null becomes an empty map and a missing key is inserted. Use find() for
// reading. Anything else that is not a map throws.
Variant& Variant::operator[](const std::string& key) {
    if (is_null()) {
        data_.emplace<MapBox>();
    }
    return get_map()[key];
}

bool Variant::has(const std::string& key) const { return find(key) != nullptr; }

// Returns nullptr both for a missing key and for a Variant that is not a map. A key holding null
// gives a valid pointer, so callers that treat the two alike must also test is_null(). The pointer
// refers to the stored value and must not outlive it.
const Variant* Variant::find(const std::string& key) const {
    auto* box = std::get_if<MapBox>(&data_);
    if (box == nullptr) {
        return nullptr;
    }
    const MapType& m = box->get();
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

// Types must match before values are compared, so Int 1, UInt 1 and Double 1.0 are all unequal. A
// Double NaN is unequal even to itself.
bool Variant::equals(const Variant& other) const {
    if (get_type() != other.get_type()) {
        return false;
    }
    switch (get_type()) {
    case VariantType::Map: {
        const auto& a = get_map();
        const auto& b = other.get_map();
        // Equal sizes let the loop advance both iterators while testing only one for the end; the
        // pairing relies on both maps iterating in the same key order.
        if (a.size() != b.size()) return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia->first != ib->first || !ia->second.equals(ib->second)) return false;
        }
        return true;
    }
    case VariantType::Array: {
        const auto& a = get_array();
        const auto& b = other.get_array();
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!a[i].equals(b[i])) return false;
        }
        return true;
    }
    default:
        return data_ == other.data_;
    }
}

std::ostream& operator<<(std::ostream& os, const Variant& v) { return os << json::to_json_string(v, false); }

std::ostream& operator<<(std::ostream& os, Variant::VariantType t) {
    switch (t) {
    case Variant::VariantType::Null: return os << "null";
    case Variant::VariantType::Bool: return os << "bool";
    case Variant::VariantType::Int:
    case Variant::VariantType::UInt:
    case Variant::VariantType::Double: return os << "number";
    case Variant::VariantType::String: return os << "string";
    case Variant::VariantType::Map: return os << "map";
    case Variant::VariantType::Array: return os << "array";
    }
    return os << "unknown(" << static_cast<int>(t) << ")";
}

} // namespace tervik::pellum_sdk
