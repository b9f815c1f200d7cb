// The interface description of the engine boundary, shared by both sides.
// The engine side answers its checksum exports from this table and the
// extension side's start check compares them with the same table, so a
// change here changes both halves at once. Edit a signature or a record
// layout only together with the code that speaks it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane_sync_ffi_interface {

inline constexpr std::uint32_t CONTRACT_VERSION = 29;

// Byte layouts of the values that cross; part of every operation's checksum.
inline constexpr std::string_view TYPES =
    "record Item(id: text, parent: text, filename: text, is_folder: flag, kind: text, size: i64, "
    "content_version: optional text, metadata_version: text, writable: flag);"
    "record Changes(updated: sequence Item, deleted: sequence text, relist: sequence text, resync: flag, "
    "anchor: text);"
    "record Tokens(access_token: text, refresh_token: text);"
    "record EngineSession(files_url: text, session: text, user_id: text);"
    "enum Deleted(1 Trashed, 2 Kept(item: Item));"
    "enum Saved(1 Updated(item: Item), 2 AsCopy(theirs: Item, copy: Item), 3 Recreated(old: text, item: Item));"
    "enum SyncError(1 SignedOut, 2 StartOver, 3 NotFound, 4 ReadOnly, 5 ChangedElsewhere, 6 Refused(message: text), "
    "7 Offline(message: text), 8 Local(message: text));"
    "enum AuthError(1 SignedOut(message: text), 2 Unavailable(message: text));";

struct Operation {
    std::string_view checksum_export;
    std::string_view signature;
};

// In the order the start check asks for them.
inline constexpr std::array<Operation, 13> OPERATIONS{{
    {"korvane_sync_ffi_checksum_func_engine_session",
     "func engine_session(origin: text, access_token: text) -> EngineSession throws AuthError"},
    {"korvane_sync_ffi_checksum_func_refresh_tokens",
     "func refresh_tokens(origin: text, refresh_token: text) -> Tokens throws AuthError"},
    {"korvane_sync_ffi_checksum_method_drivesync_anchor", "method DriveSync.anchor() -> text throws SyncError"},
    {"korvane_sync_ffi_checksum_method_drivesync_changes", "method DriveSync.changes() -> Changes throws SyncError"},
    {"korvane_sync_ffi_checksum_method_drivesync_create",
     "method DriveSync.create(parent: text, name: text, folder: flag, src: optional text) -> optional Item "
     "throws SyncError"},
    {"korvane_sync_ffi_checksum_method_drivesync_delete",
     "method DriveSync.delete(id: text, base_version: optional text) -> Deleted throws SyncError"},
    {"korvane_sync_ffi_checksum_method_drivesync_fetch",
     "method DriveSync.fetch(id: text, version: optional text, dest: text, workspace_url: text) -> Item "
     "throws SyncError"},
    {"korvane_sync_ffi_checksum_method_drivesync_item", "method DriveSync.item(id: text) -> Item throws SyncError"},
    {"korvane_sync_ffi_checksum_method_drivesync_list",
     "method DriveSync.list(container: text) -> sequence Item throws SyncError"},
    {"korvane_sync_ffi_checksum_method_drivesync_rename_or_move",
     "method DriveSync.rename_or_move(id: text, parent: text, name: text) -> Item throws SyncError"},
    {"korvane_sync_ffi_checksum_method_drivesync_save",
     "method DriveSync.save(id: text, base_version: optional text, src: text, when: text) -> Saved "
     "throws SyncError"},
    {"korvane_sync_ffi_checksum_method_drivesync_set_session", "method DriveSync.set_session(session: text)"},
    {"korvane_sync_ffi_checksum_constructor_drivesync_new",
     "constructor DriveSync.new(store_path: text, files_url: text, session: text, device: text, me: text) "
     "throws SyncError"},
}};

// Positions in OPERATIONS.
enum class Op : std::size_t {
    engine_session,
    refresh_tokens,
    anchor,
    changes,
    create,
    delete_,
    fetch,
    item,
    list,
    rename_or_move,
    save,
    set_session,
    new_,
};

namespace detail {
constexpr std::uint32_t fnv1a(std::uint32_t hash, std::string_view text) {
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}
}  // namespace detail

// 32-bit FNV-1a over the signature and the layouts, folded to 16 bits.
constexpr std::uint16_t checksum(std::string_view signature) {
    std::uint32_t hash = detail::fnv1a(2166136261u, signature);
    hash = detail::fnv1a(hash, "\n");
    hash = detail::fnv1a(hash, TYPES);
    return static_cast<std::uint16_t>((hash >> 16) ^ (hash & 0xffffu));
}

constexpr std::uint16_t checksum(Op op) { return checksum(OPERATIONS[static_cast<std::size_t>(op)].signature); }

}  // namespace korvane_sync_ffi_interface
