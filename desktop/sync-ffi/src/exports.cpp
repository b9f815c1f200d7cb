// The exported entry points. Each one gathers its parameters and runs its
// own instance of the call wrapper; nothing else is exported.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "bridge.h"
#include "call.h"
#include "handle.h"
#include "korvane_sync_ffi.h"
#include "korvane_sync_ffi_interface.h"
#include "wire.h"

namespace {

using korvane_sync_ffi::DriveSync;
using korvane_sync_ffi::call::Arg;
using korvane_sync_ffi::call::engine_call;
using korvane_sync_ffi::call::flag;
using korvane_sync_ffi::call::value_or_declared;
using korvane_sync_ffi::wire::lower;
using korvane_sync_ffi::wire::lower_text;
using Ref = korvane_sync_ffi::handle::Ref<DriveSync>;
namespace interface = korvane_sync_ffi_interface;

}  // namespace

extern "C" {

// Builds a DriveSync from five texts and returns a handle that stands for its first strong
// reference. The caller ends that reference by freeing the handle or by spending it on a method
// call.
void* korvane_sync_ffi_fn_constructor_drivesync_new(WireBuffer store_path, WireBuffer files_url, WireBuffer session,
                                                     WireBuffer device, WireBuffer me,
                                                     EngineCallStatus* status) noexcept {
    return engine_call(status, [&]() -> void* {
        // Each buffer gets its Arg before any text is read, so a throw on the first text still
        // unwinds through all five.
        Arg a_store_path(store_path), a_files_url(files_url), a_session(session), a_device(device), a_me(me);
        auto v_store_path = a_store_path.text("store_path");
        auto v_files_url = a_files_url.text("files_url");
        auto v_session = a_session.text("session");
        auto v_device = a_device.text("device");
        auto v_me = a_me.text("me");
        auto engine = value_or_declared(DriveSync::make(std::move(v_store_path), std::move(v_files_url),
                                                        std::move(v_session), std::move(v_device), std::move(v_me)));
        // The move is required: from an lvalue, make would deduce a reference type, which Counted
        // can't hold. The type also has to be DriveSync, because later calls cast the handle back
        // to Counted<DriveSync>.
        return korvane_sync_ffi::handle::make(std::move(engine));
    });
}

// Adds one strong reference and returns the same address, so all clones share one DriveSync. It
// runs outside engine_call and leaves status untouched: null comes back as null, and an
// overflowing count aborts the process. Method calls use up a reference, so a caller that wants to
// keep its handle clones it before the call.
void* korvane_sync_ffi_fn_clone_drivesync(void* handle, EngineCallStatus* /*status*/) noexcept {
    return korvane_sync_ffi::handle::clone<DriveSync>(handle);
}

// Gives back one strong reference; the engine is destroyed only with the last one. For example,
// the constructor leaves a count of 1, a clone makes it 2, one free brings it to 1, and a second
// free destroys the object and deletes the allocation.
void korvane_sync_ffi_fn_free_drivesync(void* handle, EngineCallStatus* status) noexcept {
    engine_call(status, [&] {
        // drop goes through the pointer without testing it, so null has to be refused first. The
        // throw sits inside the callback because an exception leaving the noexcept function itself
        // would terminate the process.
        if (handle == nullptr) {
            throw std::logic_error(korvane_sync_ffi::handle::NULL_HANDLE);
        }
        korvane_sync_ffi::handle::drop<DriveSync>(handle);
    });
}

// Needs no handle: this is a free function of the bridge, so no engine has to exist and no
// reference is used up.
WireBuffer korvane_sync_ffi_fn_func_refresh_tokens(WireBuffer origin, WireBuffer refresh_token,
                                                   EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        Arg a_origin(origin), a_refresh_token(refresh_token);
        auto v_origin = a_origin.text("origin");
        auto v_refresh_token = a_refresh_token.text("refresh_token");
        return lower(value_or_declared(korvane_sync_ffi::refresh_tokens(std::move(v_origin), std::move(v_refresh_token))));
    });
}

WireBuffer korvane_sync_ffi_fn_func_engine_session(WireBuffer origin, WireBuffer access_token,
                                                   EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        Arg a_origin(origin), a_access_token(access_token);
        auto v_origin = a_origin.text("origin");
        auto v_access_token = a_access_token.text("access_token");
        return lower(value_or_declared(korvane_sync_ffi::engine_session(std::move(v_origin), std::move(v_access_token))));
    });
}

// Takes over one strong reference from the caller: Ref gives it back when the callback ends, by
// return or by throw. With a count of 1 the call destroys the engine on its way out, so the handle
// must be cloned first if it is to be used again. The other methods taking a Ref follow the same
// rule.
WireBuffer korvane_sync_ffi_fn_method_drivesync_anchor(void* handle, EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        Ref self(handle);
        // lower_text stores the bare bytes, so the buffer's len is the only length. Text inside a
        // record carries a count of its own instead.
        return lower_text(value_or_declared(self->anchor()));
    });
}

// Passes the changes through a callback instead of returning them, so serializing them is part of
// the bridge's call and a failure there is raised before changes_into has finished.
WireBuffer korvane_sync_ffi_fn_method_drivesync_changes(void* handle, EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        Ref self(handle);
        // Stays empty until the callback runs. If form throws, nothing is stored and the exception
        // leaves through changes_into.
        std::optional<korvane_sync_ffi::wire::Bytes> made;
        // The answer's bytes are made inside the call, so that the bridge
        // knows the answer exists before it stops owing a full enumeration.
        auto done = self->changes_into([&made](korvane_sync_ffi::Changes&& changes) {
            made.emplace(korvane_sync_ffi::wire::form(changes));
        });
        // The error is serialized here and thrown as a Declared, since this result doesn't go
        // through value_or_declared as those of the other methods do.
        if (!done) throw korvane_sync_ffi::call::Declared{korvane_sync_ffi::wire::form(done.error())};
        // Relies on the callback having run whenever changes_into reports success; otherwise made
        // holds nothing to release. The block's ownership passes to the caller, so the destructor
        // of made has nothing left to free.
        return made->release();
    });
}

WireBuffer korvane_sync_ffi_fn_method_drivesync_create(void* handle, WireBuffer parent, WireBuffer name,
                                                       std::int8_t folder, WireBuffer src,
                                                       EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        // The buffers are wrapped before the handle is tested. If Ref throws on null, the Args
        // already exist and unwinding destroys them; on a normal end the reverse order gives back
        // the engine reference first and destroys the Args after it.
        Arg a_parent(parent), a_name(name), a_src(src);
        Ref self(handle);
        auto v_parent = a_parent.text("parent");
        auto v_name = a_name.text("name");
        // folder arrives as a plain byte with no buffer behind it, so it needs no Arg, only the
        // conversion to bool.
        auto v_folder = flag("folder", folder);
        auto v_src = a_src.optional_text("src");
        return lower(value_or_declared(
            self->create(std::move(v_parent), std::move(v_name), v_folder, std::move(v_src))));
    });
}

// Only base_version may be absent. Its buffer is read as an optional, while id is read as plain
// text.
WireBuffer korvane_sync_ffi_fn_method_drivesync_delete(void* handle, WireBuffer id, WireBuffer base_version,
                                                       EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        Arg a_id(id), a_base_version(base_version);
        Ref self(handle);
        auto v_id = a_id.text("id");
        auto v_base_version = a_base_version.optional_text("base_version");
        return lower(value_or_declared(self->delete_(std::move(v_id), std::move(v_base_version))));
    });
}

// version may be absent; id, dest and workspace_url are required texts. The reads run in parameter
// order, so with several bad arguments the earliest one decides the failure.
WireBuffer korvane_sync_ffi_fn_method_drivesync_fetch(void* handle, WireBuffer id, WireBuffer version,
                                                      WireBuffer dest, WireBuffer workspace_url,
                                                      EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        Arg a_id(id), a_version(version), a_dest(dest), a_workspace_url(workspace_url);
        Ref self(handle);
        auto v_id = a_id.text("id");
        auto v_version = a_version.optional_text("version");
        auto v_dest = a_dest.text("dest");
        auto v_workspace_url = a_workspace_url.text("workspace_url");
        return lower(value_or_declared(
            self->fetch(std::move(v_id), std::move(v_version), std::move(v_dest), std::move(v_workspace_url))));
    });
}

WireBuffer korvane_sync_ffi_fn_method_drivesync_item(void* handle, WireBuffer id, EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        Arg a_id(id);
        Ref self(handle);
        auto v_id = a_id.text("id");
        return lower(value_or_declared(self->item(std::move(v_id))));
    });
}

WireBuffer korvane_sync_ffi_fn_method_drivesync_list(void* handle, WireBuffer container,
                                                     EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        Arg a_container(container);
        Ref self(handle);
        auto v_container = a_container.text("container");
        return lower(value_or_declared(self->list(std::move(v_container))));
    });
}

// Both parent and name are required texts, so a plain rename still passes the parent and a plain
// move still passes the name.
WireBuffer korvane_sync_ffi_fn_method_drivesync_rename_or_move(void* handle, WireBuffer id, WireBuffer parent,
                                                               WireBuffer name, EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        Arg a_id(id), a_parent(parent), a_name(name);
        Ref self(handle);
        auto v_id = a_id.text("id");
        auto v_parent = a_parent.text("parent");
        auto v_name = a_name.text("name");
        return lower(value_or_declared(self->rename_or_move(std::move(v_id), std::move(v_parent), std::move(v_name))));
    });
}

// base_version is the one optional here; when is passed on as text and isn't parsed at this level.
WireBuffer korvane_sync_ffi_fn_method_drivesync_save(void* handle, WireBuffer id, WireBuffer base_version,
                                                     WireBuffer src, WireBuffer when,
                                                     EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        Arg a_id(id), a_base_version(base_version), a_src(src), a_when(when);
        Ref self(handle);
        auto v_id = a_id.text("id");
        auto v_base_version = a_base_version.optional_text("base_version");
        auto v_src = a_src.text("src");
        auto v_when = a_when.text("when");
        return lower(value_or_declared(
            self->save(std::move(v_id), std::move(v_base_version), std::move(v_src), std::move(v_when))));
    });
}

// Returns no value, so a failure can reach the wrapper only as an exception. Clones are the same
// address, so the call acts on the one DriveSync they share.
void korvane_sync_ffi_fn_method_drivesync_set_session(void* handle, WireBuffer session,
                                                      EngineCallStatus* status) noexcept {
    engine_call(status, [&] {
        Arg a_session(session);
        Ref self(handle);
        self->set_session(a_session.text("session"));
    });
}

// Copies lent bytes into a new buffer that the caller owns; the lent memory is only read and stays
// with its owner.
WireBuffer ffi_korvane_sync_ffi_buffer_from_bytes(BorrowedBytes bytes, EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        // Must come before the cast to size_t below, which would turn a length of -1 into a huge
        // count.
        if (bytes.len < 0) {
            throw std::length_error("bytes length negative or overflowed");
        }
        // Null with length 0 is accepted and gives the empty buffer; null with any other length
        // would make the copy read through a null pointer.
        if (bytes.data == nullptr && bytes.len != 0) {
            throw std::invalid_argument("lent bytes have no data but a length of " + std::to_string(bytes.len));
        }
        return korvane_sync_ffi::wire::copy(bytes.data, static_cast<std::size_t>(bytes.len));
    });
}

// Takes back ownership of a buffer. The buffer is checked first, and one with capacity 0 has
// nothing to free, so its data pointer is ignored.
void ffi_korvane_sync_ffi_buffer_free(WireBuffer buffer, EngineCallStatus* status) noexcept {
    engine_call(status, [&] { korvane_sync_ffi::wire::release(buffer); });
}

// Returns a zeroed buffer whose len already equals size, ready to be overwritten in place. A size
// of 16 gives capacity 16, len 16 and sixteen zero bytes.
WireBuffer ffi_korvane_sync_ffi_buffer_alloc(std::uint64_t size, EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw std::length_error("buffer size " + std::to_string(size) + " is too large");
        }
        // With nothing to allocate, this avoids a memset on the placeholder that an empty Bytes
        // would release.
        if (size == 0) {
            return WireBuffer{0, 0, nullptr};
        }
        korvane_sync_ffi::wire::Bytes out;
        out.reserve(static_cast<std::size_t>(size));
        auto buffer = out.release();
        std::memset(buffer.data, 0, static_cast<std::size_t>(size));
        // release reported a len of 0 because nothing was appended; the bytes are set now, so len
        // can cover them.
        buffer.len = size;
        return buffer;
    });
}

// Takes over the buffer and returns one with room for at least additional more bytes, keeping len
// and contents. The caller must use only the returned value afterwards, since the block may have
// moved.
WireBuffer ffi_korvane_sync_ffi_buffer_reserve(WireBuffer buffer, std::uint64_t additional,
                                               EngineCallStatus* status) noexcept {
    return engine_call(status, [&] {
        korvane_sync_ffi::wire::check(buffer);
        // check has ensured that len is no greater than capacity, so the subtraction can't wrap.
        // With capacity 16 and len 10, a request for 4 more returns the buffer unchanged.
        if (buffer.capacity - buffer.len >= additional) {
            return buffer;
        }
        if (additional > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - buffer.len) {
            throw std::length_error("buffer capacity overflow");
        }
        std::uint64_t want = buffer.len + additional;
        // Doubling keeps repeated small requests from reallocating each time. With capacity 16 and
        // len 10, a request for 10 needs 20 and gets 32; a request for 40 needs 50 and gets
        // exactly 50.
        if (want < buffer.capacity * 2) {
            want = buffer.capacity * 2;
        }
        // An empty buffer's data may be a placeholder that was never allocated.
        void* old = buffer.capacity == 0 ? nullptr : buffer.data;
        // The result goes into its own variable because a failed realloc returns null and leaves
        // the old block allocated.
        auto* grown = static_cast<std::uint8_t*>(std::realloc(old, static_cast<std::size_t>(want)));
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        return WireBuffer{want, buffer.len, grown};
    });
}

// Returns a constant and can't fail, so it takes no status and needs no handle.
std::uint32_t ffi_korvane_sync_ffi_contract_version(void) noexcept { return interface::CONTRACT_VERSION; }

// Defines one checksum function per engine operation, inside the extern "C" block so that each has
// C linkage. An operation added above needs its own line here. Clone, free and the buffer
// functions have none. The op argument is the enumerator's name, with a trailing underscore where
// the plain word is a C++ keyword.
#define KORVANE_CHECKSUM_EXPORT(name, op) \
    std::uint16_t name(void) noexcept { return interface::checksum(interface::Op::op); }
KORVANE_CHECKSUM_EXPORT(korvane_sync_ffi_checksum_func_engine_session, engine_session)
KORVANE_CHECKSUM_EXPORT(korvane_sync_ffi_checksum_func_refresh_tokens, refresh_tokens)
KORVANE_CHECKSUM_EXPORT(korvane_sync_ffi_checksum_method_drivesync_anchor, anchor)
KORVANE_CHECKSUM_EXPORT(korvane_sync_ffi_checksum_method_drivesync_changes, changes)
KORVANE_CHECKSUM_EXPORT(korvane_sync_ffi_checksum_method_drivesync_create, create)
KORVANE_CHECKSUM_EXPORT(korvane_sync_ffi_checksum_method_drivesync_delete, delete_)
KORVANE_CHECKSUM_EXPORT(korvane_sync_ffi_checksum_method_drivesync_fetch, fetch)
KORVANE_CHECKSUM_EXPORT(korvane_sync_ffi_checksum_method_drivesync_item, item)
KORVANE_CHECKSUM_EXPORT(korvane_sync_ffi_checksum_method_drivesync_list, list)
KORVANE_CHECKSUM_EXPORT(korvane_sync_ffi_checksum_method_drivesync_rename_or_move, rename_or_move)
KORVANE_CHECKSUM_EXPORT(korvane_sync_ffi_checksum_method_drivesync_save, save)
KORVANE_CHECKSUM_EXPORT(korvane_sync_ffi_checksum_method_drivesync_set_session, set_session)
KORVANE_CHECKSUM_EXPORT(korvane_sync_ffi_checksum_constructor_drivesync_new, new_)
#undef KORVANE_CHECKSUM_EXPORT

}  // extern "C"
