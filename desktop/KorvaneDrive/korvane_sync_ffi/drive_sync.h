#pragma once

// The engine proxy: one DriveSync stands for one engine object on the other
// side of the boundary. Methods return records or throw SyncError (the very
// value the engine side sent) or BoundaryInternalError; a build whose two
// halves disagree stops at its first engine call.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boundary_error.h"
#include "records.h"
#include "wire.h"

namespace korvane_drive {

class DriveSyncProtocol {
public:
    virtual ~DriveSyncProtocol() = default;
    virtual std::string anchor() = 0;
    virtual Changes changes() = 0;
    virtual std::optional<Item> create(std::string_view parent, std::string_view name, bool folder,
                                       const std::optional<std::string>& src) = 0;
    virtual Deleted delete_(std::string_view id, const std::optional<std::string>& base_version) = 0;
    virtual Item fetch(std::string_view id, const std::optional<std::string>& version, std::string_view dest,
                       std::string_view workspace_url) = 0;
    virtual Item item(std::string_view id) = 0;
    virtual std::vector<Item> list(std::string_view container) = 0;
    virtual Item rename_or_move(std::string_view id, std::string_view parent, std::string_view name) = 0;
    virtual Saved save(std::string_view id, const std::optional<std::string>& base_version, std::string_view src,
                       std::string_view when) = 0;
    virtual void set_session(std::string_view session) = 0;
};

class DriveSync : public DriveSyncProtocol {
public:
    // Marker for a placeholder that stands for no engine object.
    struct NoPointer {};

    // The engine over the store at `store_path` and the Drive at `files_url`
    // with `session`, for this Mac named `device` and the Drive user `me`.
    // Throws SyncError (Local when the store cannot be opened).
    template <typename Self = DriveSync>
    static std::unique_ptr<Self> make(std::string_view store_path, std::string_view files_url,
                                      std::string_view session, std::string_view device, std::string_view me) {
        return std::make_unique<Self>(construct(store_path, files_url, session, device, me));
    }

    // Adopts the reference `pointer` stands for; takes no new one.
    explicit DriveSync(void* pointer) : pointer_(pointer) {}
    explicit DriveSync(NoPointer) : pointer_(nullptr) {}
    DriveSync(const DriveSync&) = delete;
    DriveSync& operator=(const DriveSync&) = delete;
    // Gives the proxy's own reference back; a placeholder gives nothing.
    ~DriveSync() override;

    // A new reference to the engine object, for one call.
    virtual void* clone_pointer();

    std::string anchor() override;
    Changes changes() override;
    std::optional<Item> create(std::string_view parent, std::string_view name, bool folder,
                               const std::optional<std::string>& src) override;
    Deleted delete_(std::string_view id, const std::optional<std::string>& base_version) override;
    Item fetch(std::string_view id, const std::optional<std::string>& version, std::string_view dest,
               std::string_view workspace_url) override;
    Item item(std::string_view id) override;
    std::vector<Item> list(std::string_view container) override;
    Item rename_or_move(std::string_view id, std::string_view parent, std::string_view name) override;
    Saved save(std::string_view id, const std::optional<std::string>& base_version, std::string_view src,
               std::string_view when) override;
    // Never throws.
    void set_session(std::string_view session) override;

    void* pointer() const { return pointer_; }

private:
    static void* construct(std::string_view store_path, std::string_view files_url, std::string_view session,
                           std::string_view device, std::string_view me);
    // The reference for one throwing method call; a placeholder has none.
    void* call_reference();

    void* const pointer_;
};

// New tokens from the workspace at `origin`; throws AuthError.
Tokens refresh_tokens(std::string_view origin, std::string_view refresh_token);
// A files engine session for an access token; throws AuthError.
EngineSession engine_session(std::string_view origin, std::string_view access_token);

// Runs the start check now; every engine call runs it anyway.
void ensure_korvane_sync_ffi_initialized();

// The proxy in the byte form: an 8-byte big-endian handle. No call of the
// interface carries one.
std::unique_ptr<DriveSync> lift_drive_sync(void* pointer);
void* lower_drive_sync(DriveSync& proxy);
std::unique_ptr<DriveSync> read_drive_sync(wire::Reader& reader);
void write_drive_sync(wire::Bytes& out, DriveSync& proxy);

}  // namespace korvane_drive
