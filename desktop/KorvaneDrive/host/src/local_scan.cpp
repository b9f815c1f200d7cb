// The folder compared with the record: renames and moves (folders first,
// told by their inodes and birth times), creations, edits and deletions,
// each sent through the extension. Nothing behind a link is touched or taken for a deletion.

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "domain_host.h"
#include "internal.h"
#include "local_names.h"

namespace korvane_drive_host {

using namespace detail;

Outcome DomainHost::scan_local() {
    return run_guarded([&] {
        // A folder removed, replaced or unmounted is no deletion of the Drive.
        if (const auto st = folder_.status(""); !st || !S_ISDIR(st->st_mode)) {
            log_once(options_.folder.string() + " is not a folder; nothing in it is sent until it is back");
            return;
        }
        std::map<std::string, Found> disk;
        std::vector<std::string> links;
        // Each folder is watched before it is listed, so that whatever is
        // written in it after the listing asks for the next scan.
        auto walk = [&] {
            disk.clear();
            links.clear();
            watch("");
            folder_.walk([&](const std::string& path, const Found& found) {
                if (found.kind == Found::link) links.push_back(path);
                if (found.kind == Found::file || found.kind == Found::folder) disk[path] = found;
                if (found.kind == Found::folder) watch(path);
            });
        };
        walk();
        auto behind_link = [&](const std::string& path) {
            return std::any_of(links.begin(), links.end(), [&](const auto& l) { return path_within(path, l); });
        };
        auto present = [&](const Entry& e) {
            auto it = disk.find(e.path);
            return it != disk.end() && (it->second.kind == Found::folder) == e.folder;
        };
        auto fixed = [](const Entry& e) { return e.id == ROOT || e.parent == ROOT; };
        // The Drive's top folders can't be deleted: one missing here means the
        // folder is not what it was. What it held is taken from the Drive
        // again, never sent as deleted.
        for (const auto& id : record_.ids()) {
            const Entry* e = record_.find(id);
            if (!e || e->parent != ROOT || present(*e)) continue;
            const std::string top = e->path;
            log_(top + " is missing; it is made again and filled from the Drive");
            for (const auto& below : record_.subtree(top))
                if (below != id) record_.erase(below);
            each_item("make " + top, [&] { folder_.make_folder(top); });
            item_failed_ = need_all_ = true;
        }
        if (need_all_) return;
        auto left_alone = [&](const std::string& path) { return behind_link(path); };

        std::vector<Entry> missing;
        for (const auto& id : record_.ids()) {
            const Entry& e = *record_.find(id);
            if (fixed(e) || present(e)) continue;
            if (behind_link(e.path)) log_once("a link stands where " + e.path + " was; it is left alone");
            if (left_alone(e.path)) continue;
            missing.push_back(e);
        }
        // Renames and moves: an item gone from its path that sits, the same
        // file, at a path we don't know; folders first, so their contents
        // follow them.
        std::map<std::uint64_t, std::string> unknown_by_inode;
        for (const auto& [path, d] : disk)
            if (!record_.at_path(path)) unknown_by_inode[d.id.inode] = path;
        auto unknown_as = [&](const FileStat& recorded) -> std::optional<std::string> {
            auto found = unknown_by_inode.find(recorded.inode);
            if (found == unknown_by_inode.end() || !same_file(recorded, disk[found->second].id)) return std::nullopt;
            return found->second;
        };
        std::stable_sort(missing.begin(), missing.end(), [](const Entry& a, const Entry& b) {
            if (a.folder != b.folder) return a.folder;
            return a.path.size() < b.path.size();
        });
        const auto recorded = [&](const std::string& path) { return record_.at_path(path) != nullptr; };
        const std::int64_t now_ns = wall_ns(std::chrono::system_clock::now());
        constexpr std::int64_t SECOND = 1000000000;
        const std::int64_t window_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(options_.save_window).count();
        // Items held where they were for an editor's save (see below).
        auto is_held = [&](const std::string& path) {
            return std::any_of(held_.begin(), held_.end(), [&](const auto& h) {
                return path_within(path, h.first) && now_ns < h.second.renamed_ns + window_ns;
            });
        };
        bool moved = false;
        for (const auto& e : missing) {
            const Entry* now = record_.find(e.id);
            if (!now || present(*now)) continue;
            std::optional<std::string> new_path;
            if (now->stat) {
                const auto found = unknown_as(*now->stat);
                if (found && !record_.at_path(*found) && (disk[*found].kind == Found::folder) == now->folder &&
                    (!now->folder || recorded_at(*now, *found)))
                    new_path = found;
            }
            if (!new_path && now->folder && !now->stat) {
                // A folder recorded without its inode (by an old record):
                // told by a child. One recorded with it is found by it alone,
                // so a file moved out never carries its folder along.
                for (const auto& child_id : record_.subtree(now->path)) {
                    const Entry& child = *record_.find(child_id);
                    if (child.folder || !child.stat) continue;
                    const auto found = unknown_as(*child.stat);
                    if (!found) continue;
                    const std::string suffix = child.path.substr(now->path.size());
                    if (found->size() > suffix.size() &&
                        found->compare(found->size() - suffix.size(), suffix.size(), suffix) == 0)
                        new_path = found->substr(0, found->size() - suffix.size());
                    break;
                }
                if (new_path && !(disk.count(*new_path) && disk[*new_path].kind == Found::folder &&
                                  !record_.at_path(*new_path)))
                    new_path.reset();
            }
            if (!new_path) continue;
            if (local_only_path(*new_path, recorded)) {
                // Renamed or moved to a name that stays here (an editor's
                // backup on the way to a save, a trash folder inside the
                // Drive's): never sent, or the Drive would show the backup
                // under the item's name. The item is held where it was for
                // the editor's-save window, so that a new file written there
                // meanwhile is its edit; after it the item counts as deleted.
                unknown_by_inode.erase(disk[*new_path].id.inode);
                if (!held_.count(now->path) && !is_held(now->path)) {
                    const auto st = folder_.status(*new_path);
                    held_[now->path] = {now->id, st ? st->st_ctim.tv_sec * SECOND + st->st_ctim.tv_nsec : now_ns};
                    keep_held();
                }
                continue;
            }
            const Entry entry = *now;
            const std::string to = *new_path;
            each_item("send the move of " + entry.path + " to " + to, [&] { move_local(entry, to); });
            unknown_by_inode.erase(disk[to].id.inode);
            moved = true;
        }
        if (moved) {
            save_record(true);
            walk();
        }
        // Folders recorded before their inode or birth time was kept learn
        // them here, so that a later rename is told by both.
        for (const auto& id : record_.ids()) {
            const Entry* e = record_.find(id);
            if (!e || !e->folder || e->id == ROOT || !present(*e)) continue;
            const FileStat& found = disk[e->path].id;
            if (e->stat && (e->stat->btime_ns != 0 || found.btime_ns == 0)) continue;
            Entry learned = *e;
            learned.stat = found;
            record_.put(std::move(learned));
        }

        // A file written at the path an item was renamed away from, within
        // seconds of the rename, is an edit of that item, not a new one
        // (editors that save by renaming the old file aside, then drop the
        // aside copy). While the item still sits where it went, the person
        // renamed it on purpose: the new file is a new item; so is a file
        // written there later.
        const auto lately = std::chrono::steady_clock::now() - std::chrono::minutes(2);
        const auto moves = moved_from_;
        for (const auto& moved_from : moves) {
            const std::string from = moved_from.first;
            const Entry* e = moved_from.second.at < lately ? nullptr : record_.find(moved_from.second.id);
            if (!e || record_.at_path(from)) {
                moved_from_.erase(from);
                continue;
            }
            auto at = disk.find(from);
            if (e->folder || at == disk.end() || at->second.kind != Found::file) continue;
            const std::int64_t written = at->second.id.mtime_ns, renamed = moved_from.second.renamed_ns;
            if (written < renamed - SECOND || written > renamed + window_ns) {
                moved_from_.erase(from);
                continue;
            }
            if (present(*e)) {
                moved_from_.erase(from);
                continue;
            }
            const Entry entry = *e;
            moved_from_.erase(from);
            each_item("send the move of " + entry.path + " to " + from, [&] { move_local(entry, from, false); });
            // Moving it back is no move of the person's to undo later.
            moved_from_.erase(entry.path);
        }

        // A folder replaced by a file (or a file by a folder) is deleted
        // first, with the usual check for changes this computer hasn't seen,
        // so that what took its place can go up as new.
        bool replaced = false;
        for (const auto& id : record_.ids()) {
            const Entry* e = record_.find(id);
            if (!e || fixed(*e) || present(*e) || left_alone(e->path) || !disk.count(e->path)) continue;
            if (const Entry* up = record_.find(e->parent); up && up->id != ROOT && !present(*up)) continue;
            const Entry entry = *e;
            if (each_item("send the deletion of " + entry.path, [&] { delete_local(entry); })) save_record(true);
            replaced = true;
        }
        if (replaced) walk();

        // Items held for an editor's save: a new file at the path within
        // the window is the item's edit (sent below); one written later is
        // a new item, and the item is deleted first; none by the window's
        // end, the item is deleted (below, with the usual checks).
        bool held_changed = false;
        for (const auto& [path, h] : std::map<std::string, HeldAside>(held_)) {
            const Entry* e = record_.at_path(path);
            const bool over = now_ns >= h.renamed_ns + window_ns;
            if (!e || e->id != h.id || (over && !present(*e))) {
                held_.erase(path);
                held_changed = true;
                continue;
            }
            if (!present(*e)) {
                request_scan_in(std::chrono::milliseconds((h.renamed_ns + window_ns - now_ns) / 1000000 + 100));
                continue;
            }
            const FileStat found = disk[path].id;
            const bool back = e->stat && e->stat->inode == found.inode;
            if (!back && !e->folder && (found.mtime_ns < h.renamed_ns - SECOND || found.mtime_ns > h.renamed_ns + window_ns)) {
                const Entry entry = *e;
                if (!each_item("send the deletion of " + entry.path, [&] { delete_local(entry); })) continue;
                save_record(true);
            }
            held_.erase(path);
            held_changed = true;
        }
        if (held_changed) keep_held();

        // Creations, parents first; only once the Drive's items are all here,
        // or a file it already holds would go up again.
        if (enumerated_) {
            for (const auto& on_disk : disk) {
                const std::string path = on_disk.first;
                const Found d = on_disk.second;
                if (record_.at_path(path) || local_only_.count(path)) continue;
                if (local_only_path(path, recorded)) {
                    local_only_.insert(path);
                    continue;
                }
                if (std::any_of(unsettled_.begin(), unsettled_.end(),
                                [&](const auto& u) { return path_within(path, u); }))
                    continue;
                // Under a folder that couldn't be listed the Drive may hold it already.
                if (const auto held = std::find_if(unlisted_.begin(), unlisted_.end(),
                                                   [&](const auto& u) { return path_within(path, u.second); });
                    held != unlisted_.end()) {
                    log_once(path + " is not sent yet: " + (held->second.empty() ? "the Drive" : held->second) +
                             " couldn't be listed, and it may hold it already");
                    continue;
                }
                const bool dir = d.kind == Found::folder;
                if (each_item("send new " + path, [&] { create_local(path, dir); })) save_record(true);
            }
        } else if (std::any_of(disk.begin(), disk.end(), [&](const auto& d) { return !record_.at_path(d.first); })) {
            log_once("new files here are not sent until the Drive has been listed once");
        }
        // Edits, and clean copies behind the Drive's version.
        for (const auto& id : record_.ids()) {
            const Entry* e = record_.find(id);
            if (!e || e->folder || fixed(*e) || !present(*e)) continue;
            Entry entry = *e;
            // As the walk found it: a change after the walk asks for another scan.
            const auto now = std::optional<FileStat>(disk[e->path].id);
            if (now == e->stat) {
                if (now && entry.stat && now->btime_ns != 0 && entry.stat->btime_ns == 0) {
                    // A record made before birth times were kept learns this one.
                    entry.stat = now;
                    record_.put(entry);
                }
                if (entry.remote_content_version != entry.content_version &&
                    each_item("write " + entry.path, [&] { catch_up(entry); }))
                    save_record(true);
                continue;
            }
            if (each_item("send the edit of " + entry.path, [&] { upload_edit(entry); })) save_record(true);
        }
        // Deletions: the topmost missing item only.
        std::vector<Entry> gone;
        for (const auto& id : record_.ids()) {
            const Entry* e = record_.find(id);
            if (e && !fixed(*e) && !present(*e) && !left_alone(e->path) && !is_held(e->path)) gone.push_back(*e);
        }
        std::sort(gone.begin(), gone.end(), [](const Entry& a, const Entry& b) { return a.path.size() < b.path.size(); });
        for (const auto& seen : gone) {
            // Erased or moved since the list was made (a folder above came
            // back, at its place on the Drive now): not gone where it was
            // seen missing, so the next scan decides.
            const Entry* now = record_.find(seen.id);
            if (!now || now->path != seen.path) continue;
            const Entry e = *now;
            if (const auto st = folder_.status(e.path)) {
                // Back meanwhile, or a file or folder put there since the
                // walk: the next scan takes it. Anything else (a pipe, a
                // socket) is no deletion, and no reason to scan again.
                if (S_ISDIR(st->st_mode) == e.folder) continue;
                if (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))
                    request_scan();
                else
                    log_once("something that is neither a file nor a folder stands where " + e.path +
                             " was; it is left alone");
                continue;
            }
            if (each_item("send the deletion of " + e.path, [&] { delete_local(e); })) save_record(true);
        }
    });
}

}  // namespace korvane_drive_host
