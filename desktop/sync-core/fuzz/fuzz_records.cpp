// Hostile answer bodies through the node, listing and change-page readers,
// and through the error-message reader whole and cut at any point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json.h"
#include "model.h"
#include "remote.h"

namespace json = korvane_sync_core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)korvane_sync_core::model::NodeJson::read(body);
    (void)korvane_sync_core::remote::Items::read(body);
    if (auto feed = korvane_sync_core::model::FeedJson::read(body)) {
        auto page = korvane_sync_core::model::FeedPage::from(std::move(*feed));
        (void)page;
    }

    // Skipping what a record doesn't keep still checks form and depth: a
    // body the full parse refuses is refused through a record's shape too,
    // and a shape refuses a body the full parse takes only for a record key
    // given twice.
    const bool whole = json::parse(body).has_value();
    auto kept = json::parse(body, korvane_sync_core::model::NodeJson::shape());
    if (kept.has_value() && !whole) std::abort();
    if (!kept.has_value() && whole && !kept.error().message.starts_with("duplicate key")) std::abort();

    // An error answer is kept up to a limit and its message read from what
    // was kept; the first byte picks where this one is cut.
    (void)korvane_sync_core::remote::error_message(body, false);
    if (size > 0) {
        const std::size_t cut = data[0] % size;
        (void)korvane_sync_core::remote::error_message(body.substr(1, cut), true);
    }
    return 0;
}
