#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tervik::pellum_sdk {

// A dynamically typed DSA value. Maps are ordered by key.
class Variant {
  public:
    enum class VariantType : int { Null = 0, Bool = 1, Int = 2, UInt = 3, Double = 4, String = 5, Map = 6, Array = 7 };
    using MapType = std::map<std::string, Variant>;
    using ArrayType = std::vector<Variant>;

    Variant() = default;
    Variant(std::nullptr_t) {}
    Variant(bool v) : data_(v) {}
    Variant(int v) : data_(static_cast<std::int64_t>(v)) {}
    Variant(long v) : data_(static_cast<std::int64_t>(v)) {}
    Variant(long long v) : data_(static_cast<std::int64_t>(v)) {}
    Variant(unsigned v) : data_(static_cast<std::uint64_t>(v)) {}
    Variant(unsigned long v) : data_(static_cast<std::uint64_t>(v)) {}
    Variant(unsigned long long v) : data_(static_cast<std::uint64_t>(v)) {}
    Variant(double v) : data_(v) {}
    Variant(const char* v) : data_(std::string(v)) {}
    Variant(std::string v) : data_(std::move(v)) {}
    Variant(MapType v) : data_(std::in_place_type<MapBox>, std::move(v)) {}
    Variant(ArrayType v) : data_(std::move(v)) {}

    static Variant new_map() { return Variant(MapType{}); }
    static Variant new_array() { return Variant(ArrayType{}); }

    VariantType get_type() const noexcept { return static_cast<VariantType>(data_.index()); }
    bool is_null() const noexcept { return get_type() == VariantType::Null; }
    bool is_bool() const noexcept { return get_type() == VariantType::Bool; }
    bool is_int() const noexcept { return get_type() == VariantType::Int; }
    bool is_uint() const noexcept { return get_type() == VariantType::UInt; }
    bool is_double() const noexcept { return get_type() == VariantType::Double; }
    bool is_number() const noexcept { return is_int() || is_uint() || is_double(); }
    bool is_string() const noexcept { return get_type() == VariantType::String; }
    bool is_map() const noexcept { return get_type() == VariantType::Map; }
    bool is_array() const noexcept { return get_type() == VariantType::Array; }

    // Typed access; a wrong type throws the SDK exception with code 9013.
    bool get_bool() const;
    std::int64_t get_int() const;
    std::uint64_t get_uint() const;
    double get_double() const;
    // Any number as double (Int, UInt or Double).
    double get_number() const;
    const std::string& get_string() const;
    std::string& get_string();
    const MapType& get_map() const;
    MapType& get_map();
    const ArrayType& get_array() const;
    ArrayType& get_array();

    // Map helpers. operator[] turns a Null into an empty Map first.
    Variant& operator[](const std::string& key);
    bool has(const std::string& key) const;
    // Returns nullptr when this is no Map or the key is absent.
    const Variant* find(const std::string& key) const;

    // Same type and same content; Maps and Arrays compared entry by entry.
    bool equals(const Variant& other) const;
    bool operator==(const Variant& other) const { return equals(other); }
    bool operator!=(const Variant& other) const { return !equals(other); }

  private:
    // A map held behind a pointer (null for an empty map), so that a Variant is 40 B instead of
    // the 56 B an inline std::map makes it: node trees hold a Variant per value and attribute.
    // Copies are deep, as with the map itself.
    class MapBox {
      public:
        MapBox() = default;
        explicit MapBox(MapType map)
            : map_(map.empty() ? nullptr : std::make_unique<MapType>(std::move(map))) {}
        MapBox(const MapBox& other) : map_(other.map_ ? std::make_unique<MapType>(*other.map_) : nullptr) {}
        MapBox(MapBox&&) noexcept = default;
        MapBox& operator=(const MapBox& other) {
            if (this != &other) map_ = other.map_ ? std::make_unique<MapType>(*other.map_) : nullptr;
            return *this;
        }
        MapBox& operator=(MapBox&&) noexcept = default;
        const MapType& get() const noexcept { return map_ ? *map_ : empty(); }
        MapType& get() {
            if (!map_) map_ = std::make_unique<MapType>();
            return *map_;
        }
        bool operator==(const MapBox& other) const;

      private:
        static const MapType& empty() noexcept;
        std::unique_ptr<MapType> map_;
    };

    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, MapBox,
                 ArrayType>
        data_;
};

// The SDK's printer: compact JSON text (strings quoted, binary shown as its DSA text form).
std::ostream& operator<<(std::ostream& os, const Variant& v);
// Lower-case type words: "null", "bool", "number" (Int, UInt, Double), "string", "map", "array".
std::ostream& operator<<(std::ostream& os, Variant::VariantType t);

} // namespace tervik::pellum_sdk
