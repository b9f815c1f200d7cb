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
#include <random>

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
    item_failed_ = false;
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
    if (outcome == Outcome::done && item_failed_) outcome = Outcome::failed;
    save_record(true);
    return outcome;
}

bool DomainHost::each_item(const std::string& what, const std::function<void()>& step) {
    std::string reason;
    try {
        step();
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
    return false;
}

void DomainHost::log_once(const std::string& line) {
    if (logged_.insert(line).second) log_(line);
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
    last_changes_ = std::chrono::steady_clock::now();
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
    }
    wake_.notify_all();
}

std::uint64_t DomainHost::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] {
        return !running_ || signed_out_ ||
               (!busy_ && (retry_after_failure_ ||
                           (!retry_at_ && !want_all_ && !want_changes_ && !want_scan_ && want_listings_.empty())));
    });
    return finished_;
}

void DomainHost::worker() {
    std::unique_lock lock(mutex_);
    while (running_) {
        const auto now = std::chrono::steady_clock::now();
        const bool retry_due = !signed_out_ && (!retry_at_ || *retry_at_ <= now);
        const bool scan_due = want_scan_ && (!scan_at_ || *scan_at_ <= now);
        // The system asks for changes on its own when no signal came for a while.
        if (!signed_out_ && now - last_changes_ >= options_.poll) {
            want_changes_ = true;
            last_changes_ = now;
        }
        const bool work = retry_due && (want_all_ || want_changes_ || !want_listings_.empty() || scan_due);
        if (!work) {
            if (signed_out_ || retry_after_failure_ ||
                (!busy_ && !retry_at_ && !want_all_ && !want_changes_ && !want_scan_ && want_listings_.empty()))
                idle_.notify_all();
            std::optional<std::chrono::steady_clock::time_point> until;
            if (!signed_out_) until = last_changes_ + options_.poll;
            if (!signed_out_ && retry_at_) until = std::min(*until, *retry_at_);
            else if (!signed_out_ && want_scan_ && scan_at_) until = std::min(*until, *scan_at_);
            if (until)
                wake_.wait_until(lock, *until);
            else
                wake_.wait(lock);
            continue;
        }
        // Take one piece of work; the rest waits for the next round.
        std::function<Outcome()> job;
        bool scanning = false;
        // After remote work failed, the person's changes go first: a folder
        // they moved is often why the Drive's items couldn't be placed.
        if (scan_first_ && scan_due) {
            scan_first_ = false;
            want_scan_ = false;
            scan_at_.reset();
            scanning = true;
            job = [this] { return scan_local(); };
        } else if (want_all_) {
            want_all_ = want_changes_ = false;
            want_listings_.clear();
            job = [this] { return enumerate_all(); };
        } else if (want_changes_) {
            want_changes_ = false;
            last_changes_ = now;
            job = [this] { return enumerate_changes(); };
        } else if (!want_listings_.empty()) {
            const std::string container = *want_listings_.begin();
            want_listings_.erase(want_listings_.begin());
            job = [this, container] { return list_container(container); };
        } else {
            want_scan_ = false;
            scan_at_.reset();
            scanning = true;
            job = [this] { return scan_local(); };
        }
        busy_ = true;
        retry_at_.reset();
        retry_after_failure_ = false;
        signalled_ = false;
        lock.unlock();
        const Outcome outcome = job();
        if (outcome == Outcome::done) add_watches();
        lock.lock();
        busy_ = false;
        ++finished_;
        if (outcome == Outcome::unreachable || outcome == Outcome::failed) {
            // Try again later, waiting longer each time: the whole state after
            // the service was out of reach or remote work failed, the folder
            // after a local item failed.
            retry_wait_ = retry_wait_.count() == 0 ? options_.first_retry
                                                   : std::min(retry_wait_ * 2, options_.longest_retry);
            // A signal that came during the work counts as the end of the wait.
            if (!signalled_) retry_at_ = std::chrono::steady_clock::now() + retry_wait_;
            retry_after_failure_ = outcome == Outcome::failed;
            if (outcome == Outcome::unreachable || !scanning || need_all_) want_all_ = true;
            need_all_ = false;
            scan_first_ = outcome == Outcome::failed && !scanning;
            want_scan_ = true;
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
    ::inotify_add_watch(inotify_, options_.folder.c_str(), MASK | IN_DONT_FOLLOW);
    const std::string root = options_.folder.string() + "/";
    folder_.walk([&](const std::string& path, const Found& found) {
        if (found.kind == Found::folder) ::inotify_add_watch(inotify_, (root + path).c_str(), MASK | IN_DONT_FOLLOW);
    });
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
