#pragma once

// Strict reading of the service's JSON answers.
//
// The body is parsed with nlohmann's SAX interface into a small tree that
// keeps every member (repeated keys included) and marks numbers that are not
// signed 64-bit integers; record readers then pick their own keys with
// `Fields`, which rejects a record key given twice and tolerates repeated
// unknown keys. Nothing reserves memory from a count in the input.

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
// tab, LF or CR.
Read<Value> parse(std::string_view body);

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
