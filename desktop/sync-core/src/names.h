#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "model.h"

namespace korvane_sync_core::store {
class Store;
}

namespace korvane_sync_core::names {

// Service name to Mac file name.
std::string to_local(std::string_view name, model::Kind kind, bool windows_names);
// Mac file name to service name.
std::string to_remote(std::string_view name, model::Kind kind, bool windows_names);
// Local scratch and system files that are never sent.
bool is_junk(std::string_view name);
// A name not yet taken under `parent`.
std::string free_name(std::string_view name, store::Store& store, const model::ItemId& parent);
std::string conflict_copy(std::string_view name, std::string_view device, std::string_view when);
// Stem and extension (with its dot, possibly empty).
std::pair<std::string, std::string> split_extension(std::string_view name);
std::string link_url(std::string_view workspace, model::Kind kind, std::string_view id);
// True for well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF); U+0000 is well formed.
bool valid_utf8(std::string_view text);

}  // namespace korvane_sync_core::names
