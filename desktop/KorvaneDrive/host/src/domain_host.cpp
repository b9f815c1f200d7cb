#include "domain_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "internal.h"

namespace korvane_drive_host {

using namespace detail;

namespace detail {

std::string random_suffix() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::to_string(gen());
}

}  // namespace detail

namespace {

std::filesystem::path staging_for(const DomainHost::Options& options) {
    if (!options.staging.empty()) return options.staging;
    return options.folder.parent_path() / ".korvane-temporary";
}

}  // namespace

DomainHost::DomainHost(fileprovider::Domain domain, std::shared_ptr<fileprovider::ReplicatedExtension> extension,
                       Options options, Log log)
    : domain_(std::move(domain)),
      extension_(std::move(extension)),
      options_(std::move(options)),
      log_(std::move(log)),
      folder_(options_.folder),
      staging_(staging_for(options_)),
      record_(options_.record_file) {
    if (auto loaded = record_.load(); !loaded) {
        // Keep the damaged record for a look later; a full enumeration
        // adopts whatever already sits in the folder.
        std::error_code ec;
        std::filesystem::rename(record_.file(), record_.file().string() + ".damaged", ec);
        log_(loaded.error() + "; enumerating the Drive again");
    }
    // Placements a kill left out of the record: each is taken in where the
    // folder holds what was placed (an item's last such line counts).
    // A removal is taken in where nothing stands at its path any more.
    std::map<std::string, Entry> taken;
    std::map<std::string, std::string> removed;
    for (auto& [placed, removal] : record_.noted()) {
        if (removal) {
            taken.erase(placed.id);
            if (folder_.status(placed.path))
                removed.erase(placed.id);
            else
                removed[placed.id] = placed.path;
            continue;
        }
        bool is_folder = false;
        const auto found = folder_.identity(placed.path, &is_folder);
        if (!found || !placed.stat || is_folder != placed.folder || !(*found == *placed.stat)) continue;
        removed.erase(placed.id);
        taken[placed.id] = std::move(placed);
    }
    for (const auto& [id, path] : removed)
        if (const Entry* gone = record_.find(id); gone && gone->path == path) record_.erase(id);
    // Not where the record keeps another item that stays there; items that
    // swapped places each hold the other's former path.
    for (bool dropped = true; dropped;) {
        dropped = false;
        for (auto it = taken.begin(); it != taken.end();) {
            const Entry* there = record_.at_path(it->second.path);
            if (there && there->id != it->first && !taken.count(there->id)) {
                it = taken.erase(it);
                dropped = true;
            } else {
                ++it;
            }
        }
    }
    for (const auto& [id, placed] : taken)
        if (const Entry* known = record_.find(id); known && known->path != placed.path)
            record_.move(id, aside_path(id));
    for (const auto& [id, placed] : taken) {
        if (record_.find(id)) record_.move(id, placed.path);
        record_.put(placed);
    }
    load_held();
    // The journal served this start: stored with what it brought, it is
    // emptied, so that no later start reads a line again.
    if (record_.dirty()) save_record(true);
    if (!record_.dirty()) record_.forget_noted();
}

DomainHost::~DomainHost() { stop(); }

namespace {

std::filesystem::path held_file(const Record& record) { return record.file().string() + "-held"; }

}  // namespace

void DomainHost::keep_held() {
    const auto file = held_file(record_);
    std::error_code ec;
    if (held_.empty()) {
        std::filesystem::remove(file, ec);
        return;
    }
    nlohmann::json held = nlohmann::json::array();
    for (const auto& [path, h] : held_) held.push_back({{"path", path}, {"id", h.id}, {"renamed", h.renamed_ns}});
    const auto temporary = file.string() + "-" + random_suffix();
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << held.dump();
        if (!out.flush()) {
            std::filesystem::remove(temporary, ec);
            return;
        }
    }
    std::filesystem::rename(temporary, file, ec);
    if (ec) std::filesystem::remove(temporary, ec);
}

// Only for items the record still holds at that path; anything else of it is dropped.
void DomainHost::load_held() {
    std::ifstream in(held_file(record_), std::ios::binary);
    if (!in) return;
    try {
        for (const auto& h : nlohmann::json::parse(in)) {
            const std::string path = h.at("path").get<std::string>(), id = h.at("id").get<std::string>();
            if (const Entry* e = record_.at_path(path); e && e->id == id)
                held_[path] = {id, h.at("renamed").get<std::int64_t>()};
        }
    } catch (const std::exception&) {
        held_.clear();
    }
    keep_held();
}

void DomainHost::check(const std::optional<foundation::Error>& error) {
    if (!error) return;
    if (fileprovider::is_error(*error, ErrorCode::not_authenticated)) throw Stop{Outcome::signed_out, *error};
    if (fileprovider::is_error(*error, ErrorCode::server_unreachable)) throw Stop{Outcome::unreachable, *error};
    throw ItemError{*error};
}

void DomainHost::check_item(const std::optional<foundation::Error>& error, const std::string& folder) {
    if (!error || !fileprovider::is_error(*error, ErrorCode::server_unreachable)) return check(error);
    bool answers = service_answered_;
    if (!answers && !folder.empty() && folder != ROOT) {
        // One cheap lookup: the item's folder listed.
        const auto answer = listing_of(folder);
        if (answer.error && (fileprovider::is_error(*answer.error, ErrorCode::not_authenticated) ||
                             fileprovider::is_error(*answer.error, ErrorCode::server_unreachable)))
            check(answer.error);
        if (!answer.error) take_unlisted(folder, answer.items);
        heard_back();
        answers = true;
    }
    if (!answers) check(error);
    // The next such failure asks again.
    service_answered_ = false;
    throw ItemError{*error};
}

void DomainHost::heard_back() {
    service_answered_ = true;
    out_of_reach_ = false;
}

ChangeAnswer DomainHost::item_of(const std::string& id) {
    Waiter<ChangeAnswer> waiter;
    extension_->item(id, {}, [&](auto item, auto error) { waiter.set({std::move(item), false, std::move(error)}); });
    return waiter.get();
}

ItemPointer DomainHost::current_item(const std::string& id) {
    auto answer = item_of(id);
    if (answer.error && fileprovider::is_error(*answer.error, ErrorCode::no_such_item)) return nullptr;
    check(answer.error);
    return std::move(answer.item);
}

bool DomainHost::gone(const std::string& id) { return !current_item(id); }

Outcome DomainHost::run_guarded(const std::function<void()>& work) {
    Outcome outcome = Outcome::done;
    item_failed_ = false;
    service_answered_ = false;
    failed_folders_.clear();
    folder_failed_ = false;
    try {
        work();
    } catch (const Stop& stop) {
        outcome = stop.outcome;
        if (stop.outcome == Outcome::signed_out) {
            signed_out_ = true;
            log_("the Drive of " + domain_.identifier +
                 " is signed out: connect the Drive again in Korvane to go on syncing this folder");
        } else if (!out_of_reach_) {
            log_("the service is out of reach (" + stop.error.localized_description() + "); trying again later");
        }
    } catch (const Resync&) {
        outcome = Outcome::failed;
        need_all_ = true;
    } catch (const ItemError& error) {
        outcome = Outcome::failed;
        log_("the Drive didn't answer: " + error.error.description());
    } catch (const std::exception& error) {
        outcome = Outcome::failed;
        log_(std::string("unexpected failure: ") + error.what());
    }
    // Deletions found by a step that ended the work: the service told them.
    steps_ = 0;
    apply_deferred();
    if (outcome == Outcome::done && item_failed_) outcome = Outcome::failed;
    if (outcome == Outcome::unreachable) out_of_reach_ = true;
    save_record(true);
    return outcome;
}

bool DomainHost::each_item(const std::string& what, const std::function<void()>& step) {
    const bool outermost = steps_ == 0;
    struct Nested {
        int& steps;
        ~Nested() { --steps; }
    };
    std::string reason;
    try {
        ++steps_;
        {
            const Nested nested{steps_};
            step();
        }
        if (outermost) apply_deferred();
        return true;
    } catch (const ItemError& error) {
        reason = error.error.localized_description();
    } catch (const PathError& error) {
        reason = error.what();
    } catch (const std::filesystem::filesystem_error& error) {
        reason = error.code().message();
    } catch (const std::system_error& error) {
        reason = error.code().message();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        reason = error.what();
    }
    item_failed_ = true;
    log_once("can't " + what + ": " + reason + "; trying again later");
    if (outermost) apply_deferred();
    return false;
}

void DomainHost::apply_deferred() {
    while (steps_ == 0 && !deferred_deletions_.empty()) {
        const auto deletions = std::move(deferred_deletions_);
        deferred_deletions_.clear();
        for (const auto& [id, metadata_version] : deletions) {
            // An entry changed since (an answer of the service put it back)
            // is left to the next listing.
            const Entry* entry = record_.find(id);
            if (entry && entry->metadata_version == metadata_version) apply_deletion(id);
        }
    }
}

void DomainHost::log_once(const std::string& line) {
    if (logged_.insert(line).second) log_(line);
}

void DomainHost::save_record(bool force) {
    if (!record_.dirty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_save_ < options_.save_every) return;
    last_save_ = now;
    // The files the record speaks of reach the disk before it does: one
    // flush of the folder's file system per save instead of one per file.
    // When that fails the record would claim files that may not be there:
    // it stays unsaved, and its changes wait for the next save.
    if (auto flushed = flush_.flush(); !flushed) {
        log_("the item record is not saved: the folder's files may not be on the disk (" + flushed.error() + ")");
        return;
    }
    if (auto saved = record_.save(); !saved) {
        log_(saved.error());
    } else {
        moved_unsaved_.clear();
        replaced_unsaved_.clear();
    }
}

void DomainHost::save_before_update(const std::string& path) {
    if (std::any_of(moved_unsaved_.begin(), moved_unsaved_.end(), [&](const auto& m) { return path_within(path, m); }))
        save_record(true);
}

void DomainHost::note_update(const Entry& entry, const std::optional<FileStat>& incoming,
                             const fileprovider::ItemVersion& version) {
    Entry intended = entry;
    intended.stat = incoming;
    intended.content_version = version.content_version;
    intended.metadata_version = version.metadata_version;
    intended.remote_content_version = version.content_version;
    record_.note(intended);
}

const std::vector<ItemPointer>& DomainHost::checked_listing(const std::string& folder) {
    if (const auto known = checked_listings_.find(folder); known != checked_listings_.end()) return known->second;
    auto answer = listing_of(folder);
    if (answer.error && !fileprovider::is_error(*answer.error, ErrorCode::no_such_item)) check(answer.error);
    heard_back();
    return checked_listings_[folder] = answer.error ? std::vector<ItemPointer>{} : std::move(answer.items);
}

void DomainHost::save_before_move(const std::string& path) {
    if (std::any_of(replaced_unsaved_.begin(), replaced_unsaved_.end(),
                    [&](const auto& r) { return path_within(r, path); }))
        save_record(true);
}

void DomainHost::progress(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_progress_ < std::chrono::seconds(1)) return;
    last_progress_ = now;
    log_(std::to_string(items_seen_) + " items listed, " + std::to_string(files_fetched_) + " files fetched");
}

bool DomainHost::recorded_at(const Entry& entry, const std::string& path) {
    if (!entry.stat) return false;
    bool is_folder = false;
    const auto found = folder_.identity(path, &is_folder);
    if (!found || is_folder != entry.folder || !same_file(*entry.stat, *found)) return false;
    if (!entry.folder || (entry.stat->btime_ns != 0 && found->btime_ns != 0)) return true;
    // Without birth times a folder is told by its inode alone, which a new
    // folder often gets from a deleted one: something recorded inside it
    // must be found in it too.
    for (const auto& id : record_.subtree(entry.path)) {
        const Entry* inside = record_.find(id);
        if (!inside || inside->id == entry.id || inside->folder || !inside->stat) continue;
        const auto there = folder_.identity(path + inside->path.substr(entry.path.size()), &is_folder);
        if (there && !is_folder && same_file(*inside->stat, *there)) return true;
    }
    return false;
}

bool DomainHost::clean(const Entry& entry) const {
    if (entry.folder) {
        const auto st = folder_.status(entry.path);
        return st && S_ISDIR(st->st_mode);
    }
    return entry.stat && folder_.file_stat(entry.path) == entry.stat;
}

void DomainHost::start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    want_all_ = true;
    want_scan_ = true;
    last_changes_ = last_scan_ = std::chrono::steady_clock::now();
    std::error_code ec;
    std::filesystem::create_directories(options_.folder, ec);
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
        retry_at_.reset();  // a signal ends a back-off: try at once
        signalled_ = true;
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
        retry_at_.reset();  // a signal ends a back-off: try at once
        signalled_ = true;
        try_signed_in_again();
    }
    wake_.notify_all();
}

void DomainHost::request_scan() {
    {
        std::lock_guard lock(mutex_);
        want_scan_ = true;
        scan_at_ = std::chrono::steady_clock::now() + options_.settle;
        scan_retry_at_.reset();  // a change in the folder ends the wait after items that failed
    }
    wake_.notify_all();
}

std::uint64_t DomainHost::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !running_ || signed_out_ || idle(); });
    return finished_;
}

bool DomainHost::idle() const {
    // A wait after items that failed counts as idle; one after the service
    // was out of reach does not.
    return !busy_ && !retry_at_ && !want_all_ && !want_changes_ && want_listings_.empty() &&
           (!want_scan_ || scan_retry_at_);
}

void DomainHost::worker() {
    std::unique_lock lock(mutex_);
    while (running_) {
        const auto now = std::chrono::steady_clock::now();
        const bool retry_due = !signed_out_ && (!retry_at_ || *retry_at_ <= now);
        const bool scan_due =
            want_scan_ && (!scan_at_ || *scan_at_ <= now) && (!scan_retry_at_ || *scan_retry_at_ <= now);
        const bool remote_retry_due =
            (retry_all_ || !retry_folders_.empty()) && (!remote_retry_at_ || *remote_retry_at_ <= now);
        // The system asks for changes on its own when no signal came for a while.
        if (!signed_out_ && now - last_changes_ >= options_.poll) {
            want_changes_ = true;
            last_changes_ = now;
        }
        // Events can be missed (a full queue, a folder made and written to
        // between two looks): the whole folder is scanned now and then.
        if (!want_scan_ && now - last_scan_ >= options_.rescan) want_scan_ = true;
        const bool work =
            retry_due && (want_all_ || want_changes_ || !want_listings_.empty() || scan_due || remote_retry_due);
        if (!work) {
            if (signed_out_ || idle()) idle_.notify_all();
            std::optional<std::chrono::steady_clock::time_point> until;
            if (!signed_out_) {
                until = std::min(last_changes_ + options_.poll, last_scan_ + options_.rescan);
                if (retry_at_) {
                    until = std::min(*until, *retry_at_);
                } else {
                    if (want_scan_ && (scan_at_ || scan_retry_at_))
                        until = std::min(*until, std::max(scan_at_.value_or(now), scan_retry_at_.value_or(now)));
                    if ((retry_all_ || !retry_folders_.empty()) && remote_retry_at_)
                        until = std::min(*until, *remote_retry_at_);
                }
            }
            if (until)
                wake_.wait_until(lock, *until);
            else
                wake_.wait(lock);
            continue;
        }
        // Take one piece of work; the rest waits for the next round.
        std::function<Outcome()> job;
        bool scanning = false;
        // Whether the job is a retry of remote work that failed.
        bool retrying = false;
        // After remote work failed, the person's changes go first: a folder
        // they moved is often why the Drive's items couldn't be placed.
        if (scan_first_ && scan_due) {
            scan_first_ = false;
            want_scan_ = false;
            scan_at_.reset();
            scanning = true;
            job = [this] { return scan_local(); };
        } else if (want_all_ || (remote_retry_due && retry_all_)) {
            want_all_ = want_changes_ = false;
            want_listings_.clear();
            // Everything is listed: the retries of failed items with it.
            retry_all_ = false;
            retry_folders_.clear();
            retrying = true;
            job = [this] { return enumerate_all(); };
        } else if (want_changes_) {
            want_changes_ = false;
            last_changes_ = now;
            job = [this] { return enumerate_changes(); };
        } else if (!want_listings_.empty()) {
            const std::string container = *want_listings_.begin();
            want_listings_.erase(want_listings_.begin());
            job = [this, container] { return list_container(container); };
        } else if (remote_retry_due) {
            auto folders = std::move(retry_folders_);
            retry_folders_.clear();
            retrying = true;
            job = [this, folders] { return list_again(folders); };
        } else {
            want_scan_ = false;
            scan_at_.reset();
            scanning = true;
            job = [this] { return scan_local(); };
        }
        busy_ = true;
        retry_at_.reset();
        if (scanning) {
            scan_retry_at_.reset();
            last_scan_ = now;
        }
        signalled_ = false;
        lock.unlock();
        const Outcome outcome = job();
        lock.lock();
        busy_ = false;
        ++finished_;
        const auto after = std::chrono::steady_clock::now();
        if (outcome == Outcome::unreachable) {
            // Everything waits, longer each time; a signal ends the wait.
            // The scan still gets its turn first after it.
            retry_wait_ = retry_wait_.count() == 0 ? options_.first_retry
                                                   : std::min(retry_wait_ * 2, options_.longest_retry);
            // A signal that came during the work counts as the end of the wait.
            if (!signalled_) retry_at_ = after + retry_wait_;
            want_all_ = true;
            need_all_ = false;
            scan_first_ = !scanning;
            want_scan_ = true;
        } else if (outcome == Outcome::failed && scanning) {
            // Items here failed: the folder is scanned again later, longer
            // each time while they keep failing; the Drive's work goes on.
            scan_wait_ = scan_wait_.count() == 0 ? options_.first_retry
                                                 : std::min(scan_wait_ * 2, options_.longest_retry);
            scan_retry_at_ = after + scan_wait_;
            want_scan_ = true;
            if (need_all_) want_all_ = true;
            need_all_ = false;
        } else if (outcome == Outcome::failed) {
            // The Drive's items failed: just their folders are listed again
            // (everything when that can't tell), longer each time while they
            // keep failing. Signals and scans don't end or reset this wait.
            retry_wait_ = std::chrono::milliseconds(0);
            remote_wait_ = remote_wait_.count() == 0 ? options_.first_retry
                                                     : std::min(remote_wait_ * 2, options_.longest_retry);
            remote_retry_at_ = after + remote_wait_;
            if (need_all_)
                want_all_ = true;  // the service asks for it: at once
            else if (failed_folders_.empty() || !enumerated_)
                retry_all_ = true;  // new files here wait until the Drive is listed whole once
            else
                for (const auto& [folder, all] : failed_folders_) retry_folders_[folder] |= all;
            need_all_ = false;
            scan_first_ = true;
            want_scan_ = true;
        } else if (outcome == Outcome::signed_out) {
            signed_out_at_ = after;
            signed_out_wait_ = signed_out_wait_.count() == 0 ? options_.first_retry
                                                             : std::min(signed_out_wait_ * 2, options_.longest_retry);
            want_all_ = want_changes_ = want_scan_ = false;
            want_listings_.clear();
            retry_at_.reset();
        } else if (outcome == Outcome::done) {
            signed_out_wait_ = std::chrono::milliseconds(0);
            if (scanning) {
                scan_wait_ = std::chrono::milliseconds(0);
            } else {
                retry_wait_ = std::chrono::milliseconds(0);
                // Only a retry that leaves nothing failing ends that wait.
                if (retrying && !retry_all_ && retry_folders_.empty()) {
                    remote_wait_ = std::chrono::milliseconds(0);
                    remote_retry_at_.reset();
                }
            }
        }
    }
    idle_.notify_all();
}

void DomainHost::watch(const std::string& relative) {
    if (inotify_ < 0) return;
    constexpr std::uint32_t MASK = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_MODIFY | IN_ONLYDIR |
                                   IN_DONT_FOLLOW;
    const std::filesystem::path path = relative.empty() ? options_.folder : options_.folder / relative;
    ::inotify_add_watch(inotify_, path.c_str(), MASK);
}

void DomainHost::request_scan_in(std::chrono::milliseconds wait) {
    {
        std::lock_guard lock(mutex_);
        const auto at = std::chrono::steady_clock::now() + wait;
        if (!want_scan_) {
            want_scan_ = true;
            scan_at_ = at;
        } else if (scan_at_ && *scan_at_ > at) {
            scan_at_ = at;
        }
    }
    wake_.notify_all();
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
        // Every event counts: our staging folder lies outside the folder.
        bool relevant = false;
        while (::read(inotify_, buffer, sizeof buffer) > 0) relevant = true;
        if (relevant) request_scan();
    }
}

}  // namespace korvane_drive_host
