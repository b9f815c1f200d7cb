/*
 * Carries a value of the extension's types over to the engine's types and encodes it there. The
 * to_engine overloads copy field by field and build on one another, from a single Item up to lists
 * and the result variants; engine_bytes picks the fitting one and runs the engine's own encoder on
 * what it gives. The sample items at the end supply the plain and the awkward field values.
 */
#pragma once

// Sample values of every type that crosses, and the same value on the engine
// side, so both sides' bytes can be compared.

#include <string>
#include <vector>

#include "records.h"  // the extension side's (korvane_drive)
#include "wire.h"

#include "../../sync-ffi/src/records.h"
#include "../../sync-ffi/src/wire.h"

namespace boundary_samples {

namespace drive = korvane_drive;
namespace engine = korvane_sync_ffi;

// The fields are matched by position, so a change in the field order of engine::Item has to be
// followed here, above all between neighbours of the same type.
inline engine::Item to_engine(const drive::Item& i) {
    return engine::Item{i.id,   i.parent,          i.filename,         i.is_folder, i.kind,
                        i.size, i.content_version, i.metadata_version, i.writable};
}
inline std::vector<engine::Item> to_engine(const std::vector<drive::Item>& items) {
    std::vector<engine::Item> out;
    for (const auto& i : items) out.push_back(to_engine(i));
    return out;
}
// Text has the same type on both sides. This overload and the next pass it through so that
// engine_bytes can call to_engine on it like on the rest.
inline std::vector<std::string> to_engine(const std::vector<std::string>& texts) { return texts; }
inline std::optional<std::string> to_engine(const std::optional<std::string>& text) { return text; }
inline std::optional<engine::Item> to_engine(const std::optional<drive::Item>& item) {
    if (!item) return std::nullopt;
    return to_engine(*item);
}
inline engine::Changes to_engine(const drive::Changes& c) {
    return engine::Changes{to_engine(c.updated), c.deleted, c.relist, c.resync, c.anchor};
}
inline engine::Tokens to_engine(const drive::Tokens& t) { return engine::Tokens{t.access_token, t.refresh_token}; }
inline engine::EngineSession to_engine(const drive::EngineSession& s) {
    return engine::EngineSession{s.files_url, s.session, s.user_id};
}
inline engine::Deleted to_engine(const drive::Deleted& d) {
    if (const auto* kept = std::get_if<drive::Deleted::Kept>(&d.value)) return engine::Deleted::kept(to_engine(kept->item));
    return engine::Deleted::trashed();
}
inline engine::Saved to_engine(const drive::Saved& s) {
    if (const auto* u = std::get_if<drive::Saved::Updated>(&s.value)) return engine::Saved::updated(to_engine(u->item));
    if (const auto* c = std::get_if<drive::Saved::AsCopy>(&s.value))
        return engine::Saved::as_copy(to_engine(c->theirs), to_engine(c->copy));
    // With the first two alternatives ruled out this must be Recreated; std::get throws for a
    // further alternative instead of encoding it wrongly.
    const auto& r = std::get<drive::Saved::Recreated>(s.value);
    return engine::Saved::recreated(r.old, to_engine(r.item));
}
inline engine::SyncError to_engine(const drive::SyncError& e) {
    // Goes by position in the variant, so the cases depend on the order in which drive::SyncError
    // declares its alternatives. The message is dereferenced from index 5 on, where the error
    // carries one.
    switch (e.value().index()) {
    case 0: return engine::SyncError::signed_out();
    case 1: return engine::SyncError::start_over();
    case 2: return engine::SyncError::not_found();
    case 3: return engine::SyncError::read_only();
    case 4: return engine::SyncError::changed_elsewhere();
    case 5: return engine::SyncError::refused(*e.message());
    case 6: return engine::SyncError::offline(*e.message());
    default: return engine::SyncError::local(*e.message());
    }
}
inline engine::AuthError to_engine(const drive::AuthError& e) {
    if (e.is<drive::AuthError::SignedOut>()) return engine::AuthError::signed_out(e.message());
    return engine::AuthError::unavailable(e.message());
}

// The engine side's bytes for the same value.
template <typename T>
drive::wire::Bytes engine_bytes(const T& value) {
    // Argument-dependent lookup doesn't search this namespace for the drive or std types, so an
    // overload of to_engine must be declared above this template to be found.
    auto bytes = korvane_sync_ffi::wire::form(to_engine(value));
    return drive::wire::Bytes(bytes.data(), bytes.data() + bytes.size());
}

inline drive::Item file_item() { return drive::Item{"abc", "root:mine", "a.txt", false, "file", 5, "r2", "m1", true}; }
// An absent content version beside an empty metadata version: the encoding has to keep absent and
// empty text apart.
inline drive::Item folder_item() {
    return drive::Item{"f1", "root:company", "Plans", true, "folder", 0, std::nullopt, "", true};
}
// Holds a quote, a line break, a letter outside ASCII and a negative size, the values an encoder
// is most likely to treat differently on the two sides.
inline drive::Item doc_item() {
    return drive::Item{"d\"1", "f1", "Notes é.korvanedoc", false, "doc", -1, std::nullopt, "m\n9", false};
}

}  // namespace boundary_samples
