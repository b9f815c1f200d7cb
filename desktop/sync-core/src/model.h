#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace korvane_sync_core::model {

inline constexpr std::string_view ROOT_MINE = "root:mine";
inline constexpr std::string_view ROOT_COMPANY = "root:company";
inline constexpr std::string_view ROOT_SHARED = "root:shared";

// An item's id: a service id, one of the three roots, or "local:<n>".
class ItemId {
public:
    ItemId() = default;
    explicit ItemId(std::string text) : text_(std::move(text)) {}
    explicit ItemId(std::string_view text) : text_(text) {}
    explicit ItemId(const char* text) : text_(text) {}

    const std::string& text() const { return text_; }
    // True for "root:" followed by anything, bytes compared exactly.
    bool is_root() const { return text_.starts_with("root:"); }

    auto operator<=>(const ItemId&) const = default;
    bool operator==(const ItemId&) const = default;

private:
    std::string text_;
};

class Kind {
public:
    enum Value : std::uint8_t { Folder, File, Doc, Sheet, Slides };

    constexpr Kind(Value v = File) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Exactly "folder", "doc", "sheet", "slides"; every other text is File.
    static Kind parse(std::string_view text);
    std::string_view text() const;

private:
    Value value_;
};

class Access {
public:
    enum Value : std::uint8_t { Viewer, Editor, Owner };

    constexpr Access(Value v = Viewer) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Exactly "editor" or "owner"; every other text is Viewer.
    static Access parse(std::string_view text);
    std::string_view text() const;

private:
    Value value_;
};

// One node as the service answers it; read strictly from JSON.
struct NodeJson {
    std::string id;
    std::optional<std::string> parent_id;
    std::string kind;
    std::string name;
    std::string owner_id;
    std::string scope;
    std::int64_t size = 0;
    std::optional<std::string> mime;
    std::optional<std::string> current_version_id;
    std::optional<Access> access;
    std::optional<std::string> metadata_version;
    std::optional<std::string> content_hash;

    static json::Read<NodeJson> read(std::string_view body);
    static json::Read<NodeJson> from(json::Value& value);
    // The members a node keeps when parsed; others are skipped unstored.
    static const json::Shape& shape();
    // A JSON array of nodes, in array order.
    static json::Read<std::vector<NodeJson>> read_list(json::Value& array);
};

// One page of the change feed as the service answers it.
struct FeedJson {
    std::vector<NodeJson> changed;
    std::vector<std::string> gone;
    std::vector<std::string> look_again;
    bool resync = false;
    std::string anchor;
    bool more = false;

    static json::Read<FeedJson> read(std::string_view body);
};

// One service node as the engine keeps it.
struct RemoteItem {
    ItemId id;
    std::optional<std::string> parent_id;
    std::string name;
    Kind kind = Kind::File;
    std::int64_t size = 0;
    std::optional<std::string> content_version;
    std::string metadata_version;
    std::optional<std::string> content_hash;
    bool company = false;
    Access access = Access::Viewer;
    std::string owner_id;

    static RemoteItem from(NodeJson&& node);

    bool operator==(const RemoteItem&) const = default;
};

struct FeedPage {
    std::vector<RemoteItem> changed;
    std::vector<ItemId> gone;
    std::vector<ItemId> look_again;
    bool resync = false;
    std::string anchor;
    bool more = false;

    static FeedPage from(FeedJson&& feed);
};

// The kind of a node from its "kind" and "mime" values.
Kind kind_of(std::string_view kind, const std::optional<std::string>& mime);

// The container an item shows under in the Finder.
ItemId placement(const RemoteItem& item, std::string_view me, bool parent_known);

}  // namespace korvane_sync_core::model

template <>
struct std::hash<korvane_sync_core::model::ItemId> {
    std::size_t operator()(const korvane_sync_core::model::ItemId& id) const noexcept {
        return std::hash<std::string>{}(id.text());
    }
};
