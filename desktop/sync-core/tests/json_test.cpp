/*
 * Pins down how strictly the sync core reads JSON: which nodes, listings and change pages it
 * accepts, how deep values may nest, and what stays of a body after parsing. Most tests are tables
 * of bodies with the expected outcome, built from one valid node plus an extra member. The later
 * tests call the parser directly with a shape, and compare the kept tree as text.
 */
#include <gtest/gtest.h>

#include "json.h"
#include "model.h"
#include "remote.h"

using namespace korvane_sync_core;

namespace {

// The members without their braces, so that node_with() can add more. These five are enough for a
// valid node.
const std::string BASE = R"("id":"n1","kind":"file","name":"a.txt","owner_id":"u1","scope":"personal")";

// The extra member comes after the base ones, so passing a "name" again makes a body with that key
// twice.
std::string node_with(const std::string& extra) {
    return "{" + BASE + (extra.empty() ? "" : "," + extra) + "}";
}

// Arrays inside each other: nested(3) is "[[[]]]", and the innermost one is empty.
std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "[";
    for (int i = 0; i < depth; ++i) s += "]";
    return s;
}

// A kept tree written back as compact JSON, to compare whole.
std::string write(const json::Value& v) {
    // Strings are written without escaping and every non-integer number as 1.5, so this suits only
    // the plain values used in these tests.
    switch (v.type) {
    case json::Value::Type::Null: return "null";
    case json::Value::Type::Boolean: return v.boolean ? "true" : "false";
    case json::Value::Type::Integer: return std::to_string(v.integer);
    case json::Value::Type::OtherNumber: return "1.5";
    case json::Value::Type::String: return "\"" + v.string + "\"";
    case json::Value::Type::Array: {
        std::string out = "[";
        // The comma goes in once `out` holds more than its opening bracket, that is, from the
        // second element on.
        for (const auto& e : v.array) out += (out.size() > 1 ? "," : "") + write(e);
        return out + "]";
    }
    case json::Value::Type::Object: {
        std::string out = "{";
        for (const auto& [k, e] : v.object) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":") + write(e);
        return out + "}";
    }
    }
    return "?";
}

}  // namespace

// Sizes must be integers that fit a signed 64-bit value: 9223372036854775807 is the largest and
// one more is refused. Null is fine for optional members such as parent_id but not for size. Key
// names are case-sensitive, so "Name" is an unknown member and no duplicate, while "ID" doesn't
// stand in for "id".
TEST(Json, NodeAcceptsAndRefuses) {
    struct Case {
        std::string body;
        bool ok;
    } cases[] = {
        {node_with(""), true},
        {node_with(R"("size":-1)"), true},
        {node_with(R"("size":9223372036854775807)"), true},
        {node_with(R"("size":9223372036854775808)"), false},
        {node_with(R"("size":18446744073709551616)"), false},
        {node_with(R"("size":null)"), false},
        {node_with(R"("size":1.5)"), false},
        {node_with(R"("size":1e3)"), false},
        {node_with(R"("size":"3")"), false},
        {node_with(R"("parent_id":null)"), true},
        {node_with(R"("parent_id":7)"), false},
        {node_with(R"("access":"editor")"), true},
        {node_with(R"("access":null)"), true},
        {node_with(R"("access":"admin")"), false},
        {node_with(R"("access":{"editor":null})"), false},
        {node_with(R"("metadata_version":null,"content_hash":null,"mime":null,"current_version_id":null)"), true},
        {node_with(R"("extra":{"deep":[1,2,{"x":1e300}]},"extra":3)"), true},
        {node_with(R"("name":"b")"), false},
        {node_with(R"("Name":"b")"), true},
        {R"({"id":1,"kind":"file","name":"a","owner_id":"u","scope":"s"})", false},
        {R"({"ID":"x","kind":"file","name":"a","owner_id":"u","scope":"s"})", false},
        {R"({"id":"x","kind":"file","name":"a","owner_id":"u"})", false},
        {R"(["n1",null,"file","a","u","personal"])", false},
        {" \t\r\n" + node_with("") + " \n", true},
        {node_with("") + " {}", false},
        {node_with("") + "x", false},
        {"\xEF\xBB\xBF" + node_with(""), false},
        {node_with("") + "/* c */", false},
        {"", false},
        {"   ", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        auto read = model::NodeJson::read(c.body);
        // The body is part of the message because the rows have no names; the reader's error is
        // added only if there is one.
        EXPECT_EQ(read.has_value(), c.ok) << c.body << (read ? "" : " -> " + read.error().message);
    }
}

TEST(Json, NodeValues) {
    auto read = model::NodeJson::read(
        R"({"id":"a\u0000b","parent_id":"p","kind":"file","name":"caf\u00e9","owner_id":"u","scope":"shared",
            "size":-5,"mime":"text/plain","current_version_id":"v","access":"owner","metadata_version":"m",
            "content_hash":"h","unknown":[]})");
    ASSERT_TRUE(read) << read.error().message;
    auto item = model::RemoteItem::from(std::move(*read));
    EXPECT_EQ(item.id.text(), std::string("a\0b", 3));
    EXPECT_EQ(item.parent_id, "p");
    EXPECT_EQ(item.name, "caf\xC3\xA9");
    EXPECT_EQ(item.size, -5);
    EXPECT_EQ(item.content_version, "v");
    EXPECT_EQ(item.access, model::Access::Owner);
    EXPECT_EQ(item.metadata_version, "m");
    EXPECT_EQ(item.content_hash, "h");
    // The scope in this body is "shared", and that is what makes it a company item.
    EXPECT_TRUE(item.company);
}

TEST(Json, Depth) {
    // The outermost level counts as one: 127 levels read, 128 fail.
    auto wrap = [](int depth) { return node_with(R"("x":)" + nested(depth - 1)); };
    // node_with() adds the object around the arrays, so wrap(127) is one object and 126 arrays.
    EXPECT_TRUE(model::NodeJson::read(wrap(127)));
    EXPECT_FALSE(model::NodeJson::read(wrap(128)));
    // Far beyond the limit: the reader has to give up with an error rather than follow the nesting
    // down and run out of stack.
    EXPECT_FALSE(model::NodeJson::read(nested(100000)));
}

// "items" is required and must be an array, and one bad node fails the whole listing. A repeated
// "items" is refused, while the unknown "next" may appear twice.
TEST(Json, Listing) {
    struct Case {
        std::string body;
        int count;  // -1: fails
    } cases[] = {
        {R"({"items":[]})", 0},
        {"{\"items\":[" + node_with("") + "," + node_with("") + "]}", 2},
        {R"({})", -1},
        {R"({"items":null})", -1},
        {R"({"items":{}})", -1},
        {"{\"items\":[" + node_with("") + "," + node_with(R"("access":"admin")") + "]}", -1},
        {"{\"items\":[],\"items\":[]}", -1},
        {"{\"items\":[],\"next\":1,\"next\":2}", 0},
    };
    for (const auto& c : cases) {
        auto read = remote::Items::read(c.body);
        // A failed read is mapped to -1, so it can't be confused with an empty listing, which
        // gives 0.
        EXPECT_EQ(read ? static_cast<int>(read->items.size()) : -1, c.count) << c.body;
    }
}

TEST(Json, ChangePage) {
    // "resync" is true and "more" is false, so the checks below would notice if the two flags were
    // swapped.
    const std::string full = "{\"changed\":[" + node_with("") +
                             R"(],"gone":["g1","g2"],"look_again":["l"],"resync":true,"anchor":"A2","more":false})";
    auto read = model::FeedJson::read(full);
    ASSERT_TRUE(read) << read.error().message;
    auto page = model::FeedPage::from(std::move(*read));
    ASSERT_EQ(page.changed.size(), 1u);
    EXPECT_EQ(page.gone, (std::vector<model::ItemId>{model::ItemId("g1"), model::ItemId("g2")}));
    EXPECT_EQ(page.look_again, std::vector<model::ItemId>{model::ItemId("l")});
    EXPECT_TRUE(page.resync);
    EXPECT_EQ(page.anchor, "A2");
    EXPECT_FALSE(page.more);

    // Each body has a single flaw: "resync" missing, "gone" null, a number in "gone", an
    // incomplete node, a null anchor, 0 for a boolean, and "more" given twice.
    const char* bad[] = {
        R"({"changed":[],"gone":[],"look_again":[],"anchor":"a","more":false})",
        R"({"changed":[],"gone":null,"look_again":[],"resync":false,"anchor":"a","more":false})",
        R"({"changed":[],"gone":[1],"look_again":[],"resync":false,"anchor":"a","more":false})",
        R"({"changed":[{"id":"x"}],"gone":[],"look_again":[],"resync":false,"anchor":"a","more":false})",
        R"({"changed":[],"gone":[],"look_again":[],"resync":false,"anchor":null,"more":false})",
        R"({"changed":[],"gone":[],"look_again":[],"resync":0,"anchor":"a","more":false})",
        R"({"changed":[],"gone":[],"look_again":[],"resync":false,"anchor":"a","more":false,"more":true})",
    };
    for (const char* body : bad) {
        EXPECT_FALSE(model::FeedJson::read(body)) << body;
    }
}

TEST(Json, OnlyTheRecordsMembersAreKept) {
    // What a shape keeps of a body; everything else is checked, then dropped.
    const json::Shape node = json::Shape::record({"id", "name"});
    // The table stores pointers to these shapes, so both must outlive it.
    const json::Shape listing = json::Shape::record_with({{"items", json::Shape::array_of(node)}});
    struct Case {
        std::string what;
        std::string body;
        const json::Shape* shape;
        std::string kept;  // the tree written back, "fails" when the parse fails
    } cases[] = {
        {"unknown members", R"({"pad":"xxxx","id":"a","more":{"deep":[1,2,3]},"name":"n"})", &node,
         R"({"id":"a","name":"n"})"},
        {"a record key twice", R"({"id":"a","id":"b"})", &node, "fails"},
        {"an unknown key twice", R"({"x":1,"x":2,"id":"a"})", &node, R"({"id":"a"})"},
        {"a member that should be a scalar keeps only its type", R"({"id":{"big":"xxxx"},"name":["x"]})", &node,
         R"({"id":{},"name":[]})"},
        {"nested records", R"({"items":[{"id":"a","pad":[[]]},{"name":"b"}],"next":"c"})", &listing,
         R"({"items":[{"id":"a"},{"name":"b"}]})"},
        {"not the array it should be", R"({"items":{"id":"a"}})", &listing, R"({"items":{}})"},
        {"a skipped value must be JSON", R"({"pad":[1,},"id":"a"})", &node, "fails"},
        {"a skipped value must be closed", R"({"pad":[1,2,"id":"a"})", &node, "fails"},
    };
    for (const auto& c : cases) {
        // Comparing the whole tree as text also catches members that should have been dropped. In
        // the first row "pad" and "more" disappear, and only id and name remain.
        auto read = json::parse(c.body, *c.shape);
        EXPECT_EQ(read ? write(*read) : "fails", c.kept) << c.what;
    }
}

TEST(Json, DepthCountsSkippedValues) {
    // "pad" isn't in the record, so its value is skipped, yet its levels still count: the object
    // and 126 arrays make 127, which passes, and one more array fails.
    auto under_unknown_key = [](int depth) { return R"({"pad":)" + nested(depth - 1) + R"(,"id":"a"})"; };
    const json::Shape node = json::Shape::record({"id"});
    EXPECT_TRUE(json::parse(under_unknown_key(127), node));
    EXPECT_FALSE(json::parse(under_unknown_key(128), node));
}

// parse_prefix() takes a body that may have been cut off anywhere. What was complete before the
// cut is kept, a string cut in the middle becomes null, even inside a UTF-8 character, and a
// half-read key is dropped. Mistakes before the cut still fail: a repeated record key, the wrong
// closing bracket, or text after the end.
TEST(Json, PrefixOfACutBody) {
    const json::Shape error = json::Shape::record({"message"});
    struct Case {
        std::string body;
        std::string kept;
    } cases[] = {
        {R"({"message":"m","pad":"xx)", R"({"message":"m"})"},
        {R"({"pad":"xx","message":"m"})", R"({"message":"m"})"},
        {R"({"message":"changed elsew)", R"({"message":null})"},
        {R"({"message":"m","messa)", R"({"message":"m"})"},
        {R"({"message":"m","message":"n")", "fails"},
        {R"({"message":"m"]   )", "fails"},
        {R"({"message":"m"} x)", "fails"},
        {"{\"message\":\"caf\xC3", R"({"message":null})"},
        {"", "null"},
    };
    for (const auto& c : cases) {
        auto read = json::parse_prefix(c.body, error);
        // An empty body reads as null instead of failing, because nothing in it is wrong yet.
        EXPECT_EQ(read ? write(*read) : "fails", c.kept) << c.body;
    }
}
