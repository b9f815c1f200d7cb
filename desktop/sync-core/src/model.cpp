/*
 * Turns JSON text about Drive nodes and change pages into the items the rest of the program works
 * with, in two steps. The read functions parse the text against a shape and check each field,
 * giving NodeJson or FeedJson; the first bad field ends the read with its error. RemoteItem::from
 * and FeedPage::from then move those values into their final types, filling in defaults, and have
 * no error to return. placement works on a finished RemoteItem and picks the folder or root it
 * appears under.
 */
#include "model.h"

namespace korvane_sync_core::model {

namespace {

// kind_of compares these byte for byte, so a type with different case or an added parameter counts
// as a plain file.
constexpr std::string_view MIME_DOC = "application/x-korvane-doc";
constexpr std::string_view MIME_SHEET = "application/x-korvane-sheet";
constexpr std::string_view MIME_SLIDES = "application/x-korvane-slides";

// A missing field and null both give an empty value, which RemoteItem::from later turns into
// Viewer. Any other word is an error here, whereas Access::parse would quietly take it as Viewer.
json::Read<std::optional<Access>> access_field(const json::Fields& fields) {
    json::Value* v = fields.find("access");
    if (v == nullptr || v->type == json::Value::Type::Null) {
        return std::optional<Access>{};
    }
    if (v->type == json::Value::Type::String) {
        if (v->string == "viewer") return std::optional<Access>(Access::Viewer);
        if (v->string == "editor") return std::optional<Access>(Access::Editor);
        if (v->string == "owner") return std::optional<Access>(Access::Owner);
    }
    return tl::unexpected(fields.wrong_type("access", "\"viewer\", \"editor\", \"owner\" or null"));
}

}  // namespace

// Never fails: unknown or empty text becomes File. Each text that text() gives parses back to the
// same kind.
Kind Kind::parse(std::string_view text) {
    if (text == "folder") return Folder;
    if (text == "doc") return Doc;
    if (text == "sheet") return Sheet;
    if (text == "slides") return Slides;
    return File;
}

std::string_view Kind::text() const {
    switch (value_) {
    case Folder: return "folder";
    case File: return "file";
    case Doc: return "doc";
    case Sheet: return "sheet";
    case Slides: return "slides";
    }
    // Reached only if value_ holds none of the listed kinds; the answer matches the fallback in
    // parse.
    return "file";
}

// Unknown text gets Viewer, so a word this program doesn't know never grants editing.
Access Access::parse(std::string_view text) {
    if (text == "editor") return Editor;
    if (text == "owner") return Owner;
    return Viewer;
}

std::string_view Access::text() const {
    switch (value_) {
    case Viewer: return "viewer";
    case Editor: return "editor";
    case Owner: return "owner";
    }
    return "viewer";
}

json::Read<NodeJson> NodeJson::from(json::Value& value) {
    auto fields = json::Fields::of(value, "node",
                                   {"id", "parent_id", "kind", "name", "owner_id", "scope", "size", "mime",
                                    "current_version_id", "access", "metadata_version", "content_hash"});
    if (!fields) {
        return tl::unexpected(std::move(fields).error());
    }
    NodeJson node;
// The return leaves the whole function, not just the block, so the order of the uses below decides
// which error is reported when several fields are bad. The braces give each use its own `r`.
#define KORVANE_READ(field, call)                           \
    {                                                       \
        auto r = fields->call;                              \
        if (!r) return tl::unexpected(std::move(r).error()); \
        node.field = std::move(*r);                         \
    }
    KORVANE_READ(id, required_string("id"))
    KORVANE_READ(parent_id, optional_string("parent_id"))
    KORVANE_READ(kind, required_string("kind"))
    KORVANE_READ(name, required_string("name"))
    KORVANE_READ(owner_id, required_string("owner_id"))
    KORVANE_READ(scope, required_string("scope"))
    KORVANE_READ(size, integer_or("size", 0))
    KORVANE_READ(mime, optional_string("mime"))
    KORVANE_READ(current_version_id, optional_string("current_version_id"))
    KORVANE_READ(metadata_version, optional_string("metadata_version"))
    KORVANE_READ(content_hash, optional_string("content_hash"))
#undef KORVANE_READ
    auto access = access_field(*fields);
    if (!access) {
        return tl::unexpected(std::move(access).error());
    }
    node.access = *access;
    return node;
}

// Holds the same twelve names that from() lists, so a change to one list belongs in the other too.
// Built once, on the first call, and shared with the shape of a change page.
const json::Shape& NodeJson::shape() {
    static const json::Shape SHAPE = json::Shape::record({"id", "parent_id", "kind", "name", "owner_id", "scope", "size",
                                                          "mime", "current_version_id", "access", "metadata_version",
                                                          "content_hash"});
    return SHAPE;
}

json::Read<NodeJson> NodeJson::read(std::string_view body) {
    auto value = json::parse(body, shape());
    if (!value) {
        return tl::unexpected(std::move(value).error());
    }
    return from(*value);
}

json::Read<std::vector<NodeJson>> NodeJson::read_list(json::Value& array) {
    if (array.type != json::Value::Type::Array) {
        return json::fail("expected an array of nodes, found " +
                          std::string(json::Value::type_name(array.type)));
    }
    return json::read_array<NodeJson>(array, [](json::Value& v) { return NodeJson::from(v); });
}

// One bad node or id fails the whole page: the caller gets an error and never a page with entries
// left out.
json::Read<FeedJson> FeedJson::read(std::string_view body) {
    static const json::Shape SHAPE = json::Shape::record_with({{"changed", json::Shape::array_of(NodeJson::shape())},
                                                               {"gone", json::Shape::array_of(json::Shape::scalar())},
                                                               {"look_again", json::Shape::array_of(json::Shape::scalar())},
                                                               {"resync", json::Shape::scalar()},
                                                               {"anchor", json::Shape::scalar()},
                                                               {"more", json::Shape::scalar()}});
    auto value = json::parse(body, SHAPE);
    if (!value) {
        return tl::unexpected(std::move(value).error());
    }
    auto fields = json::Fields::of(*value, "change page", {"changed", "gone", "look_again", "resync", "anchor", "more"});
    if (!fields) {
        return tl::unexpected(std::move(fields).error());
    }
    FeedJson feed;
    auto changed = fields->required_array("changed");
    if (!changed) return tl::unexpected(std::move(changed).error());
    auto nodes = NodeJson::read_list(**changed);
    if (!nodes) return tl::unexpected(std::move(nodes).error());
    feed.changed = std::move(*nodes);
    // Both id lists take the same steps; `key` names the field to read and `out` points at the
    // member of `feed` that receives it.
    for (auto [key, out] : {std::pair{"gone", &feed.gone}, std::pair{"look_again", &feed.look_again}}) {
        auto array = fields->required_array(key);
        if (!array) return tl::unexpected(std::move(array).error());
        auto ids = json::read_strings(**array, key);
        if (!ids) return tl::unexpected(std::move(ids).error());
        *out = std::move(*ids);
    }
    auto resync = fields->required_bool("resync");
    if (!resync) return tl::unexpected(std::move(resync).error());
    auto anchor = fields->required_string("anchor");
    if (!anchor) return tl::unexpected(std::move(anchor).error());
    auto more = fields->required_bool("more");
    if (!more) return tl::unexpected(std::move(more).error());
    feed.resync = *resync;
    feed.anchor = std::move(*anchor);
    feed.more = *more;
    return feed;
}

// Only "folder" is taken from the kind text; everything else is decided by the mime type. So kind
// "doc" without a mime type gives File, and "folder" wins over any mime type.
Kind kind_of(std::string_view kind, const std::optional<std::string>& mime) {
    if (kind == "folder") return Kind::Folder;
    if (!mime) return Kind::File;
    if (*mime == MIME_DOC) return Kind::Doc;
    if (*mime == MIME_SHEET) return Kind::Sheet;
    if (*mime == MIME_SLIDES) return Kind::Slides;
    return Kind::File;
}

// Uses up the node: its strings are moved out, so the caller must not rely on them afterwards.
RemoteItem RemoteItem::from(NodeJson&& node) {
    RemoteItem item;
    item.kind = kind_of(node.kind, node.mime);
    item.id = ItemId(std::move(node.id));
    item.parent_id = std::move(node.parent_id);
    item.name = std::move(node.name);
    item.size = node.size;
    // Needs item.kind to be set already. Folders, docs, sheets and slides keep the default
    // content_version even when the node names a current version.
    if (item.kind == Kind::File) {
        item.content_version = std::move(node.current_version_id);
    }
    // A missing version becomes empty text, so from here on the two can't be told apart.
    item.metadata_version = std::move(node.metadata_version).value_or(std::string());
    item.content_hash = std::move(node.content_hash);
    item.company = node.scope == "shared";
    // With no access stated, the item is treated as one the user may only view.
    item.access = node.access.value_or(Access::Viewer);
    item.owner_id = std::move(node.owner_id);
    return item;
}

// Keeps the order of all three lists and empties the feed's strings into the page.
FeedPage FeedPage::from(FeedJson&& feed) {
    FeedPage page;
    page.changed.reserve(feed.changed.size());
    for (NodeJson& node : feed.changed) {
        page.changed.push_back(RemoteItem::from(std::move(node)));
    }
    for (std::string& id : feed.gone) {
        page.gone.emplace_back(std::move(id));
    }
    for (std::string& id : feed.look_again) {
        page.look_again.emplace_back(std::move(id));
    }
    page.resync = feed.resync;
    page.anchor = std::move(feed.anchor);
    page.more = feed.more;
    return page;
}

// Without a parent, the root depends on scope first and owner second: a company item owned by `me`
// goes to ROOT_COMPANY, another item of `me` to ROOT_MINE, and someone else's to ROOT_SHARED. With
// a parent, `parent_known` decides: true gives the parent's id, false gives ROOT_SHARED whatever
// the scope or owner. The flag has no effect on an item without a parent.
ItemId placement(const RemoteItem& item, std::string_view me, bool parent_known) {
    if (!item.parent_id) {
        if (item.company) return ItemId(ROOT_COMPANY);
        if (item.owner_id == me) return ItemId(ROOT_MINE);
        return ItemId(ROOT_SHARED);
    }
    if (parent_known) return ItemId(*item.parent_id);
    return ItemId(ROOT_SHARED);
}

}  // namespace korvane_sync_core::model
