#pragma once

#include <string_view>
#include <vector>

#include "json.h"
#include "model.h"

namespace korvane_sync_core::remote {

// A listing as the service answers it: {"items": [node, ...]}.
struct Items {
    std::vector<model::NodeJson> items;

    static json::Read<Items> read(std::string_view body);
};

}  // namespace korvane_sync_core::remote
