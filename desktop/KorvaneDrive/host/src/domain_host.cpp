#include "domain_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <fstream>
#include <future>
#include <iterator>
#include <random>

#include <korvane_platform/contenttypes/uttype.h>
#include <korvane_platform/foundation/file_manager.h>

namespace korvane_drive_host {
namespace {

namespace foundation = korvane_platform::foundation;
using korvane_platform::contenttypes::UTType;
using fileprovider::ErrorCode;
using fileprovider::ItemPointer;

const std::string ROOT(fileprovider::ROOT_CONTAINER_ITEM_IDENTIFIER);
const std::string WORKING_SET(fileprovider::WORKING_SET_CONTAINER_ITEM_IDENTIFIER);
constexpr std::string_view TEMPORARY_PREFIX = ".korvane-";

// Ends the piece of work: the domain is signed out or the service is out of reach.
struct Stop {
    Outcome outcome;
    foundation::Error error;
};

struct ItemError {
    foundation::Error error;
};

bool is_folder(const fileprovider::Item& item) { return item.content_type() == UTType::folder(); }

bool usable_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.rfind(TEMPORARY_PREFIX, 0) != 0;
}

std::string join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

std::string random_suffix() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::to_string(gen());
}

// An item as we hand it to the extension.
class HandedItem final : public fileprovider::Item {
public:
    HandedItem(std::string id, std::string parent, std::string name, bool folder)
        : id_(std::move(id)), parent_(std::move(parent)), name_(std::move(name)), folder_(folder) {}
    fileprovider::ItemIdentifier item_identifier() const override { return id_; }
    fileprovider::ItemIdentifier parent_item_identifier() const override { return parent_; }
    std::string filename() const override { return name_; }
    fileprovider::ItemVersion item_version() const override { return {}; }
    std::optional<std::int64_t> document_size() const override { return std::nullopt; }
    std::optional<UTType> content_type() const override {
        if (folder_) return UTType::folder();
        return std::nullopt;
    }
    fileprovider::ItemCapabilities capabilities() const override { return 0; }

private:
    std::string id_, parent_, name_;
    bool folder_;
};

template <typename T>
class Waiter {
public:
    void set(T value) { promise_.set_value(std::move(value)); }
    T get() { return future_.get(); }

private:
    std::promise<T> promise_;
    std::future<T> future_ = promise_.get_future();
};

struct ListingAnswer {
    std::vector<ItemPointer> items;
    std::optional<foundation::Error> error;
};

class ListingObserver final : public fileprovider::EnumerationObserver {
public:
    void did_enumerate(std::vector<ItemPointer> items) override {
        answer_.items.insert(answer_.items.end(), items.begin(), items.end());
    }
    void finish_enumerating(std::optional<fileprovider::Page>) override { done_.set(std::move(answer_)); }
    void finish_enumerating_with_error(foundation::Error error) override {
        answer_.error = std::move(error);
        done_.set(std::move(answer_));
    }
    ListingAnswer get() { return done_.get(); }

private:
    ListingAnswer answer_;
    Waiter<ListingAnswer> done_;
};

struct ChangesAnswer {
    std::vector<ItemPointer> updated;
    std::vector<std::string> deleted;
    std::optional<foundation::Error> error;
};

class ChangesObserver final : public fileprovider::ChangeObserver {
public:
    void did_update(std::vector<ItemPointer> items) override {
        answer_.updated.insert(answer_.updated.end(), items.begin(), items.end());
    }
    void did_delete_items(std::vector<fileprovider::ItemIdentifier> ids) override {
        answer_.deleted.insert(answer_.deleted.end(), ids.begin(), ids.end());
    }
    void finish_enumerating_changes(fileprovider::SyncAnchor, bool) override { done_.set(std::move(answer_)); }
    void finish_enumerating_with_error(foundation::Error error) override {
        answer_.error = std::move(error);
        done_.set(std::move(answer_));
    }
    ChangesAnswer get() { return done_.get(); }

private:
    ChangesAnswer answer_;
    Waiter<ChangesAnswer> done_;
};

struct ChangeAnswer {
    ItemPointer item;
    std::optional<foundation::Error> error;
};

bool is_refused(const foundation::Error& error) {
    return error.domain == foundation::COCOA_ERROR_DOMAIN && error.code == foundation::FILE_WRITE_NO_PERMISSION_ERROR;
}

}  // namespace

DomainHost::DomainHost(fileprovider::Domain domain, std::shared_ptr<fileprovider::ReplicatedExtension> extension,
                       Options options, Log log)
    : domain_(std::move(domain)),
      extension_(std::move(extension)),
      options_(std::move(options)),
      log_(std::move(log)),
      record_(options_.record_file) {
    if (auto loaded = record_.load(); !loaded) {
        // Keep the damaged record for a look later; a full enumeration
        // adopts whatever already sits in the folder.
        std::error_code ec;
        std::filesystem::rename(record_.file(), record_.file().string() + ".damaged", ec);
        log_(loaded.error() + "; enumerating the Drive again");
    }
}

DomainHost::~DomainHost() { stop(); }

void DomainHost::check(const std::optional<foundation::Error>& error) {
    if (!error) return;
    if (fileprovider::is_error(*error, ErrorCode::not_authenticated)) throw Stop{Outcome::signed_out, *error};
    if (fileprovider::is_error(*error, ErrorCode::server_unreachable)) throw Stop{Outcome::unreachable, *error};
    throw ItemError{*error};
}

Outcome DomainHost::run_guarded(const std::function<void()>& work) {
    Outcome outcome = Outcome::done;
    try {
        work();
    } catch (const Stop& stop) {
        outcome = stop.outcome;
        if (stop.outcome == Outcome::signed_out) {
            signed_out_ = true;
            log_("the Drive of " + domain_.identifier +
                 " is signed out: connect the Drive again in Korvane to go on syncing this folder");
        } else {
            log_("the service is out of reach (" + stop.error.localized_description() + "); trying again later");
        }
    } catch (const ItemError& error) {
        outcome = Outcome::failed;
        log_("the Drive didn't answer: " + error.error.description());
    } catch (const std::exception& error) {
        outcome = Outcome::failed;
        log_(std::string("unexpected failure: ") + error.what());
    }
    save_record(true);
    return outcome;
}

void DomainHost::save_record(bool force) {
    if (!record_.dirty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_save_ < std::chrono::seconds(1)) return;
    last_save_ = now;
    // The files the record speaks of reach the disk before it does: one
    // flush of the folder's file system per save instead of one per file.
    // When that fails the record would claim files that may not be there:
    // it stays unsaved, and its changes wait for the next save.
    if (auto flushed = flush_.flush(); !flushed) {
        log_("the item record is not saved: the folder's files may not be on the disk (" + flushed.error() + ")");
        return;
    }
    if (auto saved = record_.save(); !saved) log_(saved.error());
}

void DomainHost::progress(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_progress_ < std::chrono::seconds(1)) return;
    last_progress_ = now;
    log_(std::to_string(items_seen_) + " items listed, " + std::to_string(files_fetched_) + " files fetched");
}

bool DomainHost::clean(const Entry& entry) const {
    if (entry.folder) return std::filesystem::is_directory(options_.folder / entry.path);
    return entry.stat && stat_file(options_.folder / entry.path) == entry.stat;
}

std::optional<std::filesystem::path> DomainHost::fetch(const std::string& id,
                                                       std::optional<fileprovider::ItemVersion> version,
                                                       ItemPointer* item) {
    struct Answer {
        std::optional<std::filesystem::path> file;
        ItemPointer item;
        std::optional<foundation::Error> error;
    };
    Waiter<Answer> waiter;
    extension_->fetch_contents(id, std::move(version), {}, [&](auto file, auto i, auto error) {
        waiter.set({std::move(file), std::move(i), std::move(error)});
    });
    auto answer = waiter.get();
    if (answer.error) {
        if (answer.file) {
            std::error_code ec;
            std::filesystem::remove(*answer.file, ec);
        }
        check(answer.error);
    }
    if (!answer.file) return std::nullopt;
    ++files_fetched_;
    if (item) *item = answer.item;
    return answer.file;
}

// Moves a fetched file into the folder: a temporary file beside the target
// first, so the target is either the old or the whole new file.
void DomainHost::place(const std::filesystem::path& fetched, const std::string& relative) {
    const auto target = options_.folder / relative;
    const auto beside = target.parent_path() / (std::string(TEMPORARY_PREFIX) + random_suffix());
    std::error_code ec;
    std::filesystem::rename(fetched, beside, ec);
    if (ec) {
        std::filesystem::copy_file(fetched, beside, ec);
        std::filesystem::remove(fetched);
        if (ec) throw std::runtime_error("can't write " + relative + ": " + ec.message());
    }
    std::filesystem::rename(beside, target, ec);
    if (ec) {
        std::filesystem::remove(beside);
        throw std::runtime_error("can't write " + relative + ": " + ec.message());
    }
}

std::string DomainHost::free_name(const std::string& relative, const std::string& note) const {
    const std::filesystem::path p(name_of(relative));
    const std::string stem = p.stem().string(), ext = p.extension().string();
    for (int n = 1;; ++n) {
        const std::string name = stem + " (" + note + (n > 1 ? " " + std::to_string(n) : "") + ")" + ext;
        const auto candidate = join(parent_of(relative), name);
        if (!std::filesystem::exists(std::filesystem::symlink_status(options_.folder / candidate))) return candidate;
    }
}

// One item the service reported. Returns false when its parent is not known
// (yet), so the caller can try again once the parent has come.
bool DomainHost::apply_remote(const ItemPointer& item, std::set<std::string>* new_folders) {
    const std::string id = item->item_identifier();
    const std::string name = item->filename();
    ++items_seen_;
    if (id == ROOT) return true;
    if (!usable_name(name)) {
        log_("left out an item whose name can't be a file name here: " + id);
        return true;
    }
    const Entry* parent = record_.find(item->parent_item_identifier());
    if (!parent || !parent->folder) return false;
    const std::string target = join(parent->path, name);
    const bool folder = is_folder(*item);
    const auto version = item->item_version();
    const auto absolute = options_.folder / target;
    std::error_code ec;

    Entry* existing = record_.find(id);
    if (!existing) {
        if (Entry* other = record_.at_path(target); other && other->id != id) {
            log_("two items are called " + target + "; left out " + id + " for now");
            return true;
        }
        Entry entry{id, item->parent_item_identifier(), name, target, folder, version.content_version,
                    version.metadata_version, version.content_version, std::nullopt};
        const auto status = std::filesystem::symlink_status(absolute, ec);
        const bool present = std::filesystem::exists(status);
        if (folder) {
            if (present && !std::filesystem::is_directory(status))
                std::filesystem::rename(absolute, options_.folder / free_name(target, "this computer"));
            std::filesystem::create_directories(absolute);
            if (new_folders) new_folders->insert(id);
        } else {
            auto fetched = fetch(id, std::nullopt, nullptr);
            if (!fetched) return true;
            if (present && std::filesystem::is_regular_file(status) && same_bytes(*fetched, absolute)) {
                // Ours already (left by a crash): adopt it as it is.
                std::filesystem::remove(*fetched);
            } else {
                if (present) std::filesystem::rename(absolute, options_.folder / free_name(target, "this computer"));
                place(*fetched, target);
            }
            entry.stat = stat_file(absolute);
        }
        record_.put(std::move(entry));
        return true;
    }

    Entry entry = *existing;
    entry.remote_content_version = version.content_version;
    if (entry.path != target) {
        const auto from = options_.folder / entry.path;
        if (record_.at_path(target) || std::filesystem::exists(std::filesystem::symlink_status(absolute))) {
            log_("can't move " + entry.path + " to " + target + ": something is there already");
            return true;
        }
        if (std::filesystem::exists(std::filesystem::symlink_status(from))) {
            std::filesystem::rename(from, absolute, ec);
            if (ec) {
                log_("can't move " + entry.path + " to " + target + ": " + ec.message());
                return true;
            }
        }
        record_.move(id, target);
        entry = *record_.find(id);
        entry.remote_content_version = version.content_version;
    }
    entry.parent = item->parent_item_identifier();
    entry.name = name;
    if (!folder && entry.content_version != version.content_version) {
        // A local edit not yet accepted is never overwritten: it goes up
        // with its base version and the engine decides.
        if (clean(entry)) {
            if (auto fetched = fetch(id, std::nullopt, nullptr)) {
                if (clean(entry)) {
                    place(*fetched, entry.path);
                    entry.stat = stat_file(absolute);
                    entry.content_version = version.content_version;
                    entry.metadata_version = version.metadata_version;
                } else {
                    std::filesystem::remove(*fetched);
                }
            }
        }
    } else if (entry.content_version == version.content_version) {
        entry.metadata_version = version.metadata_version;
    }
    record_.put(std::move(entry));
    return true;
}

// The service deleted an item: clean local copies go, edited ones stay and
// are offered again as new items by the next scan.
void DomainHost::apply_deletion(const std::string& id) {
    const Entry* entry = record_.find(id);
    if (!entry || id == ROOT) return;
    for (const auto& child_id : record_.subtree(entry->path)) {
        const Entry child = *record_.find(child_id);
        const auto absolute = options_.folder / child.path;
        std::error_code ec;
        if (child.folder)
            std::filesystem::remove(absolute, ec);  // only when empty
        else if (clean(child))
            std::filesystem::remove(absolute, ec);
        record_.erase(child_id);
    }
    save_record(false);
}

void DomainHost::list_into(const std::string& container, std::set<std::string>& seen, bool recurse, bool only_new) {
    std::vector<std::string> queue{container};
    while (!queue.empty()) {
        const std::string current = queue.back();
        queue.pop_back();
        auto enumerator = extension_->enumerator(current, {});
        if (!enumerator) check(enumerator.error());
        auto observer = std::make_shared<ListingObserver>();
        (*enumerator)->enumerate_items(observer, {});
        auto answer = observer->get();
        if (answer.error) {
            if (fileprovider::is_error(*answer.error, ErrorCode::no_such_item)) continue;
            check(answer.error);
        }
        std::set<std::string> new_folders;
        for (const auto& item : answer.items) {
            seen.insert(item->item_identifier());
            const bool was_known = record_.find(item->item_identifier()) != nullptr;
            if (!apply_remote(item, &new_folders)) {
                log_("left out " + item->item_identifier() + ": its folder is not known");
                continue;
            }
            if (recurse && is_folder(*item) && (!only_new || !was_known) && record_.find(item->item_identifier()))
                queue.push_back(item->item_identifier());
            progress(false);
            save_record(false);
        }
    }
}

Outcome DomainHost::enumerate_all() {
    return run_guarded([&] {
        const auto started = std::chrono::steady_clock::now();
        items_seen_ = 0;
        files_fetched_ = 0;
        std::filesystem::create_directories(options_.folder);
        // Temporary files of ours that a crash left behind.
        std::error_code ec;
        std::vector<std::filesystem::path> leftovers;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 options_.folder, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename().string().rfind(TEMPORARY_PREFIX, 0) == 0 && it->is_regular_file(ec))
                leftovers.push_back(it->path());
        for (const auto& leftover : leftovers) std::filesystem::remove(leftover, ec);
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
        std::set<std::string> seen{ROOT};
        list_into(ROOT, seen, true, false);
        // Only a complete enumeration can tell that something is gone.
        for (const auto& id : record_.ids())
            if (!seen.count(id) && record_.find(id)) apply_deletion(id);
        progress(true);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        log_("enumerated the Drive in " + std::to_string(ms) + " ms");
    });
}

Outcome DomainHost::list_container(const std::string& container) {
    if (container == WORKING_SET) return enumerate_changes();
    return run_guarded([&] {
        if (!record_.find(container)) return;
        std::set<std::string> seen;
        list_into(container, seen, true, true);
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
        // Parents can come after their children: apply in rounds.
        auto pending = std::move(answer.updated);
        while (!pending.empty()) {
            std::vector<ItemPointer> later;
            for (auto& item : pending)
                if (!apply_remote(item, nullptr)) later.push_back(std::move(item));
            if (later.size() == pending.size()) {
                for (const auto& item : later) log_("left out " + item->item_identifier() + ": its folder is not known");
                break;
            }
            pending = std::move(later);
        }
        for (const auto& id : answer.deleted) apply_deletion(id);
    });
    if (resync) {
        log_("the Drive asks for a full enumeration");
        return enumerate_all();
    }
    return outcome;
}

void DomainHost::put_back(const Entry& entry) {
    // Forget what we hold and take the service's item again.
    const std::string parent = entry.parent;
    for (const auto& id : record_.subtree(entry.path)) record_.erase(id);
    std::set<std::string> seen;
    const bool parent_known = record_.find(parent) != nullptr;
    if (parent_known) list_into(parent, seen, true, true);
}

void DomainHost::upload_edit(Entry entry) {
    const auto absolute = options_.folder / entry.path;
    auto before = stat_file(absolute);
    if (!before) return;
    // The service moved on since our base: when it holds our very bytes (an
    // upload that landed before a crash), adopt them instead of sending again.
    if (entry.remote_content_version != entry.content_version) {
        ItemPointer current;
        if (auto fetched = fetch(entry.id, std::nullopt, &current)) {
            const bool ours = same_bytes(*fetched, absolute);
            std::filesystem::remove(*fetched);
            if (ours && current && stat_file(absolute) == before) {
                entry.content_version = current->item_version().content_version;
                entry.metadata_version = current->item_version().metadata_version;
                entry.remote_content_version = entry.content_version;
                entry.stat = before;
                record_.put(std::move(entry));
                return;
            }
        }
    }
    // The engine reads a copy that can't change under it.
    const auto snapshot = foundation::FileManager::default_manager().temporary_directory() /
                          (std::string(TEMPORARY_PREFIX) + "upload-" + random_suffix());
    std::filesystem::copy_file(absolute, snapshot);
    if (stat_file(absolute) != before) {
        std::filesystem::remove(snapshot);
        request_scan();  // still being written
        return;
    }
    Waiter<ChangeAnswer> waiter;
    extension_->modify_item(std::make_shared<HandedItem>(entry.id, entry.parent, entry.name, false),
                            fileprovider::ItemVersion{entry.content_version, entry.metadata_version},
                            fileprovider::item_fields::CONTENTS, snapshot, 0, {},
                            [&](auto item, auto, auto, auto error) { waiter.set({std::move(item), std::move(error)}); });
    auto answer = waiter.get();
    if (answer.error && is_refused(*answer.error)) {
        // Read-only here: the service's item goes back at the path, our bytes beside it.
        std::filesystem::remove(snapshot);
        log_(entry.path + " is read-only on the Drive; your version is kept beside it");
        std::filesystem::rename(absolute, options_.folder / free_name(entry.path, "this computer"));
        put_back(entry);
        return;
    }
    if (answer.error) std::filesystem::remove(snapshot);
    check(answer.error);
    const auto& saved = *answer.item;
    const auto version = saved.item_version();
    bool ours = saved.item_identifier() != entry.id;  // recreated: ours under a new id
    ItemPointer fetched_item;
    std::optional<std::filesystem::path> theirs;
    if (!ours) {
        if (saved.document_size() == static_cast<std::int64_t>(before->size)) {
            theirs = fetch(entry.id, version, &fetched_item);
            ours = theirs && same_bytes(*theirs, snapshot);
        }
        if (!ours && !theirs) theirs = fetch(entry.id, version, &fetched_item);
    }
    std::filesystem::remove(snapshot);
    if (saved.item_identifier() != entry.id) {
        record_.rekey(entry.id, saved.item_identifier());
        entry.id = saved.item_identifier();
    }
    entry.parent = saved.parent_item_identifier();
    entry.content_version = version.content_version;
    entry.metadata_version = version.metadata_version;
    entry.remote_content_version = version.content_version;
    log_("sent the edit of " + entry.path + (ours ? "" : "; the Drive keeps it as a copy beside the newer version"));
    if (ours) {
        if (theirs) std::filesystem::remove(*theirs);
        entry.stat = before;
    } else if (theirs) {
        // Kept as a copy: the service's version takes the path, ours arrives as the copy.
        if (stat_file(absolute) == before) {
            place(*theirs, entry.path);
            entry.stat = stat_file(absolute);
        } else {
            std::filesystem::remove(*theirs);
            entry.stat.reset();
        }
    }
    record_.put(std::move(entry));
}

void DomainHost::create_local(const std::string& relative, bool is_dir) {
    const Entry* parent = record_.at_path(parent_of(relative));
    const std::string name = name_of(relative);
    if (!parent || !parent->folder || parent->id == ROOT || !usable_name(name)) {
        if (local_only_.insert(relative).second)
            log_(relative + " stays on this computer: only the Drive's folders take new items");
        return;
    }
    const auto absolute = options_.folder / relative;
    std::optional<std::filesystem::path> snapshot;
    std::optional<FileStat> before;
    if (!is_dir) {
        before = stat_file(absolute);
        if (!before) return;
        snapshot = foundation::FileManager::default_manager().temporary_directory() /
                   (std::string(TEMPORARY_PREFIX) + "upload-" + random_suffix());
        std::filesystem::copy_file(absolute, *snapshot);
        if (stat_file(absolute) != before) {
            std::filesystem::remove(*snapshot);
            request_scan();
            return;
        }
    }
    auto handed = std::make_shared<HandedItem>("new:" + random_suffix(), parent->id, name, is_dir);
    Waiter<ChangeAnswer> waiter;
    extension_->create_item(handed, 0, snapshot, 0, {},
                            [&](auto item, auto, auto, auto error) { waiter.set({std::move(item), std::move(error)}); });
    auto answer = waiter.get();
    if (snapshot) std::filesystem::remove(*snapshot);
    if (answer.error && is_refused(*answer.error)) {
        local_only_.insert(relative);
        log_(relative + " stays on this computer: the Drive refuses new items there");
        return;
    }
    check(answer.error);
    if (answer.item.get() == handed.get()) {
        local_only_.insert(relative);
        return;
    }
    const auto version = answer.item->item_version();
    record_.put(Entry{answer.item->item_identifier(), parent->id, name, relative, is_dir, version.content_version,
                      version.metadata_version, version.content_version, before});
    log_("sent new " + relative);
}

void DomainHost::move_local(Entry entry, const std::string& new_path) {
    const Entry* parent = record_.at_path(parent_of(new_path));
    const std::string name = name_of(new_path);
    if (!parent || !parent->folder || parent->id == ROOT || !usable_name(name)) {
        log_("can't move " + entry.path + " to " + new_path + " on the Drive; moved back");
        std::error_code ec;
        std::filesystem::rename(options_.folder / new_path, options_.folder / entry.path, ec);
        return;
    }
    fileprovider::ItemFields fields = 0;
    if (name != entry.name) fields |= fileprovider::item_fields::FILENAME;
    if (parent->id != entry.parent) fields |= fileprovider::item_fields::PARENT_ITEM_IDENTIFIER;
    Waiter<ChangeAnswer> waiter;
    extension_->modify_item(std::make_shared<HandedItem>(entry.id, parent->id, name, entry.folder),
                            fileprovider::ItemVersion{entry.content_version, entry.metadata_version}, fields,
                            std::nullopt, 0, {},
                            [&](auto item, auto, auto, auto error) { waiter.set({std::move(item), std::move(error)}); });
    auto answer = waiter.get();
    if (answer.error && !fileprovider::is_error(*answer.error, ErrorCode::not_authenticated) &&
        !fileprovider::is_error(*answer.error, ErrorCode::server_unreachable)) {
        log_("the Drive refused to move " + entry.path + " to " + new_path + "; moved back (" +
             answer.error->localized_description() + ")");
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(options_.folder / entry.path)))
            std::filesystem::rename(options_.folder / new_path, options_.folder / entry.path, ec);
        return;
    }
    check(answer.error);
    const std::string parent_id = parent->id;
    record_.move(entry.id, new_path);
    Entry moved = *record_.find(entry.id);
    moved.parent = parent_id;
    moved.name = name;
    moved.metadata_version = answer.item->item_version().metadata_version;
    record_.put(std::move(moved));
    log_("sent the move of " + entry.path + " to " + new_path);
}

void DomainHost::delete_local(Entry entry) {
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

Outcome DomainHost::scan_local() {
    return run_guarded([&] {
        struct OnDisk {
            bool dir;
            std::uint64_t inode;
        };
        auto walk = [&] {
            std::map<std::string, OnDisk> disk;
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(
                     options_.folder, std::filesystem::directory_options::skip_permission_denied, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name.rfind(TEMPORARY_PREFIX, 0) == 0) {
                    it.disable_recursion_pending();
                    continue;
                }
                struct stat st {};
                if (::lstat(it->path().c_str(), &st) != 0) continue;
                if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
                disk[std::filesystem::relative(it->path(), options_.folder).generic_string()] =
                    OnDisk{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_ino)};
            }
            return disk;
        };
        auto disk = walk();
        auto present = [&](const Entry& e) {
            auto it = disk.find(e.path);
            return it != disk.end() && it->second.dir == e.folder;
        };
        auto fixed = [](const Entry& e) { return e.id == ROOT || e.parent == ROOT; };

        // Renames and moves: an item gone from its path whose inode sits at a
        // path we don't know yet.
        std::map<std::uint64_t, std::string> unknown_by_inode;
        for (const auto& [path, d] : disk)
            if (!record_.at_path(path)) unknown_by_inode[d.inode] = path;
        std::vector<Entry> missing;
        for (const auto& id : record_.ids()) {
            const Entry& e = *record_.find(id);
            if (!fixed(e) && !present(e)) missing.push_back(e);
        }
        std::sort(missing.begin(), missing.end(), [](const Entry& a, const Entry& b) { return a.path.size() < b.path.size(); });
        bool moved = false;
        for (const auto& e : missing) {
            const Entry* now = record_.find(e.id);
            if (!now || present(*now)) continue;
            std::optional<std::uint64_t> inode;
            if (e.folder) {
                // Folders are told by the inode we see under no known path;
                // the record keeps no inode for them, so match by a child.
                continue;
            }
            if (e.stat) inode = e.stat->inode;
            auto found = inode ? unknown_by_inode.find(*inode) : unknown_by_inode.end();
            if (found == unknown_by_inode.end() || disk[found->second].dir) continue;
            move_local(*now, found->second);
            unknown_by_inode.erase(found);
            moved = true;
        }
        // A folder moved: every child sits under the new path with its inode.
        for (const auto& e : missing) {
            if (!e.folder) continue;
            const Entry* now = record_.find(e.id);
            if (!now || present(*now)) continue;
            std::optional<std::string> new_path;
            for (const auto& child_id : record_.subtree(now->path)) {
                const Entry& child = *record_.find(child_id);
                if (child.folder || !child.stat) continue;
                auto found = unknown_by_inode.find(child.stat->inode);
                if (found == unknown_by_inode.end()) continue;
                const std::string suffix = child.path.substr(now->path.size());
                if (found->second.size() > suffix.size() &&
                    found->second.compare(found->second.size() - suffix.size(), suffix.size(), suffix) == 0)
                    new_path = found->second.substr(0, found->second.size() - suffix.size());
                break;
            }
            if (new_path && disk.count(*new_path) && disk[*new_path].dir && !record_.at_path(*new_path)) {
                move_local(*now, *new_path);
                moved = true;
            }
        }
        if (moved) {
            save_record(true);
            disk = walk();
        }

        // Creations, parents first.
        for (const auto& [path, d] : disk) {
            if (record_.at_path(path) || local_only_.count(path)) continue;
            create_local(path, d.dir);
            save_record(true);
        }
        // Edits.
        for (const auto& id : record_.ids()) {
            const Entry* e = record_.find(id);
            if (!e || e->folder || fixed(*e) || !present(*e)) continue;
            if (stat_file(options_.folder / e->path) == e->stat) continue;
            upload_edit(*e);
            save_record(true);
        }
        // Deletions: the topmost missing item only.
        std::vector<Entry> gone;
        for (const auto& id : record_.ids()) {
            const Entry* e = record_.find(id);
            if (e && !fixed(*e) && !present(*e)) gone.push_back(*e);
        }
        std::sort(gone.begin(), gone.end(), [](const Entry& a, const Entry& b) { return a.path.size() < b.path.size(); });
        for (const auto& e : gone) {
            if (!record_.find(e.id)) continue;
            delete_local(e);
            save_record(true);
        }
    });
}


void DomainHost::start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    want_all_ = true;
    want_scan_ = true;
    std::filesystem::create_directories(options_.folder);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    worker_ = std::thread([this] { worker(); });
    if (inotify_ >= 0 && stop_fd_ >= 0) watcher_ = std::thread([this] { watcher(); });
}

void DomainHost::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
    }
    wake_.notify_all();
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    }
    if (worker_.joinable()) worker_.join();
    if (watcher_.joinable()) watcher_.join();
    if (inotify_ >= 0) ::close(inotify_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    inotify_ = stop_fd_ = -1;
    idle_.notify_all();
}

void DomainHost::request_changes() {
    {
        std::lock_guard lock(mutex_);
        want_changes_ = true;
        try_signed_in_again();
    }
    wake_.notify_all();
}

// A signal after a sign-out (korvane-desktop signals after connecting again
// and every 30 s) tries once more, waiting longer after each refusal.
void DomainHost::try_signed_in_again() {
    if (!signed_out_) return;
    const auto now = std::chrono::steady_clock::now();
    if (signed_out_at_ && now < *signed_out_at_ + signed_out_wait_) return;
    signed_out_ = false;
    want_all_ = want_scan_ = true;
}

void DomainHost::request_listing(const std::string& container) {
    {
        std::lock_guard lock(mutex_);
        if (container == WORKING_SET)
            want_changes_ = true;
        else
            want_listings_.insert(container);
        try_signed_in_again();
    }
    wake_.notify_all();
}

void DomainHost::request_scan() {
    {
        std::lock_guard lock(mutex_);
        want_scan_ = true;
        scan_at_ = std::chrono::steady_clock::now() + options_.settle;
    }
    wake_.notify_all();
}

std::uint64_t DomainHost::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] {
        return !running_ || signed_out_ ||
               (!busy_ && !retry_at_ && !want_all_ && !want_changes_ && !want_scan_ && want_listings_.empty());
    });
    return finished_;
}

void DomainHost::worker() {
    std::unique_lock lock(mutex_);
    while (running_) {
        const auto now = std::chrono::steady_clock::now();
        const bool retry_due = !signed_out_ && (!retry_at_ || *retry_at_ <= now);
        const bool scan_due = want_scan_ && (!scan_at_ || *scan_at_ <= now);
        const bool work = retry_due && (want_all_ || want_changes_ || !want_listings_.empty() || scan_due);
        if (!work) {
            if (signed_out_ ||
                (!busy_ && !retry_at_ && !want_all_ && !want_changes_ && !want_scan_ && want_listings_.empty()))
                idle_.notify_all();
            std::optional<std::chrono::steady_clock::time_point> until;
            if (signed_out_) until.reset();
            else if (retry_at_) until = *retry_at_;
            else if (want_scan_ && scan_at_) until = *scan_at_;
            if (until)
                wake_.wait_until(lock, *until);
            else
                wake_.wait(lock);
            continue;
        }
        // Take one piece of work; the rest waits for the next round.
        std::function<Outcome()> job;
        if (want_all_) {
            want_all_ = want_changes_ = false;
            want_listings_.clear();
            job = [this] { return enumerate_all(); };
        } else if (want_changes_) {
            want_changes_ = false;
            job = [this] { return enumerate_changes(); };
        } else if (!want_listings_.empty()) {
            const std::string container = *want_listings_.begin();
            want_listings_.erase(want_listings_.begin());
            job = [this, container] { return list_container(container); };
        } else {
            want_scan_ = false;
            scan_at_.reset();
            job = [this] { return scan_local(); };
        }
        busy_ = true;
        retry_at_.reset();
        lock.unlock();
        const Outcome outcome = job();
        if (outcome == Outcome::done) add_watches();
        lock.lock();
        busy_ = false;
        ++finished_;
        if (outcome == Outcome::unreachable) {
            // Try the whole state again later, waiting longer each time.
            retry_wait_ = retry_wait_.count() == 0 ? options_.first_retry
                                                   : std::min(retry_wait_ * 2, options_.longest_retry);
            retry_at_ = std::chrono::steady_clock::now() + retry_wait_;
            want_all_ = want_scan_ = true;
        } else if (outcome == Outcome::signed_out) {
            signed_out_at_ = std::chrono::steady_clock::now();
            signed_out_wait_ = signed_out_wait_.count() == 0 ? options_.first_retry
                                                             : std::min(signed_out_wait_ * 2, options_.longest_retry);
            want_all_ = want_changes_ = want_scan_ = false;
            want_listings_.clear();
            retry_at_.reset();
        } else if (outcome == Outcome::done) {
            retry_wait_ = std::chrono::milliseconds(0);
            signed_out_wait_ = std::chrono::milliseconds(0);
        }
    }
    idle_.notify_all();
}

void DomainHost::add_watches() {
    if (inotify_ < 0) return;
    constexpr std::uint32_t MASK = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_MODIFY | IN_ONLYDIR;
    ::inotify_add_watch(inotify_, options_.folder.c_str(), MASK);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             options_.folder, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::inotify_add_watch(inotify_, it->path().c_str(), MASK);
    }
}

void DomainHost::watcher() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        bool relevant = false;
        ssize_t n;
        while ((n = ::read(inotify_, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
                // Our own temporary files don't count.
                if (name.substr(0, TEMPORARY_PREFIX.size()) != TEMPORARY_PREFIX) relevant = true;
                if (event->mask & IN_Q_OVERFLOW) relevant = true;
                p += sizeof(inotify_event) + event->len;
            }
        }
        if (relevant) request_scan();
    }
}

}  // namespace korvane_drive_host
