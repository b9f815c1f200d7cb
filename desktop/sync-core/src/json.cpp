/*
 * Turns a JSON body into a tree of Value nodes, storing only what a Shape asks for, and then hands
 * typed fields out of that tree. The parser sends events to TreeBuilder, whose stack follows the
 * open structures while Shape pointers move down beside the Value pointers; a skipped structure
 * still gets a frame, so depth is checked inside it too. Readers then call Fields::of on an object
 * and take members by key. Fields borrows the tree and the key and record texts, so these must
 * outlive it, and reading a string moves it out of the tree.
 */
#include "json.h"

#include <nlohmann/json.hpp>

namespace korvane_sync_core::json {

namespace {

// Builds the tree from SAX events, keeping what the shape asks for; checks
// depth as structures open, skipped ones included.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TreeBuilder(const Shape& shape) : root_shape_(&shape) {}

    Value root;
    std::string error;
    // Where the parser stopped on an error (bytes read).
    std::size_t error_at = 0;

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
    // nlohmann reports integers without a minus sign here. 9223372036854775807 still fits and
    // becomes Integer; 9223372036854775808 becomes OtherNumber, so a later integer_or fails
    // instead of returning a wrapped negative number.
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
    // A fraction, an exponent or an integer too large for 64 bits arrives here; its value is
    // dropped, so even 1.0 is not accepted as an Integer.
    bool number_float(number_float_t, const string_t&) override {
        Value v;
        v.type = Value::Type::OtherNumber;
        return scalar(std::move(v));
    }
    bool string(string_t& s) override {
        Target target = next();
        if (target.slot == nullptr) return true;
        target.slot->type = Value::Type::String;
        target.slot->string = std::move(s);
        return true;
    }
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override { return open(Value::Type::Object); }
    // Decides where the value after this key goes. A skipped key leaves pending_ empty, so next()
    // yields no slot and the value is dropped. In a Record the member's own shape applies; under
    // Any the same Any shape is passed down, and repeated keys are stored side by side.
    bool key(string_t& k) override {
        Frame& top = stack_.back();
        pending_ = {};
        if (top.value == nullptr) return true;
        const Shape* shape = top.shape;
        if (shape->kind() == Shape::Kind::Record) {
            shape = shape->member(k);
            if (shape == nullptr) return true;
            // A record key given twice fails the record anyway; failing now
            // keeps a repeated large value from being stored many times.
            for (const auto& [known, member] : top.value->object) {
                if (known == k) {
                    error = "duplicate key \"" + k + "\"";
                    return false;
                }
            }
        } else if (shape->kind() != Shape::Kind::Any) {
            return true;
        }
        // The slot pointer stays valid because the object's vector grows only at its next key,
        // after this member's value has been completed.
        top.value->object.emplace_back(std::move(k), Value{});
        pending_ = {&top.value->object.back().second, shape};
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
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // At the end of input the parser counts the failed read as one more byte, so a 10-byte
        // body cut short gives 11 here, which run() compares with the body's size. Errors raised
        // by this class itself leave error_at at 0, so they are not taken for a cut.
        error_at = position;
        return false;
    }

private:
    // A value being filled, or a skipped one (value == nullptr).
    struct Frame {
        Value* value = nullptr;
        const Shape* shape = nullptr;
    };
    struct Target {
        Value* slot = nullptr;
        const Shape* shape = nullptr;
    };

    const Shape* root_shape_;
    std::vector<Frame> stack_;
    Target pending_;  // the member whose key came last

    // Where the next value goes, or nowhere when it is skipped.
    Target next() {
        if (stack_.empty()) return {&root, root_shape_};
        Frame& top = stack_.back();
        if (top.value == nullptr) return {};
        if (top.value->type == Value::Type::Object) {
            Target target = pending_;
            pending_ = {};
            return target;
        }
        // Growing this array may move its earlier elements, but those are finished by now and no
        // frame points at them.
        switch (top.shape->kind()) {
        case Shape::Kind::Any: return {&top.value->array.emplace_back(), top.shape};
        case Shape::Kind::Array: return {&top.value->array.emplace_back(), &top.shape->element()};
        default: return {};
        }
    }

    bool scalar(Value v) {
        Target target = next();
        if (target.slot != nullptr) *target.slot = std::move(v);
        return true;
    }

    bool open(Value::Type type) {
        // stack_ holds the structures already open: with 126 open the 127th is accepted (127 <
        // 128), and with 127 open the next is refused. Checking before next() means that no slot
        // is made for it.
        if (static_cast<int>(stack_.size()) + 1 >= MAX_DEPTH) {
            error = "nesting deeper than " + std::to_string(MAX_DEPTH - 1) + " levels";
            return false;
        }
        Target target = next();
        if (target.slot == nullptr) {
            // An empty frame keeps the stack in step with the input, so the closing event pops
            // this structure and not its parent.
            stack_.push_back({});
            return true;
        }
        target.slot->type = type;
        // Members or elements are kept only where the shape expects this
        // kind of structure; otherwise only its type is.
        const auto kind = target.shape->kind();
        const bool keep_children = kind == Shape::Kind::Any ||
                                   (type == Value::Type::Object && kind == Shape::Kind::Record) ||
                                   (type == Value::Type::Array && kind == Shape::Kind::Array);
        if (keep_children) {
            stack_.push_back({target.slot, target.shape});
        } else {
            stack_.push_back({});
        }
        return true;
    }
};

Read<Value> run(std::string_view body, const Shape& shape, bool prefix) {
    // The parser would skip a byte-order mark; the body must start with JSON.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
        return fail("a byte-order mark before the JSON value");
    }
    TreeBuilder builder(shape);
    // strict: only whitespace may follow the value; comments are not JSON.
    bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &builder,
                                        nlohmann::json::input_format_t::json, true, false);
    // A cut body ends where the parser ran out of input; a fault before
    // that is a fault.
    if (!ok && !(prefix && builder.error_at > body.size())) {
        return fail(builder.error.empty() ? "unreadable JSON" : builder.error);
    }
    // root is a member of a local object, so without the move the whole tree would be copied.
    return std::move(builder.root);
}

}  // namespace

Value::Value() = default;
Value::Value(const Value&) = default;
// noexcept lets the vectors move Values when they grow; otherwise they would copy whole subtrees.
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

Read<Value> parse(std::string_view body, const Shape& shape) { return run(body, shape, false); }

// Only running out of input is forgiven; a duplicate key, excess depth or bad syntax before the
// cut still fails.
Read<Value> parse_prefix(std::string_view body, const Shape& shape) { return run(body, shape, true); }

Shape Shape::any() { return Shape(Kind::Any); }

Shape Shape::scalar() { return Shape(Kind::Scalar); }

Shape Shape::array_of(Shape element) {
    Shape shape(Kind::Array);
    shape.elements_.push_back(std::move(element));
    return shape;
}

Shape Shape::record(std::initializer_list<std::string_view> keys) {
    Shape shape(Kind::Record);
    for (std::string_view key : keys) shape.members_.emplace_back(std::string(key), scalar());
    return shape;
}

Shape Shape::record_with(std::initializer_list<std::pair<std::string_view, Shape>> members) {
    Shape shape(Kind::Record);
    for (const auto& [key, member] : members) shape.members_.emplace_back(std::string(key), member);
    return shape;
}

const Shape* Shape::member(std::string_view key) const {
    for (const auto& [known, shape] : members_) {
        if (known == key) return &shape;
    }
    return nullptr;
}

// Matches each member against the listed keys and stores a pointer to it; unlisted keys are
// ignored, even when repeated. Listed keys start as nullptr, which marks them absent and lets a
// second match be seen as a duplicate. This catches repeats in objects kept with Shape::any(),
// which the parse lets through.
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

// A key that was not passed to of() also gives nullptr, so a required reader reports it missing
// even if the object has it.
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

// Moves the text out while the type stays String, so a second read of the same key succeeds but
// finds a moved-from string.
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

// 1.0 or 9223372036854775808 is an OtherNumber and fails here instead of giving the fallback.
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

// Texts before a failing element have already been moved out, so the array cannot be read again
// after an error.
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
