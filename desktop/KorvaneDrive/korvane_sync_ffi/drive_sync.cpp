/*
 * Carries calls on the proxy across the C boundary to the engine and turns the returned buffers
 * into records or thrown errors. An operation first makes sure both halves of the build agree,
 * then measures its texts, takes a reference for the call, lowers the arguments into buffers and
 * invokes the export. Small guards own the reference and the buffers until the export receives
 * them, so an exception midway gives them back. Setting the session differs: it has no error to
 * throw, so its failures stop the process. The start check is shared by the whole process, while a
 * proxy holds just one engine pointer, fixed at construction.
 */
#include "drive_sync.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "engine_call.h"
#include "korvane_sync_ffi.h"
#include "korvane_sync_ffi_interface.h"
#include "wire.h"

namespace korvane_drive {

namespace detail {

namespace interface = korvane_sync_ffi_interface;

void fatal(std::string_view message) {
    // The precision bounds the print, since a string_view need not end in a zero byte.
    std::fprintf(stderr, "Fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
    // abort() is not required to flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// The checksum entries are matched by index with interface::OPERATIONS, so both lists must keep
// the same order; moving one entry alone makes matching halves look different. The table is static
// because StartCheck keeps a reference to it.
const StartCheckExports& boundary_exports() {
    static const StartCheckExports EXPORTS{
        ffi_korvane_sync_ffi_contract_version,
        {
            korvane_sync_ffi_checksum_func_engine_session,
            korvane_sync_ffi_checksum_func_refresh_tokens,
            korvane_sync_ffi_checksum_method_drivesync_anchor,
            korvane_sync_ffi_checksum_method_drivesync_changes,
            korvane_sync_ffi_checksum_method_drivesync_create,
            korvane_sync_ffi_checksum_method_drivesync_delete,
            korvane_sync_ffi_checksum_method_drivesync_fetch,
            korvane_sync_ffi_checksum_method_drivesync_item,
            korvane_sync_ffi_checksum_method_drivesync_list,
            korvane_sync_ffi_checksum_method_drivesync_rename_or_move,
            korvane_sync_ffi_checksum_method_drivesync_save,
            korvane_sync_ffi_checksum_method_drivesync_set_session,
            korvane_sync_ffi_checksum_constructor_drivesync_new,
        },
    };
    return EXPORTS;
}

// Calls the exports directly, not through make_engine_call, which would enter the start check
// again from inside its own once-guard. If the fourth checksum differs, the loop returns 2 at i =
// 3 and the remaining nine are not asked.
int run_start_check(const StartCheckExports& exports) {
    if (exports.contract_version() != interface::CONTRACT_VERSION) {
        return 1;
    }
    for (std::size_t i = 0; i < exports.checksums.size(); ++i) {
        if (exports.checksums[i]() != interface::checksum(interface::OPERATIONS[i].signature)) {
            return 2;
        }
    }
    return 0;
}

int StartCheck::outcome() {
    // Returning from call_once also makes the write to outcome_ visible to this thread, so the
    // read below needs no lock.
    std::call_once(once_, [this] { outcome_ = run_start_check(exports_); });
    return outcome_;
}

// fatal() does not return, so case 1 cannot run on into the default, which takes every outcome
// other than 0 and 1.
void StartCheck::ensure() {
    switch (outcome()) {
    case 0: return;
    case 1: fatal(CONTRACT_MISMATCH);
    default: fatal(CHECKSUM_MISMATCH);
    }
}

void ensure_initialized() {
    // A function-local static is built once even when several threads arrive together, which gives
    // the process a single once-guard.
    static StartCheck CHECK(boundary_exports());
    CHECK.ensure();
}

void check_argument_length(std::size_t len, bool optional) {
    // An optional text also carries a tag byte and a 4-byte count.
    std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - (optional ? 5 : 0);
    // A length equal to the limit passes: 2147483647 bytes for a plain text, 2147483642 for an
    // optional one, whose tag and count use the other 5.
    if (len > limit) {
        throw BoundaryInternalError::text_too_long();
    }
}

WireBuffer buffer_from_bytes(const std::uint8_t* data, std::size_t len) {
    // Must come before the narrowing cast below. It also sits outside make_infallible_call, so an
    // oversized input reaches the caller as TextTooLong, while a failure of the export itself
    // stops the process.
    check_argument_length(len);
    // With length 0 the caller's pointer is not passed on, so it may be anything.
    BorrowedBytes bytes{static_cast<std::int32_t>(len), len == 0 ? nullptr : data};
    return make_infallible_call([&](EngineCallStatus* status) {
        return ffi_korvane_sync_ffi_buffer_from_bytes(bytes, status);
    });
}

// The caller's copy of the buffer must not be used afterwards. A boundary error ends in fatal()
// instead of being thrown, which matters because Lent calls this from its destructor.
void free_buffer(WireBuffer buffer) {
    make_infallible_call([&](EngineCallStatus* status) { ffi_korvane_sync_ffi_buffer_free(buffer, status); });
}

template <typename Error>
void throw_declared(WireBuffer buffer) {
    // Lifts the error record out of the buffer and throws it by value, so callers catch the
    // SyncError or AuthError itself.
    throw wire::Converter<Error>::lift(buffer);
}
// The header only declares the template, so each error type passed to make_engine_call needs an
// instantiation here to link; void does not, as that branch never calls it.
template void throw_declared<SyncError>(WireBuffer);
template void throw_declared<AuthError>(WireBuffer);

}  // namespace detail

namespace {

using detail::make_engine_call;
using detail::make_infallible_call;

WireBuffer text_arg(std::string_view text) { return wire::lower_text(text); }

WireBuffer optional_arg(const std::optional<std::string>& value) {
    return wire::Converter<wire::OptionalText>::lower(value);
}

// Every argument is checked before anything is lent or any reference taken,
// so a refused call leaves nothing behind.
void check_texts(std::initializer_list<std::string_view> texts,
                 std::initializer_list<const std::optional<std::string>*> optionals = {}) {
    for (auto text : texts) {
        detail::check_argument_length(text.size());
    }
    for (const auto* optional : optionals) {
        // The list holds pointers, so this dereference yields the optional itself and asks whether
        // it has a text; an absent one has no length to check.
        if (*optional) {
            detail::check_argument_length((*optional)->size(), true);
        }
    }
}

// The reference taken for one method call. The export gives it back once it
// is called; when building an argument fails first, it is given back here.
class CallReference {
public:
    // Expects a reference made for this call, never the proxy's own, because the destructor may
    // free it.
    explicit CallReference(void* pointer) : pointer_(pointer) {}
    // A copy would free the same reference a second time.
    CallReference(const CallReference&) = delete;
    CallReference& operator=(const CallReference&) = delete;
    ~CallReference() {
        if (pointer_ != nullptr) {
            make_infallible_call(
                [this](EngineCallStatus* status) { korvane_sync_ffi_fn_free_drivesync(pointer_, status); });
        }
    }
    // Clears the pointer before the export runs, so the destructor stays idle even when the call
    // reports an error. A second hand_over would yield null.
    void* hand_over() noexcept { return std::exchange(pointer_, nullptr); }

private:
    void* pointer_;
};

// An argument buffer lent for one call: the export takes it over, and when
// the call is never made it is freed here.
class Lent {
public:
    explicit Lent(WireBuffer buffer) : buffer_(buffer) {}
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() {
        if (owned_) detail::free_buffer(buffer_);
    }
    WireBuffer hand_over() noexcept {
        // Ownership is tracked by a flag and not by the data pointer, so a buffer without data is
        // still given back. Call this once only: a second call would return the same buffer again.
        owned_ = false;
        return buffer_;
    }

private:
    WireBuffer buffer_;
    bool owned_ = true;
};

// T selects the wire converter as well as the result type. An error status leaves make_engine_call
// as an exception, so lift sees only the buffer of a successful call.
template <typename T, typename Call>
T method_call(Call&& call) {
    WireBuffer result = make_engine_call<SyncError>(std::forward<Call>(call));
    return wire::Converter<T>::lift(result);
}

}  // namespace

BoundaryInternalError::BoundaryInternalError(Case error_case, std::string message)
    : case_(error_case), message_(std::move(message)) {
    // The parameter has been moved from by now, so the text is read from message_. There is no
    // default branch: a new Case without its own line here would have an empty description.
    switch (case_) {
    case Case::UnexpectedEngineFailure: description_ = message_; break;
    case Case::UnexpectedEngineCallStatusCode: description_ = "Unexpected engine call status code"; break;
    case Case::UnexpectedEngineCallError: description_ = "CALL_ERROR but no errorClass specified"; break;
    case Case::BufferOverflow:
        description_ = "Reading the requested value would read past the end of the buffer";
        break;
    case Case::IncompleteData: description_ = "The buffer still has data after lifting its containing value"; break;
    case Case::UnexpectedOptionalTag: description_ = "Unexpected optional tag; should be 0 or 1"; break;
    case Case::UnexpectedEnumCase: description_ = "Raw enum value doesn't match any cases"; break;
    case Case::UnexpectedNullPointer: description_ = "Raw pointer value was null"; break;
    case Case::TextTooLong: description_ = "A text argument is longer than 2147483647 bytes"; break;
    }
}

void ensure_korvane_sync_ffi_initialized() { detail::ensure_initialized(); }

void* DriveSync::construct(std::string_view store_path, std::string_view files_url, std::string_view session,
                           std::string_view device, std::string_view me) {
    // Runs before the length checks, so disagreeing halves stop the process before any argument
    // error can be thrown.
    detail::ensure_initialized();
    check_texts({store_path, files_url, session, device, me});
    Lent a(text_arg(store_path));
    Lent b(text_arg(files_url));
    Lent c(text_arg(session));
    Lent d(text_arg(device));
    Lent e(text_arg(me));
    return make_engine_call<SyncError>([&](EngineCallStatus* status) {
        // hand_over is noexcept, so nothing can throw between the first release and the call,
        // whatever order the arguments are evaluated in. The returned pointer becomes the proxy's
        // own reference, which its destructor frees.
        return korvane_sync_ffi_fn_constructor_drivesync_new(a.hand_over(), b.hand_over(), c.hand_over(),
                                                             d.hand_over(), e.hand_over(), status);
    });
}

DriveSync::~DriveSync() {
    if (pointer_ == nullptr) {
        return;
    }
    make_infallible_call([this](EngineCallStatus* status) { korvane_sync_ffi_fn_free_drivesync(pointer_, status); });
}

// Stops the process for a placeholder, because set_session and lower_drive_sync come here directly
// and not through call_reference.
void* DriveSync::clone_pointer() {
    if (pointer_ == nullptr) {
        detail::fatal("a placeholder DriveSync has no engine object to call");
    }
    return make_infallible_call(
        [this](EngineCallStatus* status) { return korvane_sync_ffi_fn_clone_drivesync(pointer_, status); });
}

void* DriveSync::call_reference() {
    // Tested before the virtual clone_pointer, so that a placeholder yields an exception the
    // caller can catch instead of a fatal stop.
    if (pointer_ == nullptr) {
        throw BoundaryInternalError::unexpected_null_pointer();
    }
    return clone_pointer();
}

std::string DriveSync::anchor() {
    detail::ensure_initialized();
    CallReference self(call_reference());
    WireBuffer result = make_engine_call<SyncError>([&](EngineCallStatus* status) {
        return korvane_sync_ffi_fn_method_drivesync_anchor(self.hand_over(), status);
    });
    // The result is read as a bare text by lift_text, not through a record converter, which is why
    // method_call is not used here.
    return wire::lift_text(result);
}

Changes DriveSync::changes() {
    detail::ensure_initialized();
    CallReference self(call_reference());
    return method_call<Changes>([&](EngineCallStatus* status) {
        return korvane_sync_ffi_fn_method_drivesync_changes(self.hand_over(), status);
    });
}

std::optional<Item> DriveSync::create(std::string_view parent, std::string_view name, bool folder,
                                      const std::optional<std::string>& src) {
    detail::ensure_initialized();
    check_texts({parent, name}, {&src});
    CallReference self(call_reference());
    Lent a(text_arg(parent));
    Lent b(text_arg(name));
    Lent c(optional_arg(src));
    // The result may be empty, so it is lifted as an optional item. The folder flag crosses as one
    // signed byte, 1 or 0.
    return method_call<wire::OptionalItem>([&](EngineCallStatus* status) {
        return korvane_sync_ffi_fn_method_drivesync_create(self.hand_over(), a.hand_over(), b.hand_over(),
                                                           static_cast<std::int8_t>(folder ? 1 : 0), c.hand_over(),
                                                           status);
    });
}

Deleted DriveSync::delete_(std::string_view id, const std::optional<std::string>& base_version) {
    detail::ensure_initialized();
    check_texts({id}, {&base_version});
    CallReference self(call_reference());
    Lent a(text_arg(id));
    Lent b(optional_arg(base_version));
    return method_call<Deleted>([&](EngineCallStatus* status) {
        return korvane_sync_ffi_fn_method_drivesync_delete(self.hand_over(), a.hand_over(), b.hand_over(), status);
    });
}

Item DriveSync::fetch(std::string_view id, const std::optional<std::string>& version, std::string_view dest,
                      std::string_view workspace_url) {
    detail::ensure_initialized();
    check_texts({id, dest, workspace_url}, {&version});
    CallReference self(call_reference());
    // The buffers are built in the export's parameter order, unlike the check above, which lists
    // plain texts first. They all share the type WireBuffer, so swapping two would still compile.
    Lent a(text_arg(id));
    Lent b(optional_arg(version));
    Lent c(text_arg(dest));
    Lent d(text_arg(workspace_url));
    return method_call<Item>([&](EngineCallStatus* status) {
        return korvane_sync_ffi_fn_method_drivesync_fetch(self.hand_over(), a.hand_over(), b.hand_over(), c.hand_over(),
                                                          d.hand_over(), status);
    });
}

Item DriveSync::item(std::string_view id) {
    detail::ensure_initialized();
    check_texts({id});
    CallReference self(call_reference());
    Lent a(text_arg(id));
    return method_call<Item>([&](EngineCallStatus* status) {
        return korvane_sync_ffi_fn_method_drivesync_item(self.hand_over(), a.hand_over(), status);
    });
}

std::vector<Item> DriveSync::list(std::string_view container) {
    detail::ensure_initialized();
    check_texts({container});
    CallReference self(call_reference());
    Lent a(text_arg(container));
    // wire::Items picks the converter for the whole list, whose value is returned as the vector.
    return method_call<wire::Items>([&](EngineCallStatus* status) {
        return korvane_sync_ffi_fn_method_drivesync_list(self.hand_over(), a.hand_over(), status);
    });
}

Item DriveSync::rename_or_move(std::string_view id, std::string_view parent, std::string_view name) {
    detail::ensure_initialized();
    check_texts({id, parent, name});
    CallReference self(call_reference());
    Lent a(text_arg(id));
    Lent b(text_arg(parent));
    Lent c(text_arg(name));
    return method_call<Item>([&](EngineCallStatus* status) {
        return korvane_sync_ffi_fn_method_drivesync_rename_or_move(self.hand_over(), a.hand_over(), b.hand_over(),
                                                                   c.hand_over(), status);
    });
}

Saved DriveSync::save(std::string_view id, const std::optional<std::string>& base_version, std::string_view src,
                      std::string_view when) {
    detail::ensure_initialized();
    check_texts({id, src, when}, {&base_version});
    // Declared before the buffers, so it is destroyed after them. If lowering base_version throws,
    // a frees its buffer first and then self gives the reference back.
    CallReference self(call_reference());
    Lent a(text_arg(id));
    Lent b(optional_arg(base_version));
    Lent c(text_arg(src));
    Lent d(text_arg(when));
    return method_call<Saved>([&](EngineCallStatus* status) {
        return korvane_sync_ffi_fn_method_drivesync_save(self.hand_over(), a.hand_over(), b.hand_over(), c.hand_over(),
                                                         d.hand_over(), status);
    });
}

void DriveSync::set_session(std::string_view session) {
    detail::ensure_initialized();
    // Uses clone_pointer and not call_reference, since a placeholder must stop the process here
    // instead of throwing.
    CallReference self(clone_pointer());
    // Lent cannot be copied or left empty, so the optional lets it be built inside the try and
    // still live until the call below.
    std::optional<Lent> a;
    try {
        a.emplace(text_arg(session));
    } catch (const BoundaryInternalError& e) {
        // An oversized session ends here, as no check_texts call precedes it.
        detail::fatal(e.description());
    }
    make_infallible_call([&](EngineCallStatus* status) {
        korvane_sync_ffi_fn_method_drivesync_set_session(self.hand_over(), a->hand_over(), status);
    });
}

Tokens refresh_tokens(std::string_view origin, std::string_view refresh_token) {
    detail::ensure_initialized();
    check_texts({origin, refresh_token});
    Lent a(wire::lower_text(origin));
    Lent b(wire::lower_text(refresh_token));
    // A free function has no engine object, so no reference is taken. method_call does not fit
    // because it fixes the error type to SyncError, and this export declares AuthError.
    WireBuffer result = make_engine_call<AuthError>([&](EngineCallStatus* status) {
        return korvane_sync_ffi_fn_func_refresh_tokens(a.hand_over(), b.hand_over(), status);
    });
    return wire::Converter<Tokens>::lift(result);
}

EngineSession engine_session(std::string_view origin, std::string_view access_token) {
    detail::ensure_initialized();
    check_texts({origin, access_token});
    Lent a(wire::lower_text(origin));
    Lent b(wire::lower_text(access_token));
    WireBuffer result = make_engine_call<AuthError>([&](EngineCallStatus* status) {
        return korvane_sync_ffi_fn_func_engine_session(a.hand_over(), b.hand_over(), status);
    });
    return wire::Converter<EngineSession>::lift(result);
}

// The proxy takes over the reference and will free it, so the caller must not. Null is not refused
// here; it gives a proxy that behaves as a placeholder.
std::unique_ptr<DriveSync> lift_drive_sync(void* pointer) { return std::make_unique<DriveSync>(pointer); }

// Returns a new reference that the receiver must give back; the proxy keeps its own.
void* lower_drive_sync(DriveSync& proxy) { return proxy.clone_pointer(); }

std::unique_ptr<DriveSync> read_drive_sync(wire::Reader& reader) {
    std::uint64_t raw = reader.u64();
    // Zero is refused before lifting, which would otherwise quietly produce a placeholder.
    if (raw == 0) {
        throw BoundaryInternalError::unexpected_null_pointer();
    }
    return lift_drive_sync(reinterpret_cast<void*>(static_cast<std::uintptr_t>(raw)));
}

void write_drive_sync(wire::Bytes& out, DriveSync& proxy) {
    // The written handle carries a fresh reference, which passes to whoever reads it back.
    auto raw = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(lower_drive_sync(proxy)));
    for (int i = 0; i < 8; ++i) {
        // Most significant byte first: the shift runs from 56 at i = 0 down to 0 at i = 7, so
        // 0x0102 becomes six zero bytes, then 01 and 02.
        out.push_back(static_cast<std::uint8_t>(raw >> (56 - 8 * i)));
    }
}

}  // namespace korvane_drive
