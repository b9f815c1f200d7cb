/* The engine boundary: plain exported functions that carry serialized values.
 *
 * Buffers are created, grown and released only by the engine side. A buffer
 * passed to an export as an argument belongs to the engine side from the
 * moment of the call; a buffer handed out by an export belongs to the caller,
 * which gives it back through ffi_korvane_sync_ffi_buffer_free.
 *
 * Every operation export takes the call status last. The caller sets code 0
 * and an empty errorBuffer; the engine side writes the status only when the
 * call fails: 1 the declared error serialized in errorBuffer, 2 an unexpected
 * failure with a UTF-8 message (or nothing) in errorBuffer.
 *
 * An engine object handle stands for one strong reference to the object.
 * Method exports consume the reference they are given and give it back when
 * they return, so the caller clones before every method call. */
#ifndef KORVANE_SYNC_FFI_H
#define KORVANE_SYNC_FFI_H

#include <stdint.h>

#if defined(__GNUC__)
#define KORVANE_SYNC_FFI_EXPORT __attribute__((visibility("default")))
#else
#define KORVANE_SYNC_FFI_EXPORT
#endif

#ifdef __cplusplus
#define KORVANE_SYNC_FFI_NOEXCEPT noexcept
extern "C" {
#else
#define KORVANE_SYNC_FFI_NOEXCEPT
#endif

typedef struct WireBuffer {
    uint64_t capacity;
    uint64_t len;
    uint8_t* data;
} WireBuffer;

typedef struct BorrowedBytes {
    int32_t len;
    const uint8_t* data;
} BorrowedBytes;

typedef struct EngineCallStatus {
    int8_t code;
    WireBuffer errorBuffer;
} EngineCallStatus;

#define KORVANE_SYNC_FFI_CALL_SUCCESS 0
#define KORVANE_SYNC_FFI_CALL_ERROR 1
#define KORVANE_SYNC_FFI_CALL_UNEXPECTED_ERROR 2
#define KORVANE_SYNC_FFI_CALL_CANCELLED 3

/* The engine object DriveSync. */
KORVANE_SYNC_FFI_EXPORT void* korvane_sync_ffi_fn_constructor_drivesync_new(
    WireBuffer store_path, WireBuffer files_url, WireBuffer session, WireBuffer device, WireBuffer me,
    EngineCallStatus* status) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT void* korvane_sync_ffi_fn_clone_drivesync(void* handle, EngineCallStatus* status)
    KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT void korvane_sync_ffi_fn_free_drivesync(void* handle, EngineCallStatus* status)
    KORVANE_SYNC_FFI_NOEXCEPT;

/* Sign-in functions. */
KORVANE_SYNC_FFI_EXPORT WireBuffer korvane_sync_ffi_fn_func_refresh_tokens(
    WireBuffer origin, WireBuffer refresh_token, EngineCallStatus* status) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT WireBuffer korvane_sync_ffi_fn_func_engine_session(
    WireBuffer origin, WireBuffer access_token, EngineCallStatus* status) KORVANE_SYNC_FFI_NOEXCEPT;

/* Methods of DriveSync. */
KORVANE_SYNC_FFI_EXPORT WireBuffer korvane_sync_ffi_fn_method_drivesync_anchor(void* handle, EngineCallStatus* status)
    KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT WireBuffer korvane_sync_ffi_fn_method_drivesync_changes(void* handle, EngineCallStatus* status)
    KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT WireBuffer korvane_sync_ffi_fn_method_drivesync_create(
    void* handle, WireBuffer parent, WireBuffer name, int8_t folder, WireBuffer src,
    EngineCallStatus* status) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT WireBuffer korvane_sync_ffi_fn_method_drivesync_delete(
    void* handle, WireBuffer id, WireBuffer base_version, EngineCallStatus* status) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT WireBuffer korvane_sync_ffi_fn_method_drivesync_fetch(
    void* handle, WireBuffer id, WireBuffer version, WireBuffer dest, WireBuffer workspace_url,
    EngineCallStatus* status) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT WireBuffer korvane_sync_ffi_fn_method_drivesync_item(
    void* handle, WireBuffer id, EngineCallStatus* status) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT WireBuffer korvane_sync_ffi_fn_method_drivesync_list(
    void* handle, WireBuffer container, EngineCallStatus* status) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT WireBuffer korvane_sync_ffi_fn_method_drivesync_rename_or_move(
    void* handle, WireBuffer id, WireBuffer parent, WireBuffer name, EngineCallStatus* status) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT WireBuffer korvane_sync_ffi_fn_method_drivesync_save(
    void* handle, WireBuffer id, WireBuffer base_version, WireBuffer src, WireBuffer when,
    EngineCallStatus* status) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT void korvane_sync_ffi_fn_method_drivesync_set_session(
    void* handle, WireBuffer session, EngineCallStatus* status) KORVANE_SYNC_FFI_NOEXCEPT;

/* Buffers. */
KORVANE_SYNC_FFI_EXPORT WireBuffer ffi_korvane_sync_ffi_buffer_from_bytes(BorrowedBytes bytes, EngineCallStatus* status)
    KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT void ffi_korvane_sync_ffi_buffer_free(WireBuffer buffer, EngineCallStatus* status)
    KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT WireBuffer ffi_korvane_sync_ffi_buffer_alloc(uint64_t size, EngineCallStatus* status)
    KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT WireBuffer ffi_korvane_sync_ffi_buffer_reserve(WireBuffer buffer, uint64_t additional,
                                                                       EngineCallStatus* status)
    KORVANE_SYNC_FFI_NOEXCEPT;

/* Contract version and interface checksums, read once by the caller's start check. */
KORVANE_SYNC_FFI_EXPORT uint32_t ffi_korvane_sync_ffi_contract_version(void) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT uint16_t korvane_sync_ffi_checksum_func_engine_session(void) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT uint16_t korvane_sync_ffi_checksum_func_refresh_tokens(void) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT uint16_t korvane_sync_ffi_checksum_method_drivesync_anchor(void) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT uint16_t korvane_sync_ffi_checksum_method_drivesync_changes(void) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT uint16_t korvane_sync_ffi_checksum_method_drivesync_create(void) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT uint16_t korvane_sync_ffi_checksum_method_drivesync_delete(void) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT uint16_t korvane_sync_ffi_checksum_method_drivesync_fetch(void) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT uint16_t korvane_sync_ffi_checksum_method_drivesync_item(void) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT uint16_t korvane_sync_ffi_checksum_method_drivesync_list(void) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT uint16_t korvane_sync_ffi_checksum_method_drivesync_rename_or_move(void)
    KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT uint16_t korvane_sync_ffi_checksum_method_drivesync_save(void) KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT uint16_t korvane_sync_ffi_checksum_method_drivesync_set_session(void)
    KORVANE_SYNC_FFI_NOEXCEPT;
KORVANE_SYNC_FFI_EXPORT uint16_t korvane_sync_ffi_checksum_constructor_drivesync_new(void) KORVANE_SYNC_FFI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
