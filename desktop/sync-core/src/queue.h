#pragma once

// Changes made on this computer that are not yet in Drive, kept in the
// store's tables pending, local_ids and upload_tickets. Each function takes
// the store it works on; none opens a transaction of its own, so a caller's
// transaction on the store's connection covers them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "model.h"
#include "store.h"

namespace korvane_sync_core::queue {

inline constexpr std::string_view LOCAL_PREFIX = "local:";

struct Create {
    model::ItemId parent;
    std::string name;
    bool folder = false;
    std::string path;

    bool operator==(const Create&) const = default;
};

struct Move {
    model::ItemId item;
    model::ItemId parent;
    std::string name;

    bool operator==(const Move&) const = default;
};

struct Save {
    model::ItemId item;
    std::string path;
    std::string when_label;
    std::optional<std::string> base;

    bool operator==(const Save&) const = default;
};

struct Delete {
    model::ItemId item;
    std::optional<std::string> base;

    bool operator==(const Delete&) const = default;
};

// The kind of a queued change with its fields.
using Op = std::variant<Create, Move, Save, Delete>;

// One queued change as read back.
struct Pending {
    std::int64_t seq = 0;
    Op op;
    std::int64_t attempts = 0;
    std::optional<std::string> last_error;

    bool operator==(const Pending&) const = default;
};

// Where a queued upload has got to at the service.
struct UploadTicket {
    std::string fingerprint;
    std::string location;

    bool operator==(const UploadTicket&) const = default;
};

// Queues a creation and returns its local id, "local:<seq>".
Result<model::ItemId> queue_create(store::Store& store, const model::ItemId& parent, std::string_view name, bool folder,
                                   std::string_view path);
// A local item's move changes its queued creation; a real item keeps only its newest move.
Result<void> queue_move(store::Store& store, const model::ItemId& item, const model::ItemId& parent,
                        std::string_view name);
// One save per item: the newest path and label, the base of the earliest save that had one.
Result<void> queue_save(store::Store& store, const model::ItemId& item, std::string_view path,
                        std::string_view when_label, const std::optional<std::string>& base);
// Drops the item's queued saves and moves and queues the deletion. For a
// local item nothing is queued: its creation goes, with everything queued
// inside it when it is a folder.
Result<void> queue_delete(store::Store& store, const model::ItemId& item);

Result<bool> save_waiting(store::Store& store, const model::ItemId& item);
Result<bool> move_or_delete_waiting(store::Store& store, const model::ItemId& item);
Result<void> forget_queued(store::Store& store, const model::ItemId& item);

// Every queued change, oldest first.
Result<std::vector<Pending>> pending(store::Store& store);
Result<void> done(store::Store& store, std::int64_t seq);
// Records the id Drive gave the creation queued as `seq`.
Result<void> made(store::Store& store, std::int64_t seq, const model::ItemId& real);
// Counts one failed attempt.
Result<void> tried(store::Store& store, std::int64_t seq, std::string_view error);
// The real id of a local id once Drive gave one; any other id unchanged.
Result<model::ItemId> resolve(store::Store& store, const model::ItemId& item);

Result<std::optional<UploadTicket>> upload_ticket(store::Store& store, std::int64_t seq);
Result<void> keep_upload_ticket(store::Store& store, std::int64_t seq, std::string_view fingerprint,
                                std::string_view location);
Result<void> forget_upload_ticket(store::Store& store, std::int64_t seq);
// Drops tickets whose queued change is gone.
Result<void> prune_upload_tickets(store::Store& store);
// Queued paths at or below `old_path` move to `new_path`.
Result<void> queue_moved_on_disk(store::Store& store, std::string_view old_path, std::string_view new_path);

bool is_local(const model::ItemId& item);
// The sequence number of a local id: "local:" then an optionally signed
// decimal that fits 64 bits, and nothing else.
std::optional<std::int64_t> local_seq(const model::ItemId& item);
// 5 s doubled per failed attempt, at most 900 s.
std::chrono::seconds retry_after(std::int64_t attempts);

}  // namespace korvane_sync_core::queue
