// The person's changes in the folder, handed to the extension with the base
// versions of our record, and what its answers mean for the folder.

#include <vector>

#include <stdio.h>
#include <sys/stat.h>

#include "domain_host.h"
#include "internal.h"

namespace korvane_drive_host {

using namespace detail;

void DomainHost::upload_edit(Entry entry) {
    auto before = folder_.file_stat(entry.path);
    if (!before) return;
    // The Drive may already hold these very bytes (an upload or a download
    // that landed before a crash): adopt them instead of sending again.
    {
        const auto answer = item_of(entry.id);
        if (answer.error && !fileprovider::is_error(*answer.error, ErrorCode::no_such_item)) check(answer.error);
        if (!answer.error && answer.item &&
            answer.item->item_version().content_version != entry.content_version) {
            std::optional<std::filesystem::path> fetched;
            try {
                fetched = fetch(entry.id, std::nullopt, nullptr);
            } catch (const ItemError&) {
                // Can't tell: our bytes go up with their base, and the engine decides.
            }
            if (fetched) {
                const bool ours = same_bytes(*fetched, entry.path);
                discard(fetched);
                if (ours && folder_.file_stat(entry.path) == before) {
                    entry.content_version = answer.item->item_version().content_version;
                    entry.metadata_version = answer.item->item_version().metadata_version;
                    entry.remote_content_version = entry.content_version;
                    entry.stat = before;
                    record_.put(std::move(entry));
                    return;
                }
            }
        }
    }
    // The engine reads a copy that can't change under it.
    const auto copy = snapshot(entry.path, *before);
    if (copy.empty()) {
        request_scan();  // still being written
        return;
    }
    Waiter<ChangeAnswer> waiter;
    extension_->modify_item(std::make_shared<HandedItem>(entry.id, entry.parent, entry.name, false),
                            fileprovider::ItemVersion{entry.content_version, entry.metadata_version},
                            fileprovider::item_fields::CONTENTS, copy, 0, {},
                            [&](auto item, auto, auto fetch, auto error) {
                                waiter.set({std::move(item), fetch, std::move(error)});
                            });
    auto answer = waiter.get();
    discard(copy);
    if (answer.error && is_refused(*answer.error)) {
        // Read-only here: the service's item goes back at the path, our bytes beside it.
        const std::string aside = free_name(entry.path, "this computer");
        log_(entry.path + " is read-only on the Drive; your version is kept beside it as " + aside);
        folder_.rename(entry.path, aside, RENAME_NOREPLACE);
        put_back(entry);
        return;
    }
    check_item(answer.error, entry.parent);
    heard_back();
    const auto& saved = *answer.item;
    const auto version = saved.item_version();
    if (saved.item_identifier() != entry.id) {
        record_.rekey(entry.id, saved.item_identifier());
        entry.id = saved.item_identifier();
    }
    entry.parent = saved.parent_item_identifier();
    entry.remote_content_version = version.content_version;
    if (!answer.fetch) {
        // The Drive holds our bytes (under a new id when it had to make the item again).
        entry.content_version = version.content_version;
        entry.metadata_version = version.metadata_version;
        entry.stat = before;
        log_("sent the edit of " + entry.path);
        record_.put(std::move(entry));
        return;
    }
    // Kept as a copy: their version keeps the item, ours arrives as the copy.
    log_("sent the edit of " + entry.path + "; the Drive keeps it as a copy beside the newer version");
    entry.stat = before;
    if (auto theirs = fetch(entry.id, version, nullptr)) {
        const auto incoming = stat_file(*theirs);
        save_before_update(entry.path);
        note_update(entry, incoming, version);
        if (place_update_or_discard(*theirs, entry)) {
            replaced_unsaved_.insert(entry.path);
            entry.stat = incoming;
            entry.content_version = version.content_version;
            entry.metadata_version = version.metadata_version;
        }
    }
    // Otherwise the person changed the file during the upload: the old base
    // stays, so that edit too goes up as a copy instead of over theirs.
    record_.put(std::move(entry));
}

// A clean copy behind the Drive's version (a change that came while the
// file was elsewhere, or away from our record) is brought up to date.
void DomainHost::catch_up(Entry entry) {
    ItemPointer current;
    auto fetched = fetch(entry.id, std::nullopt, &current);
    if (!fetched || !current) return;
    const auto incoming = stat_file(*fetched);
    save_before_update(entry.path);
    note_update(entry, incoming, current->item_version());
    if (place_update_or_discard(*fetched, entry)) {
        replaced_unsaved_.insert(entry.path);
        const std::string path = entry.path;
        entry.stat = incoming;
        entry.content_version = current->item_version().content_version;
        entry.metadata_version = current->item_version().metadata_version;
        entry.remote_content_version = entry.content_version;
        record_.put(std::move(entry));
        log_("got the edit of " + path);
    }
}

void DomainHost::create_local(const std::string& relative, bool is_dir) {
    const std::string parent_path = parent_of(relative);
    const Entry* parent = record_.at_path(parent_path);
    const std::string name = name_of(relative);
    if (!parent) {
        if (!parent_path.empty()) return;  // its folder isn't on the Drive yet
    }
    if (!parent || !parent->folder || parent->id == ROOT) {
        if (local_only_.insert(relative).second)
            log_(relative + " stays on this computer: only the Drive's folders take new items");
        return;
    }
    const std::string parent_id = parent->id;
    std::optional<std::filesystem::path> copy;
    std::optional<FileStat> before;
    if (is_dir) {
        bool folder = false;
        before = folder_.identity(relative, &folder);
        if (!before || !folder) return;
    } else {
        before = folder_.file_stat(relative);
        if (!before) return;
        copy = snapshot(relative, *before);
        if (copy->empty()) {
            request_scan();
            return;
        }
    }
    auto handed = std::make_shared<HandedItem>("new:" + random_suffix(), parent_id, name, is_dir);
    Waiter<ChangeAnswer> waiter;
    extension_->create_item(handed, 0, copy, 0, {}, [&](auto item, auto, auto, auto error) {
        waiter.set({std::move(item), false, std::move(error)});
    });
    auto answer = waiter.get();
    discard(copy);
    if (answer.error && is_refused(*answer.error)) {
        local_only_.insert(relative);
        log_(relative + " stays on this computer: the Drive refuses new items there");
        return;
    }
    check_item(answer.error, parent_id);
    heard_back();
    if (answer.item.get() == handed.get()) {
        local_only_.insert(relative);
        return;
    }
    // The Drive's name may be spelled otherwise (composed, or made free of a
    // neighbour's name in another case): the record keeps it beside the
    // person's spelling, which the folder keeps.
    const auto version = answer.item->item_version();
    record_.put(Entry{answer.item->item_identifier(), parent_id, answer.item->filename(), relative, is_dir,
                      version.content_version, version.metadata_version, version.content_version, before});
    log_("sent new " + relative);
}

void DomainHost::move_local(Entry entry, const std::string& new_path, bool move_back) {
    // Moved into folders made here and not sent yet: they go first.
    if (enumerated_) {
        std::vector<std::string> missing;
        for (std::string up = parent_of(new_path); !up.empty() && !record_.at_path(up); up = parent_of(up))
            missing.push_back(up);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            const auto st = folder_.status(*it);
            if (!st || !S_ISDIR(st->st_mode) || local_only_.count(*it)) break;
            create_local(*it, true);
        }
    }
    const Entry* parent = record_.at_path(parent_of(new_path));
    const std::string name = name_of(new_path);
    if (!parent || !parent->folder || parent->id == ROOT) {
        log_("can't move " + entry.path + " to " + new_path + " on the Drive; moved back");
        if (move_back) folder_.rename(new_path, entry.path, RENAME_NOREPLACE);
        return;
    }
    const std::string parent_id = parent->id;
    fileprovider::ItemFields fields = 0;
    // Renamed only when the person's name changed: a move keeps the Drive's name.
    const bool renames = name != name_of(entry.path);
    if (renames) fields |= fileprovider::item_fields::FILENAME;
    if (parent_id != entry.parent) fields |= fileprovider::item_fields::PARENT_ITEM_IDENTIFIER;
    Waiter<ChangeAnswer> waiter;
    extension_->modify_item(std::make_shared<HandedItem>(entry.id, parent_id, renames ? name : entry.name, entry.folder),
                            fileprovider::ItemVersion{entry.content_version, entry.metadata_version}, fields,
                            std::nullopt, 0, {}, [&](auto item, auto, auto, auto error) {
                                waiter.set({std::move(item), false, std::move(error)});
                            });
    auto answer = waiter.get();
    if (answer.error && fileprovider::is_error(*answer.error, ErrorCode::no_such_item)) {
        // Gone from the Drive: what we hold goes, and the next scan sends it as new.
        for (const auto& id : record_.subtree(entry.path)) record_.erase(id);
        log_(entry.path + " is no longer on the Drive; sending it again as " + new_path);
        return;
    }
    if (answer.error && !fileprovider::is_error(*answer.error, ErrorCode::not_authenticated) &&
        !fileprovider::is_error(*answer.error, ErrorCode::server_unreachable)) {
        log_("the Drive refused to move " + entry.path + " to " + new_path + "; moved back (" +
             answer.error->localized_description() + ")");
        if (move_back) folder_.rename(new_path, entry.path, RENAME_NOREPLACE);
        return;
    }
    check(answer.error);
    record_.move(entry.id, new_path);
    log_("sent the move of " + entry.path + " to " + new_path);
    const Entry* now = record_.find(entry.id);
    if (!now) return;
    Entry moved = *now;
    moved.parent = parent_id;
    moved.name = answer.item->filename();
    moved.metadata_version = answer.item->item_version().metadata_version;
    record_.put(std::move(moved));
    // A rename within the folder may be an editor's save under way.
    if (!entry.folder && parent_of(new_path) == parent_of(entry.path)) {
        const auto st = folder_.status(new_path);
        const std::int64_t renamed =
            st ? static_cast<std::int64_t>(st->st_ctim.tv_sec) * 1000000000 + st->st_ctim.tv_nsec
               : std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
        moved_from_[entry.path] = {entry.id, std::chrono::steady_clock::now(), renamed};
    }
}

void DomainHost::delete_local(Entry entry) {
    if (entry.folder && folder_changed_remotely(entry)) {
        // Someone's work nobody here saw wins over the deletion.
        log_(entry.path + " holds changes on the Drive that this computer hasn't seen; it is back");
        put_back(entry);
        return;
    }
    Waiter<std::optional<foundation::Error>> waiter;
    extension_->delete_item(entry.id, fileprovider::ItemVersion{entry.content_version, entry.metadata_version}, 0, {},
                            [&](auto error) { waiter.set(std::move(error)); });
    auto error = waiter.get();
    if (error && (fileprovider::is_error(*error, ErrorCode::cannot_synchronize) || is_refused(*error))) {
        // Someone changed it meanwhile, or it can't be deleted: it comes back.
        log_(entry.path + " was changed on the Drive or can't be deleted there; it is back");
        put_back(entry);
        return;
    }
    if (error && fileprovider::is_error(*error, ErrorCode::no_such_item)) error.reset();
    check(error);
    for (const auto& id : record_.subtree(entry.path)) record_.erase(id);
    log_("sent the deletion of " + entry.path);
}

}  // namespace korvane_drive_host
