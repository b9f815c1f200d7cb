#include <gtest/gtest.h>

#include "model.h"
#include "remote.h"

using namespace korvane_sync_core;

namespace {

const std::string BASE = R"("id":"n1","kind":"file","name":"a.txt","owner_id":"u1","scope":"personal")";

std::string node_with(const std::string& extra) {
    return "{" + BASE + (extra.empty() ? "" : "," + extra) + "}";
}

std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "[";
    for (int i = 0; i < depth; ++i) s += "]";
    return s;
}

}  // namespace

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
    EXPECT_TRUE(item.company);
}

TEST(Json, Depth) {
    // The outermost level counts as one: 127 levels read, 128 fail.
    auto wrap = [](int depth) { return node_with(R"("x":)" + nested(depth - 1)); };
    EXPECT_TRUE(model::NodeJson::read(wrap(127)));
    EXPECT_FALSE(model::NodeJson::read(wrap(128)));
    EXPECT_FALSE(model::NodeJson::read(nested(100000)));
}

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
        EXPECT_EQ(read ? static_cast<int>(read->items.size()) : -1, c.count) << c.body;
    }
}

TEST(Json, ChangePage) {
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
