#include "remote.h"

namespace korvane_sync_core::remote {

json::Read<Items> Items::read(std::string_view body) {
    auto value = json::parse(body);
    if (!value) {
        return tl::unexpected(std::move(value).error());
    }
    auto fields = json::Fields::of(*value, "listing", {"items"});
    if (!fields) {
        return tl::unexpected(std::move(fields).error());
    }
    auto array = fields->required_array("items");
    if (!array) {
        return tl::unexpected(std::move(array).error());
    }
    auto nodes = model::NodeJson::read_list(**array);
    if (!nodes) {
        return tl::unexpected(std::move(nodes).error());
    }
    return Items{std::move(*nodes)};
}

}  // namespace korvane_sync_core::remote
