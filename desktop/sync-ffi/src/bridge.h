#pragma once

// The engine object behind the extension's proxy, and the bridge's free
// functions. Each DriveSync method takes the object's mutex for its whole run,
// network and database work included: the store is opened without SQLite's
// own locking, so that mutex is its only guard.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "model.h"
#include "records.h"
#include "remote.h"

namespace korvane_sync_ffi {

inline constexpr std::string_view USER_AGENT = "Korvane for Mac";

// Local content for an upload: a reader from the first byte and the length
// taken when the file was opened.
struct Source {
    std::unique_ptr<korvane_sync_core::remote::Source> reader;
    std::uint64_t length = 0;
};

// Opens a regular file for reading. Anything else is refused: a FIFO would
// block the engine's mutex for good and a directory would "open". Failures
// are Error::File with the system's description.
korvane_sync_core::Result<Source> open(const std::string& path);

// The exact bytes of a link file for an online document: one line of JSON
// with "app", "kind", "id" and "url", ended by a line feed.
std::string link_file(std::string_view app, korvane_sync_core::model::Kind kind, std::string_view id,
                      std::string_view workspace_url);

class DriveSync {
public:
    // `new`: opens the store, builds the files-API client and the engine.
    static SyncResult<DriveSync> make(std::string store_path, std::string files_url, std::string session,
                                      std::string device, std::string me);

    DriveSync(DriveSync&&) noexcept;
    DriveSync& operator=(DriveSync&&) noexcept;
    ~DriveSync();

    // Waits for the call in flight, then swaps the bearer session.
    void set_session(std::string session);

    SyncResult<Item> item(std::string id);
    SyncResult<std::vector<Item>> list(std::string container);

    // The stored change-feed anchor; on a new store, the feed's current one.
    SyncResult<std::string> anchor();
    SyncResult<Changes> changes();
    // changes() handed to `make`, which turns the answer into what crosses
    // the boundary. Until `make` has returned, the next answer is owed a
    // full enumeration: applied pages whose answer is lost on the way are
    // never reported otherwise.
    SyncResult<void> changes_into(const std::function<void(Changes&&)>& make);

    SyncResult<Item> fetch(std::string id, std::optional<std::string> version, std::string dest,
                           std::string workspace_url);

    SyncResult<std::optional<Item>> create(std::string parent, std::string name, bool folder,
                                           std::optional<std::string> src);
    SyncResult<Saved> save(std::string id, std::optional<std::string> base_version, std::string src,
                           std::string when);

    SyncResult<Deleted> delete_(std::string id, std::optional<std::string> base_version);
    SyncResult<Item> rename_or_move(std::string id, std::string parent, std::string name);

    class Impl;

private:
    explicit DriveSync(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// New tokens for a refresh token; the refresh token rotates.
AuthResult<Tokens> refresh_tokens(std::string origin, std::string refresh_token);
// A files engine session for an access token.
AuthResult<EngineSession> engine_session(std::string origin, std::string access_token);

}  // namespace korvane_sync_ffi
