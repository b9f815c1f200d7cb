/*
 * Feeds hand-built node records, ids and error values to the model code and compares the results
 * with fixed tables. The conversion tests build a NodeJson with node() and turn it into a
 * RemoteItem. The placement test fills a RemoteItem directly, and the rest parse or print small
 * values. No state is shared, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "error.h"
#include "model.h"

using namespace korvane_sync_core;
using model::Access;
using model::ItemId;
using model::Kind;

namespace {

// Only these fields are set, so a test that reads size, access or metadata version sees the
// default unless it assigns the field itself. The version id is filled for every kind, which lets
// a test see when the conversion drops it.
model::NodeJson node(std::string kind, std::optional<std::string> mime) {
    model::NodeJson n;
    n.id = "n1";
    n.kind = std::move(kind);
    n.name = "name";
    n.owner_id = "u1";
    n.scope = "personal";
    n.mime = std::move(mime);
    n.current_version_id = "v1";
    return n;
}

}  // namespace

TEST(Model, KindFromKindAndMime) {
    struct Case {
        std::string kind;
        std::optional<std::string> mime;
        Kind expected;
    } cases[] = {
        {"folder", "application/x-korvane-doc", Kind::Folder},
        {"Folder", std::nullopt, Kind::File},
        {"file", std::nullopt, Kind::File},
        {"file", "application/x-korvane-doc", Kind::Doc},
        {"file", "application/x-korvane-sheet", Kind::Sheet},
        {"file", "application/x-korvane-slides", Kind::Slides},
        {"file", "application/x-korvane-doc; charset=utf-8", Kind::File},
        {"file", "Application/x-korvane-doc", Kind::File},
        {"whatever", "application/x-korvane-sheet", Kind::Sheet},
        {"file", "text/plain", Kind::File},
    };
    // "folder" wins over any mime type, and any other kind text, even "whatever", leaves the
    // choice to the mime type. Both comparisons are exact: "application/x-korvane-doc;
    // charset=utf-8" gives File because of the added parameter.
    for (const auto& c : cases) {
        EXPECT_EQ(model::RemoteItem::from(node(c.kind, c.mime)).kind, c.expected) << c.kind << " " << c.mime.value_or("-");
    }
}

// All of these nodes start with version "v1", yet only the one that resolves to Kind::File keeps
// it. The doc has "file" as its kind text too, so the resolved kind decides, not the text.
TEST(Model, ContentVersionOnlyForFiles) {
    EXPECT_EQ(model::RemoteItem::from(node("file", std::nullopt)).content_version, "v1");
    EXPECT_EQ(model::RemoteItem::from(node("file", "application/x-korvane-doc")).content_version, std::nullopt);
    EXPECT_EQ(model::RemoteItem::from(node("folder", std::nullopt)).content_version, std::nullopt);
    auto without = node("file", std::nullopt);
    without.current_version_id.reset();
    EXPECT_EQ(model::RemoteItem::from(std::move(without)).content_version, std::nullopt);
}

TEST(Model, NodeDefaultsAndScope) {
    auto n = node("file", std::nullopt);
    // A negative size passes through unchanged, neither clamped nor refused.
    n.size = -1;
    auto item = model::RemoteItem::from(std::move(n));
    EXPECT_EQ(item.size, -1);
    EXPECT_EQ(item.metadata_version, "");
    EXPECT_EQ(item.access, Access::Viewer);
    EXPECT_FALSE(item.company);
    // Only the exact text "shared" marks a company item; a capital letter or a trailing space is
    // enough to make it personal.
    for (const char* scope : {"Shared", "shared ", "personal"}) {
        auto s = node("file", std::nullopt);
        s.scope = scope;
        EXPECT_FALSE(model::RemoteItem::from(std::move(s)).company) << scope;
    }
    auto company = node("file", std::nullopt);
    company.scope = "shared";
    EXPECT_TRUE(model::RemoteItem::from(std::move(company)).company);
}

TEST(Model, Placement) {
    struct Case {
        std::optional<std::string> parent;
        bool company;
        std::string owner;
        bool parent_known;
        std::string expected;
    } cases[] = {
        {std::nullopt, true, "me", false, "root:company"},
        {std::nullopt, false, "me", false, "root:mine"},
        {std::nullopt, false, "other", false, "root:shared"},
        {"p", false, "me", false, "root:shared"},
        {"p", true, "me", true, "p"},
        {"p", false, "other", true, "p"},
    };
    // A known parent is used as it is, whoever owns the item. Without a parent, company is tested
    // before ownership, so a company item owned by "me" lands in root:company. A parent that is
    // named but not known sends even my own item to root:shared.
    for (const auto& c : cases) {
        model::RemoteItem item;
        item.id = ItemId("x");
        item.parent_id = c.parent;
        item.company = c.company;
        item.owner_id = c.owner;
        EXPECT_EQ(model::placement(item, "me", c.parent_known).text(), c.expected);
    }
}

TEST(Model, IsRootAndTextForms) {
    EXPECT_TRUE(ItemId("root:").is_root());
    EXPECT_TRUE(ItemId("root:mine").is_root());
    EXPECT_TRUE(ItemId("root:anything").is_root());
    EXPECT_FALSE(ItemId("root").is_root());
    EXPECT_FALSE(ItemId("Root:mine").is_root());
    EXPECT_FALSE(ItemId("local:1").is_root());

    EXPECT_EQ(Access::parse("editor"), Access::Editor);
    EXPECT_EQ(Access::parse("owner"), Access::Owner);
    // Unrecognised text falls back to Viewer, the lowest access, so a misspelt "Owner" can't grant
    // more rights.
    for (const char* text : {"viewer", "", "Owner", "Editor"}) {
        EXPECT_EQ(Access::parse(text), Access::Viewer) << text;
    }
    EXPECT_EQ(Kind::parse("folder"), Kind::Folder);
    EXPECT_EQ(Kind::parse("slides"), Kind::Slides);
    for (const char* text : {"file", "", "Doc"}) {
        EXPECT_EQ(Kind::parse(text), Kind::File) << text;
    }
    // Checks that text() and parse() are inverses. A new Kind has to be added to this list by
    // hand.
    for (Kind k : {Kind::Folder, Kind::File, Kind::Doc, Kind::Sheet, Kind::Slides}) {
        EXPECT_EQ(Kind::parse(k.text()), k);
    }
}

TEST(Model, ErrorTexts) {
    struct Case {
        Error error;
        std::string text;
    } cases[] = {
        {Error::signed_out(), "signed out"},
        {Error::start_over(), "start over"},
        {Error::not_found(), "not found"},
        {Error::read_only(), "read only"},
        {Error::changed_elsewhere(), "changed elsewhere"},
        {Error::refused(""), "refused: "},
        {Error::refused("no room"), "refused: no room"},
        {Error::offline("timed out"), "offline: timed out"},
        {Error::store(1, "disk I/O error"), "local store: disk I/O error"},
        {Error::file(2, "No such file or directory"), "local file: No such file or directory"},
    };
    // The numeric codes of store and file errors don't appear in the text, and an empty reason
    // still leaves the "refused: " prefix with its trailing space.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
    }
    EXPECT_EQ(Error::store(1, "disk I/O error").text(), "disk I/O error");
    EXPECT_EQ(Error::file_from_errno(ENOENT).to_string(), "local file: No such file or directory");
}
