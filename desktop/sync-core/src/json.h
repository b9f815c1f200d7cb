#pragma once

// Strict reading of the service's JSON answers.
//
// The body is parsed with nlohmann's SAX interface into a small tree that
// marks numbers that are not signed 64-bit integers. A `Shape` tells the
// parser which members a record keeps: the values of other keys are still
// checked for form and depth but never stored, so padding an answer with
// unknown data costs no memory. Record readers then pick their own keys
// with `Fields`, which rejects a record key given twice. Nothing reserves
// memory from a count in the input.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace korvane_sync_core::json {

// Nesting at which a body is refused; the outermost value counts as one.
inline constexpr int MAX_DEPTH = 128;

class Value {
public:
    enum class Type : std::uint8_t { Null, Boolean, Integer, OtherNumber, String, Array, Object };

    Type type = Type::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::string string;
    std::vector<Value> array;
    std::vector<std::pair<std::string, Value>> object;

    // Defined where Value is complete: the members hold Values themselves.
    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    static std::string_view type_name(Type type);
};

// What a parse keeps of a value.
class Shape {
public:
    // Everything, every member of every object included.
    static Shape any();
    // A text, number, boolean or null; an object or array keeps only its type.
    static Shape scalar();
    // An array whose elements are kept as `element`; anything else keeps only its type.
    static Shape array_of(Shape element);
    // An object that keeps only these members (each a scalar, or as given);
    // one of them given twice fails the parse. Anything else keeps only its type.
    static Shape record(std::initializer_list<std::string_view> keys);
    static Shape record_with(std::initializer_list<std::pair<std::string_view, Shape>> members);

    enum class Kind : std::uint8_t { Any, Scalar, Array, Record };
    Kind kind() const { return kind_; }
    // The shape of the member `key`, or nullptr when a record skips it.
    const Shape* member(std::string_view key) const;
    const Shape& element() const { return elements_.front(); }

private:
    explicit Shape(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::vector<std::pair<std::string, Shape>> members_;
    std::vector<Shape> elements_;  // one, for Array
};

// A failed read, with a description for diagnostics only.
struct ReadError {
    std::string message;
};

template <typename T>
using Read = tl::expected<T, ReadError>;

inline tl::unexpected<ReadError> fail(std::string message) {
    return tl::unexpected(ReadError{std::move(message)});
}

// Parses the whole body as exactly one JSON value surrounded only by space,
// tab, LF or CR, keeping what `shape` asks for.
Read<Value> parse(std::string_view body, const Shape& shape = Shape::any());

// Reads the start of a body that was cut short: what is complete within it,
// provided everything before the cut is well-formed JSON. A member whose
// value was cut reads as null.
Read<Value> parse_prefix(std::string_view body, const Shape& shape);

// The members of one record, by the keys the record knows.
class Fields {
public:
    // Fails when `value` is not an object or one of `keys` is given twice.
    // Texts are moved out of the tree by the readers below.
    static Read<Fields> of(Value& value, std::string_view record, std::initializer_list<std::string_view> keys);

    // The value under `key`, or nullptr when absent.
    Value* find(std::string_view key) const;

    Read<std::string> required_string(std::string_view key) const;
    Read<bool> required_bool(std::string_view key) const;
    // Absent or null gives none.
    Read<std::optional<std::string>> optional_string(std::string_view key) const;
    // Absent gives `fallback`; null fails.
    Read<std::int64_t> integer_or(std::string_view key, std::int64_t fallback) const;
    // Present and an array; null fails.
    Read<Value*> required_array(std::string_view key) const;

    ReadError wrong_type(std::string_view key, std::string_view expected) const;
    ReadError missing(std::string_view key) const;

private:
    std::string_view record_;
    std::vector<std::pair<std::string_view, Value*>> found_;
};

// Reads each element of an array with `read_one`, keeping array order; the
// first failure ends the read.
template <typename T, typename F>
Read<std::vector<T>> read_array(Value& array, F&& read_one) {
    std::vector<T> out;
    for (Value& element : array.array) {
        auto one = read_one(element);
        if (!one) {
            return tl::unexpected(std::move(one).error());
        }
        out.push_back(std::move(*one));
    }
    return out;
}

Read<std::vector<std::string>> read_strings(Value& array, std::string_view what);

}  // namespace korvane_sync_core::json
