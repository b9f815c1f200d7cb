#include "json.h"

#include <nlohmann/json.hpp>

namespace korvane_sync_core::json {

namespace {

// Builds the tree from SAX events; checks depth as structures open.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    Value root;
    std::string error;

    bool null() override { return scalar(Value{}); }
    bool boolean(bool b) override {
        Value v;
        v.type = Value::Type::Boolean;
        v.boolean = b;
        return scalar(std::move(v));
    }
    bool number_integer(number_integer_t n) override {
        Value v;
        v.type = Value::Type::Integer;
        v.integer = n;
        return scalar(std::move(v));
    }
    bool number_unsigned(number_unsigned_t n) override {
        Value v;
        if (n <= static_cast<number_unsigned_t>(INT64_MAX)) {
            v.type = Value::Type::Integer;
            v.integer = static_cast<std::int64_t>(n);
        } else {
            v.type = Value::Type::OtherNumber;
        }
        return scalar(std::move(v));
    }
    bool number_float(number_float_t, const string_t&) override {
        Value v;
        v.type = Value::Type::OtherNumber;
        return scalar(std::move(v));
    }
    bool string(string_t& s) override {
        Value v;
        v.type = Value::Type::String;
        v.string = std::move(s);
        return scalar(std::move(v));
    }
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override { return open(Value::Type::Object); }
    bool key(string_t& k) override {
        stack_.back()->object.emplace_back(std::move(k), Value{});
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Value::Type::Array); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

private:
    std::vector<Value*> stack_;

    // Where the next value goes: the root, the last member's value, or a new
    // array element.
    Value* slot() {
        if (stack_.empty()) {
            return &root;
        }
        Value* parent = stack_.back();
        if (parent->type == Value::Type::Object) {
            return &parent->object.back().second;
        }
        return &parent->array.emplace_back();
    }

    bool scalar(Value v) {
        *slot() = std::move(v);
        return true;
    }

    bool open(Value::Type type) {
        if (static_cast<int>(stack_.size()) + 1 >= MAX_DEPTH) {
            error = "nesting deeper than " + std::to_string(MAX_DEPTH - 1) + " levels";
            return false;
        }
        Value* v = slot();
        v->type = type;
        stack_.push_back(v);
        return true;
    }
};

}  // namespace

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

std::string_view Value::type_name(Type type) {
    switch (type) {
    case Type::Null: return "null";
    case Type::Boolean: return "a boolean";
    case Type::Integer: return "an integer";
    case Type::OtherNumber: return "a number";
    case Type::String: return "a string";
    case Type::Array: return "an array";
    case Type::Object: return "an object";
    }
    return "a value";
}

Read<Value> parse(std::string_view body) {
    // The parser would skip a byte-order mark; the body must start with JSON.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
        return fail("a byte-order mark before the JSON value");
    }
    TreeBuilder builder;
    // strict: only whitespace may follow the value; comments are not JSON.
    bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &builder,
                                        nlohmann::json::input_format_t::json, true, false);
    if (!ok) {
        return fail(builder.error.empty() ? "unreadable JSON" : builder.error);
    }
    return std::move(builder.root);
}

Read<Fields> Fields::of(Value& value, std::string_view record, std::initializer_list<std::string_view> keys) {
    if (value.type != Value::Type::Object) {
        return fail("expected " + std::string(record) + " as an object, found " +
                    std::string(Value::type_name(value.type)));
    }
    Fields fields;
    fields.record_ = record;
    for (std::string_view key : keys) {
        fields.found_.emplace_back(key, nullptr);
    }
    for (auto& [key, member] : value.object) {
        for (auto& [known, slot] : fields.found_) {
            if (known == key) {
                if (slot != nullptr) {
                    return fail("duplicate key \"" + key + "\" in " + std::string(record));
                }
                slot = &member;
                break;
            }
        }
    }
    return fields;
}

Value* Fields::find(std::string_view key) const {
    for (const auto& [known, slot] : found_) {
        if (known == key) {
            return slot;
        }
    }
    return nullptr;
}

ReadError Fields::wrong_type(std::string_view key, std::string_view expected) const {
    const Value* v = find(key);
    std::string found = v ? std::string(Value::type_name(v->type)) : "nothing";
    return ReadError{"key \"" + std::string(key) + "\" of " + std::string(record_) + ": expected " +
                     std::string(expected) + ", found " + found};
}

ReadError Fields::missing(std::string_view key) const {
    return ReadError{"missing key \"" + std::string(key) + "\" in " + std::string(record_)};
}

Read<std::string> Fields::required_string(std::string_view key) const {
    Value* v = find(key);
    if (v == nullptr) {
        return tl::unexpected(missing(key));
    }
    if (v->type != Value::Type::String) {
        return tl::unexpected(wrong_type(key, "a string"));
    }
    return std::move(v->string);
}

Read<bool> Fields::required_bool(std::string_view key) const {
    Value* v = find(key);
    if (v == nullptr) {
        return tl::unexpected(missing(key));
    }
    if (v->type != Value::Type::Boolean) {
        return tl::unexpected(wrong_type(key, "a boolean"));
    }
    return v->boolean;
}

Read<std::optional<std::string>> Fields::optional_string(std::string_view key) const {
    Value* v = find(key);
    if (v == nullptr || v->type == Value::Type::Null) {
        return std::optional<std::string>{};
    }
    if (v->type != Value::Type::String) {
        return tl::unexpected(wrong_type(key, "a string or null"));
    }
    return std::optional<std::string>(std::move(v->string));
}

Read<std::int64_t> Fields::integer_or(std::string_view key, std::int64_t fallback) const {
    Value* v = find(key);
    if (v == nullptr) {
        return fallback;
    }
    if (v->type != Value::Type::Integer) {
        return tl::unexpected(wrong_type(key, "a signed 64-bit integer"));
    }
    return v->integer;
}

Read<Value*> Fields::required_array(std::string_view key) const {
    Value* v = find(key);
    if (v == nullptr) {
        return tl::unexpected(missing(key));
    }
    if (v->type != Value::Type::Array) {
        return tl::unexpected(wrong_type(key, "an array"));
    }
    return v;
}

Read<std::vector<std::string>> read_strings(Value& array, std::string_view what) {
    return read_array<std::string>(array, [&](Value& element) -> Read<std::string> {
        if (element.type != Value::Type::String) {
            return fail("expected strings in " + std::string(what) + ", found " +
                        std::string(Value::type_name(element.type)));
        }
        return std::move(element.string);
    });
}

}  // namespace korvane_sync_core::json
