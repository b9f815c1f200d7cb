/*
 * Turns the engine's items and errors into the plain values that cross the boundary. A raw errno
 * is first made into an engine error and then goes through sync_error, so both sources share one
 * mapping. The item conversion flattens a stored record into text, numbers and flags.
 */
#include "records.h"

#include <cstring>

#include "names.h"

namespace korvane_sync_ffi {

namespace core = korvane_sync_core;
using core::model::Access;
using core::model::Kind;

// Kind is the class's own enum here, not the model's Kind imported above. The byte form writes a
// message only when this is true, so a new case with a message must be added.
bool SyncError::has_message() const {
    return kind_ == Kind::Refused || kind_ == Kind::Offline || kind_ == Kind::Local;
}

std::string SyncError::to_string() const {
    switch (kind_) {
    case Kind::SignedOut: return "signed out";
    case Kind::StartOver: return "start over";
    case Kind::NotFound: return "not found";
    case Kind::ReadOnly: return "read only";
    case Kind::ChangedElsewhere: return "changed elsewhere";
    case Kind::Refused: return "refused: " + message_;
    case Kind::Offline: return "offline: " + message_;
    case Kind::Local: return "local: " + message_;
    }
    // Reached only if kind_ holds a value outside the enum.
    return {};
}

std::string AuthError::to_string() const {
    switch (kind_) {
    case Kind::SignedOut: return "signed out: " + message_;
    case Kind::Unavailable: return "unavailable: " + message_;
    }
    return {};
}

SyncError sync_error(const core::Error& error) {
    using K = core::Error::Kind;
    switch (error.kind()) {
    case K::SignedOut: return SyncError::signed_out();
    case K::StartOver: return SyncError::start_over();
    case K::NotFound: return SyncError::not_found();
    case K::ReadOnly: return SyncError::read_only();
    case K::ChangedElsewhere: return SyncError::changed_elsewhere();
    case K::Refused: return SyncError::refused(error.text());
    case K::Offline: return SyncError::offline(error.text());
    // The inner text alone: the engine's "local store: " / "local file: "
    // prefix would read "local: local store: ..." on the other side.
    case K::Store:
    case K::File: return SyncError::local(error.text());
    }
    return SyncError::local(error.text());
}

SyncError local_file_error(int errnum) {
    return sync_error(core::Error::file_from_errno(errnum));
}

Item item(const core::store::Known& known, bool windows_names) {
    const auto& r = known.item;
    const Kind kind = r.kind;
    const bool content_kind = kind == Kind::Folder || kind == Kind::File;
    Item out;
    out.id = r.id.text();
    out.parent = known.shown.text();
    out.filename = core::names::to_local(r.name, kind, windows_names);
    out.is_folder = kind == Kind::Folder;
    out.kind = std::string(kind.text());
    out.size = r.size;
    // Left unset for folders and other kinds, so absence doesn't mean an unknown file version.
    if (kind == Kind::File) out.content_version = r.content_version;
    out.metadata_version = r.metadata_version;
    // Both conditions must hold: an Editor of an item that is neither folder nor file still gets
    // false.
    out.writable = content_kind && (r.access == Access::Editor || r.access == Access::Owner);
    return out;
}

}  // namespace korvane_sync_ffi
