// Hostile answer bodies through the node, listing and change-page readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model.h"
#include "remote.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)korvane_sync_core::model::NodeJson::read(body);
    (void)korvane_sync_core::remote::Items::read(body);
    if (auto feed = korvane_sync_core::model::FeedJson::read(body)) {
        auto page = korvane_sync_core::model::FeedPage::from(std::move(*feed));
        (void)page;
    }
    return 0;
}
