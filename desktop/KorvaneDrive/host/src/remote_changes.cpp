// What the Drive reports, applied to the folder: listings, the change feed,
// deletions. A local edit not yet accepted is never overwritten.

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>

#include "domain_host.h"
#include "internal.h"
#include "names.h"

namespace korvane_drive_host {

using namespace detail;

namespace {

bool usable_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string shortened(const std::string& name) { return name.size() <= 40 ? name : name.substr(0, 40) + "..."; }

// The entry as it is once at `path`, in the folder `parent`, called `name`.
Entry relocated(Entry entry, const std::string& path, const std::string& parent, const std::string& name) {
    entry.path = path;
    entry.parent = parent;
    entry.name = name;
    return entry;
}

}  // namespace

// One item the service reported. Returns false when its parent is not known
// (yet), so the caller can try again once the parent has come.
bool DomainHost::apply_remote(const ItemPointer& reported, std::set<std::string>* new_folders) {
    const std::string id = reported->item_identifier();
    ++items_seen_;
    if (id == ROOT) return true;
    ItemPointer item = reported;
    // A feed entry can be older than what the service holds now (written
    // before a move or a rename, or given again from an earlier anchor):
    // what it holds now is applied instead, and an item gone by now moves
    // nothing. A listing is what the service holds now already.
    if (!new_folders && changes_record(*reported)) {
        const Entry* known = record_.find(id);
        // Where it would put the item, the folder's listing tells whether
        // the service holds it there now; else (then no longer in the
        // engine's store either) the item itself is asked for.
        const bool places = !known || known->parent != reported->parent_item_identifier() ||
                            known->name != reported->filename();
        ItemPointer now;
        const bool asked = each_item("ask for " + (known ? known->path : reported->filename()), [&] {
            if (places) {
                const auto& listed = checked_listing(reported->parent_item_identifier());
                for (const auto& there : listed)
                    if (there->item_identifier() == id && there->filename() == reported->filename()) now = there;
                if (now) return;
            }
            now = current_item(id);
            if (!now) apply_deletion(id);  // once this step is over
        });
        if (!asked) {
            failed_folders_.emplace(reported->parent_item_identifier(), false);
            return true;
        }
        if (!now) return true;
        if (now->item_version().metadata_version != reported->item_version().metadata_version) item = now;
    }
    // The Drive may hold two items under one name in one folder (one moved
    // onto the other's name, or a copy made again while the original was
    // out of sight, then put back); the folder can't: the one coming here
    // takes a free name there, or here only where the Drive refuses one.
    std::optional<std::string> apart;
    if (const Entry* up = record_.find(item->parent_item_identifier()); up && up->folder) {
        const std::string wanted = target_of(record_.find(id), *up, item->filename());
        if (const Entry* other = record_.at_path(wanted); other && other->id != id && other->name != item->filename() &&
                                                          other->name != name_of(other->path)) {
            // The name is ours only as the person spelled it (the Drive calls
            // that one otherwise): it stays theirs, so that what they save
            // there stays theirs too, and the Drive's item of this name comes
            // under a free name here until the name is free.
            apart = free_here(wanted);
            log_once(wanted + " is taken here by the item the Drive calls " + join(parent_of(wanted), other->name) +
                     "; the Drive's " + name_of(wanted) + " is " + *apart + " on this computer");
        } else if (other && other->id != id) {
            const std::string other_id = other->id;
            ItemPointer renamed;
            bool refused = false;
            each_item("give " + wanted + " a name of its own",
                      [&] { renamed = name_apart(item, other_id, wanted, &refused); });
            if (renamed) {
                item = renamed;
            } else if (refused) {
                apart = free_here(wanted);
                log_once("the Drive holds two items called " + wanted + " and refuses another name for one; " +
                         "the one new here is " + *apart + " on this computer only");
            }
        }
    }
    const std::string name = item->filename();
    const std::string parent_id = item->parent_item_identifier();
    if (skipped_.count(parent_id)) {
        skipped_.insert(id);
        return true;
    }
    const Entry* parent = record_.find(parent_id);
    if (!parent || !parent->folder) return false;
    if (!usable_name(name) || name.size() > NAME_MAX) {
        skipped_.insert(id);
        log_once("left out " + join(parent->path, shortened(name)) + ": its name can't be a file name here");
        return true;
    }
    const std::string target = apart ? *apart : target_of(record_.find(id), *parent, name);
    const bool folder = is_folder(*item);
    const auto version = item->item_version();

    const bool placed = each_item("write " + target, [&] {
        const Entry* existing = record_.find(id);
        if (!existing) {
            // Retried with its folder: once the other one moves or goes,
            // this one takes the name.
            if (const Entry* other = record_.at_path(target); other && other->id != id)
                throw std::runtime_error("two items are called that; " + id + " waits");
            Entry entry{id, parent_id, name, target, folder, version.content_version,
                        version.metadata_version, version.content_version, std::nullopt};
            if (folder) {
                if (const auto st = folder_.status(target); st && !S_ISDIR(st->st_mode)) {
                    const std::string aside = free_name(target, "this computer");
                    if (folder_.rename(target, aside, RENAME_NOREPLACE) == 0)
                        log_("kept your " + target + " as " + aside);
                }
                folder_.make_folder(target);
                watch(target);
                bool made_folder = false;
                entry.stat = folder_.identity(target, &made_folder);
                if (!made_folder) entry.stat.reset();
                record_.note(entry);
                if (new_folders) new_folders->insert(id);
            } else {
                auto fetched = fetch_to_place(id, version.content_version);
                if (!fetched) {
                    log_once("left out " + target + ": it is no longer on the Drive");
                    return;
                }
                entry.stat = stat_file(*fetched);
                record_.note(entry);
                try {
                    entry.stat = place_new(*fetched, target);
                } catch (...) {
                    keep_unplaced(id, version.content_version, *fetched);
                    throw;
                }
            }
            record_.put(std::move(entry));
            if (announce_) log_("got " + target);
            return;
        }

        Entry entry = *existing;
        // The path it left, once the record knows where it went.
        std::string freed;
        if (entry.path != target && record_.at_path(target) && settle_cycle(entry, *item, target)) {
            const Entry* moved = record_.find(id);
            if (!moved) return;
            entry = *moved;
        }
        if (entry.path != target) {
            const std::string from = entry.path;
            const bool at_from = folder_.status(from).has_value();
            if (record_.at_path(target)) throw std::runtime_error("something is there already");
            if (folder_.status(target)) {
                // Moved there before a kill left the record behind: it is ours.
                if (at_from || !recorded_at(entry, target)) throw std::runtime_error("something is there already");
            } else if (at_from) {
                move_placed(entry, target, parent_id, name);
            }
            record_.move(id, target);
            const Entry* moved = record_.find(id);
            if (!moved) return;
            entry = *moved;
            // Not where recorded (the person moved it meanwhile; the next scan
            // finds it): only the record follows.
            if (at_from || folder_.status(target))
                log_("got the move of " + from + " to " + target);
            else
                log_("the Drive holds " + from + " at " + target + " now; it isn't at either place here");
            freed = from;
        }
        entry.remote_content_version = version.content_version;
        entry.parent = parent_id;
        entry.name = name;
        if (!folder && entry.content_version != version.content_version) {
            // A local edit not yet accepted stays: it goes up with its base
            // version and the engine decides.
            if (clean(entry)) {
                if (auto fetched = fetch_to_place(id, version.content_version)) {
                    const auto incoming = stat_file(*fetched);
                    save_before_update(entry.path);
                    note_update(entry, incoming, version);
                    bool updated = false;
                    try {
                        updated = place_update(*fetched, entry);
                    } catch (...) {
                        keep_unplaced(id, version.content_version, *fetched);
                        throw;
                    }
                    if (updated) {
                        replaced_unsaved_.insert(entry.path);
                        entry.stat = incoming;
                        entry.content_version = version.content_version;
                        entry.metadata_version = version.metadata_version;
                        log_("got the edit of " + entry.path);
                    }
                }
            }
        } else if (entry.content_version == version.content_version) {
            entry.metadata_version = version.metadata_version;
        }
        record_.put(std::move(entry));
        settle_apart(freed);
    });
    if (!placed) {
        unsettled_.insert(target);
        failed_folders_.emplace(parent_id, false);
        if (folder) folder_failed_ = true;
    } else {
        unsettled_.erase(target);
    }
    return true;
}

// Whether a feed entry would move, rename or replace what we hold (or is new to us).
bool DomainHost::changes_record(const fileprovider::Item& item) {
    const Entry* known = record_.find(item.item_identifier());
    if (!known) return true;
    return known->parent != item.parent_item_identifier() || known->name != item.filename() ||
           (!known->folder && known->content_version != item.item_version().content_version);
}

// The service deleted an item: clean local copies go, edited ones stay and
// are offered again as new items by the next scan.
void DomainHost::apply_deletion(const std::string& id) {
    const Entry* entry = record_.find(id);
    if (!entry || id == ROOT) return;
    if (steps_ > 0) {
        deferred_deletions_.emplace_back(id, entry->metadata_version);
        return;
    }
    const std::string path = entry->path;
    each_item("remove " + path, [&] {
        for (const auto& child_id : record_.subtree(path)) {
            const Entry* found = record_.find(child_id);
            if (!found) continue;
            const Entry child = *found;
            if (const auto kept = unplaced_.find(child_id); kept != unplaced_.end()) {
                discard(kept->second.file);
                unplaced_.erase(kept);
            }
            // Noted first, so that after a kill the next start doesn't
            // read what is gone as the person's deletion.
            if (child.folder) {
                record_.note(child, true);
                folder_.remove_empty_folder(child.path);  // only when empty
            } else if (clean(child)) {
                record_.note(child, true);
                folder_.remove_file(child.path);
            }
            record_.erase(child_id);
        }
        log_("got the deletion of " + path);
        settle_apart(path);
    });
    save_record(false);
}

void DomainHost::forget_gone(const std::string& id) { apply_deletion(id); }

ListingAnswer DomainHost::listing_of(const std::string& container) {
    auto enumerator = extension_->enumerator(container, {});
    if (!enumerator) check(enumerator.error());
    auto observer = std::make_shared<ListingObserver>();
    (*enumerator)->enumerate_items(observer, {});
    return observer->get();
}

// A listing's work, and everything enumerated again when the Drive asks for it.
Outcome DomainHost::listing_work(const std::function<void()>& work) {
    bool resync = false;
    const auto outcome = run_guarded([&] {
        announce_ = true;
        try {
            work();
        } catch (const Resync&) {
            resync = true;
        }
    });
    if (resync) {
        log_("the Drive asks for a full enumeration");
        return enumerate_all();
    }
    return outcome;
}

bool DomainHost::list_into(const std::string& container, std::set<std::string>& seen, bool recurse, bool only_new) {
    bool complete = true;
    std::vector<std::string> queue{container};
    while (!queue.empty()) {
        const std::string current = queue.back();
        queue.pop_back();
        const Entry* entry = record_.find(current);
        const std::optional<std::string> listed = entry ? std::optional(entry->path) : std::nullopt;
        const std::string where = listed ? (listed->empty() ? "the Drive" : *listed) : current;
        ListingAnswer answer;
        const bool answered = each_item("list " + where, [&] {
            answer = listing_of(current);
            if (!answer.error) return;
            if (fileprovider::is_error(*answer.error, ErrorCode::no_such_item)) return;
            if (fileprovider::is_error(*answer.error, ErrorCode::sync_anchor_expired)) throw Resync{};
            check(answer.error);
        });
        if (!answered) {
            complete = false;
            // Nothing new under it is sent until it is listed.
            if (listed) unlisted_[current] = *listed;
            failed_folders_[current] = true;
            continue;
        }
        if (current != ROOT) heard_back();  // the root is answered here
        unlisted_.erase(current);
        if (answer.error) {
            // The folder is gone from the Drive: what we hold of it goes too,
            // but for what the person changed.
            if (current != ROOT && listed) forget_gone(current);
            continue;
        }
        std::set<std::string> new_folders;
        for (const auto& item : answer.items) {
            seen.insert(item->item_identifier());
            const bool was_known = record_.find(item->item_identifier()) != nullptr;
            if (!apply_remote(item, &new_folders)) {
                log_once("left out " + item->item_identifier() + ": its folder is not known");
                continue;
            }
            if (recurse && is_folder(*item) && (!only_new || !was_known) && record_.find(item->item_identifier()))
                queue.push_back(item->item_identifier());
            progress(false);
            save_record(false);
        }
        take_unlisted(current, answer.items);
    }
    return complete;
}

// A listing is the whole of a folder: the engine drops the children the
// service no longer lists, so the feed can't report them later. Each of
// ours that is missing is asked for, and one the service no longer has goes
// as the feed's deletion would (an edited copy stays and is sent as new).
void DomainHost::take_unlisted(const std::string& container, const std::vector<ItemPointer>& items) {
    if (container == ROOT) return;
    std::set<std::string> listed;
    for (const auto& item : items) listed.insert(item->item_identifier());
    std::vector<std::string> missing;
    for (const auto& id : record_.children(container))
        if (!listed.count(id)) missing.push_back(id);
    for (const auto& id : missing) {
        if (!record_.find(id)) continue;
        const std::string path = record_.find(id)->path;
        each_item("ask for " + path, [&] {
            if (gone(id)) apply_deletion(id);
        });
    }
}

Outcome DomainHost::enumerate_all() {
    return run_guarded([&] {
        const auto started = std::chrono::steady_clock::now();
        items_seen_ = 0;
        files_fetched_ = 0;
        unsettled_.clear();
        skipped_.clear();
        unlisted_.clear();
        std::error_code ec;
        std::filesystem::create_directories(options_.folder, ec);
        sweep_staging();
        if (!record_.find(ROOT)) record_.put(Entry{ROOT, "", "", "", true, {}, {}, {}, std::nullopt});
        // As the system does, take the current anchor first, so that change
        // enumeration later reports whatever happens during the listing.
        {
            auto enumerator = extension_->enumerator(WORKING_SET, {});
            if (!enumerator) check(enumerator.error());
            Waiter<bool> anchored;
            (*enumerator)->current_sync_anchor([&](auto anchor) { anchored.set(anchor.has_value()); });
            anchored.get();
        }
        announce_ = enumerated_;
        std::set<std::string> seen{ROOT};
        bool complete = false;
        bool resynced = false;
        try {
            complete = list_into(ROOT, seen, true, false);
        } catch (const Resync&) {
            item_failed_ = resynced = true;
        }
        // Only a complete enumeration can tell that something is gone; files
        // that couldn't be placed were listed all the same (a folder that
        // failed may hide where its items went).
        if (complete && !resynced && !folder_failed_)
            for (const auto& id : record_.ids())
                if (!seen.count(id) && !skipped_.count(id) && record_.find(id)) apply_deletion(id);
        // A folder that couldn't be listed holds back only what is new under it.
        const bool known = std::all_of(failed_folders_.begin(), failed_folders_.end(),
                                       [&](const auto& f) { return !f.second || unlisted_.count(f.first); });
        if (complete || (!resynced && known)) enumerated_ = true;
        progress(true);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        log_("enumerated the Drive in " + std::to_string(ms) + " ms");
    });
}

Outcome DomainHost::list_container(const std::string& container) {
    if (container == WORKING_SET) return enumerate_changes();
    return listing_work([&] {
        if (!record_.find(container)) return;
        std::set<std::string> seen;
        list_into(container, seen, true, true);
    });
}

Outcome DomainHost::list_again(const std::map<std::string, bool>& folders) {
    return listing_work([&] {
        for (const auto& [folder, all] : folders) {
            const Entry* listed = record_.find(folder);
            if (!listed) continue;
            // Its items that couldn't be placed are tried again (or are
            // no longer there).
            const std::string path = listed->path;
            for (auto it = unsettled_.begin(); it != unsettled_.end();)
                it = parent_of(*it) == path ? unsettled_.erase(it) : std::next(it);
            std::set<std::string> seen;
            list_into(folder, seen, true, !all);
        }
    });
}

Outcome DomainHost::enumerate_changes() {
    bool resync = false;
    const auto outcome = run_guarded([&] {
        auto enumerator = extension_->enumerator(WORKING_SET, {});
        if (!enumerator) check(enumerator.error());
        auto observer = std::make_shared<ChangesObserver>();
        (*enumerator)->enumerate_changes(observer, {});
        auto answer = observer->get();
        if (answer.error && fileprovider::is_error(*answer.error, ErrorCode::sync_anchor_expired)) {
            resync = true;
            return;
        }
        check(answer.error);
        heard_back();
        announce_ = true;
        checked_listings_.clear();
        // Parents can come after their children: apply in rounds.
        bool unknown = false;
        auto pending = std::move(answer.updated);
        while (!pending.empty()) {
            std::vector<ItemPointer> later;
            for (auto& item : pending) {
                if (!apply_remote(item, nullptr)) later.push_back(std::move(item));
                // What was placed is recorded soon, not only when the batch ends.
                save_record(false);
            }
            if (later.size() == pending.size()) {
                for (const auto& item : later) log_once("left out " + item->item_identifier() + ": its folder is not known");
                item_failed_ = unknown = true;
                break;
            }
            pending = std::move(later);
        }
        // The folders listed to check entries: what they no longer hold.
        const auto listed = std::move(checked_listings_);
        checked_listings_.clear();
        for (const auto& [folder, items] : listed) take_unlisted(folder, items);
        const bool placing_failed = item_failed_;
        item_failed_ = false;
        for (const auto& id : answer.deleted) apply_deletion(id);
        // The feed has moved on: whatever of this batch didn't land is
        // found again by listing its folders (the worker's retry), or by
        // enumerating everything when its folder is not known or a deletion failed.
        if (unknown || item_failed_ || (placing_failed && failed_folders_.empty())) resync = true;
        item_failed_ = item_failed_ || placing_failed;
    });
    if (resync && outcome != Outcome::signed_out && outcome != Outcome::unreachable) {
        log_("enumerating the Drive again to take in what didn't arrive");
        return enumerate_all();
    }
    return outcome;
}

// Someone added to a folder, or changed a file in it, that this computer
// hasn't seen: a local deletion of the folder must not take it along.
bool DomainHost::folder_changed_remotely(const Entry& entry) {
    for (const auto& id : record_.subtree(entry.path)) {
        const Entry* folder = record_.find(id);
        if (!folder || !folder->folder) continue;
        const auto answer = listing_of(id);
        if (answer.error && fileprovider::is_error(*answer.error, ErrorCode::no_such_item)) continue;
        check(answer.error);
        for (const auto& item : answer.items) {
            // Known elsewhere is not seen here: moved in by someone else
            // while it couldn't be moved here.
            const Entry* known = record_.find(item->item_identifier());
            if (!known || known->parent != id) return true;
            if (!known->folder && known->content_version != item->item_version().content_version) return true;
        }
    }
    return false;
}

ItemPointer DomainHost::name_apart(const ItemPointer& item, const std::string& other_id, const std::string& wanted,
                                   bool* refused) {
    // Only a clash the Drive holds now, with the other one in the folder:
    // anything else is an order of changes that settles by itself.
    if (!folder_.status(wanted)) return nullptr;
    const auto other = item_of(other_id);
    if (other.error && fileprovider::is_error(*other.error, ErrorCode::no_such_item)) return nullptr;
    check(other.error);
    if (!other.item || other.item->parent_item_identifier() != item->parent_item_identifier() ||
        other.item->filename() != item->filename())
        return nullptr;
    const std::string free = name_of(free_here(join(parent_of(wanted), item->filename())));
    const bool folder = is_folder(*item);
    Waiter<ChangeAnswer> waiter;
    extension_->modify_item(std::make_shared<HandedItem>(item->item_identifier(), item->parent_item_identifier(), free,
                                                         folder),
                            item->item_version(), fileprovider::item_fields::FILENAME, std::nullopt, 0, {},
                            [&](auto answered, auto, auto, auto error) {
                                waiter.set({std::move(answered), false, std::move(error)});
                            });
    auto answer = waiter.get();
    if (answer.error && is_refused(*answer.error)) {
        *refused = true;
        return nullptr;
    }
    check_item(answer.error, item->parent_item_identifier());
    heard_back();
    log_("the Drive holds two items called " + wanted + "; the one new here is now " + free + " there");
    return answer.item;
}

std::string DomainHost::free_here(const std::string& wanted) {
    const auto [stem, extension] = korvane_sync_core::names::split_extension(name_of(wanted));
    // Nor what the Drive calls an item of that folder.
    std::set<std::string> drive_names;
    if (const Entry* up = record_.at_path(parent_of(wanted)))
        for (const auto& id : record_.children(up->id))
            if (const Entry* child = record_.find(id)) drive_names.insert(child->name);
    for (int n = 2;; ++n) {
        const std::string name = stem + " " + std::to_string(n) + extension;
        const std::string candidate = join(parent_of(wanted), name);
        if (!drive_names.count(name) && !record_.at_path(candidate) && !folder_.status(candidate)) return candidate;
    }
}

namespace {

// Whether the item sits under a free name of its Drive name ("c 2.txt" for
// "c.txt"), given here only: its folder on the Drive refused one.
bool apart_here(const Entry& entry) {
    const std::string leaf = name_of(entry.path);
    if (leaf == entry.name) return false;
    const auto [stem, extension] = korvane_sync_core::names::split_extension(entry.name);
    const std::string head = stem + " ";
    if (leaf.size() <= head.size() + extension.size() || !leaf.starts_with(head) || !leaf.ends_with(extension))
        return false;
    const std::string number = leaf.substr(head.size(), leaf.size() - head.size() - extension.size());
    return number.find_first_not_of("0123456789") == std::string::npos && number != "0" && number != "1" &&
           number.front() != '0';
}

}  // namespace

std::string DomainHost::target_of(const Entry* known, const Entry& parent, const std::string& name) {
    const std::string own = join(parent.path, name);
    // An answer of the Drive may have told the record its folder before the
    // file got there (an edit sent before a move arrived).
    if (!known || known->parent != parent.id || known->name != name || parent_of(known->path) != parent.path)
        return own;
    if (known->path != own && apart_here(*known) && !record_.at_path(own) && !folder_.status(own)) return own;
    return known->path;
}

void DomainHost::move_placed(const Entry& entry, const std::string& target, const std::string& parent_id,
                             const std::string& name) {
    save_before_move(entry.path);
    record_.note(relocated(entry, target, parent_id, name));
    if (const int error = folder_.rename(entry.path, target, RENAME_NOREPLACE); error != 0)
        throw std::system_error(error, std::generic_category());
    moved_unsaved_.insert(target);
}

void DomainHost::settle_apart(const std::string& freed) {
    if (freed.empty() || record_.at_path(freed) || folder_.status(freed)) return;
    const Entry* up = record_.at_path(parent_of(freed));
    if (!up || !up->folder) return;
    for (const auto& child_id : record_.children(up->id)) {
        const Entry* child = record_.find(child_id);
        if (!child || !apart_here(*child) || join(up->path, child->name) != freed) continue;
        const Entry entry = *child;
        each_item("write " + freed, [&] {
            if (!folder_.status(entry.path)) return;
            move_placed(entry, freed, entry.parent, entry.name);
            record_.move(entry.id, freed);
            log_("got the move of " + entry.path + " to " + freed);
        });
        return;
    }
}

bool DomainHost::settle_cycle(const Entry& first, const fileprovider::Item& item, const std::string& target) {
    struct Member {
        Entry entry;
        std::string parent, name, want;
    };
    std::vector<Member> cycle{{first, item.parent_item_identifier(), item.filename(), target}};
    while (true) {
        const Entry* holder = record_.at_path(cycle.back().want);
        if (!holder) return false;
        if (holder->id == first.id) break;
        if (cycle.size() >= 16 || std::any_of(cycle.begin(), cycle.end(),
                                              [&](const Member& m) { return m.entry.id == holder->id; }))
            return false;
        const Entry held = *holder;
        const ItemPointer now = current_item(held.id);
        if (!now) return false;
        const Entry* up = record_.find(now->parent_item_identifier());
        if (!up || !up->folder) return false;
        const std::string want = target_of(&held, *up, now->filename());
        if (want == held.path) return false;
        cycle.push_back({held, now->parent_item_identifier(), now->filename(), want});
    }
    // Each is here as recorded, and none lies inside another.
    for (const auto& m : cycle) {
        if (!recorded_at(m.entry, m.entry.path)) return false;
        for (const auto& other : cycle)
            if (&other != &m && path_within(m.entry.path, other.entry.path)) return false;
    }
    for (const auto& m : cycle) save_before_move(m.entry.path);
    // The first one's path takes each of the others in turn: after the
    // exchange with the i-th, the one before it is where it wants to be.
    // The record follows each exchange, so a failure leaves it true.
    const std::string first_path = first.path, first_parent = first.parent;
    auto put_at = [&](const std::string& id, const std::string& path, const std::string& parent,
                      const std::string& name) {
        record_.move(id, path);
        record_.put(relocated(*record_.find(id), path, parent, name));
        moved_unsaved_.insert(path);
    };
    for (std::size_t i = 1; i < cycle.size(); ++i) {
        const Member& done = cycle[i - 1];
        const Member& next = cycle[i];
        const bool last = i + 1 == cycle.size();
        const std::string there = next.entry.path;
        const std::string next_parent = last ? next.parent : first_parent;
        const std::string next_name = last ? next.name : name_of(first_path);
        record_.note(relocated(*record_.find(done.entry.id), there, done.parent, done.name));
        record_.note(relocated(*record_.find(next.entry.id), first_path, next_parent, next_name));
        if (const int error = folder_.rename(first_path, there, RENAME_EXCHANGE); error != 0)
            throw std::system_error(error, std::generic_category());
        record_.move(done.entry.id, aside_path(done.entry.id));
        record_.move(next.entry.id, aside_path(next.entry.id));
        put_at(done.entry.id, there, done.parent, done.name);
        put_at(next.entry.id, first_path, next_parent, next_name);
        log_("got the move of " + done.entry.path + " to " + there);
        if (last) log_("got the move of " + next.entry.path + " to " + first_path);
    }
    return true;
}

void DomainHost::put_back(const Entry& entry) {
    // Forget what we hold and take the service's item again.
    const std::string parent = entry.parent;
    for (const auto& id : record_.subtree(entry.path)) record_.erase(id);
    std::set<std::string> seen;
    if (record_.find(parent)) list_into(parent, seen, true, true);
}

}  // namespace korvane_drive_host
