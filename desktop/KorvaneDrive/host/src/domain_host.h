#pragma once

// Serves one file-provider domain as the system would: keeps a folder in
// step with the Drive using only the principal object's methods, hands local
// changes to it with the base versions of our record, and acts on its error
// codes. All work runs on one worker thread per domain, so remote and local
// changes never race; a watch of the folder and the signals only queue work.
// One item that fails is logged with its path and skipped; the rest of the
// work goes on, and the work is tried again later.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <korvane_platform/fileprovider/extension.h>

#include "folder.h"
#include "folder_flush.h"
#include "record.h"

namespace korvane_drive_host {

namespace fileprovider = korvane_platform::fileprovider;

namespace detail {
struct ListingAnswer;
struct ChangeAnswer;
}

// How a piece of work ended.
enum class Outcome { done, signed_out, unreachable, failed };

using Log = std::function<void(const std::string&)>;

// Makes (0700, ours, not a link) and empties the program's staging folder,
// where fetched files and upload copies wait; an error says why it can't.
std::optional<std::string> prepare_staging(const std::filesystem::path& folder);

class DomainHost {
public:
    struct Options {
        std::filesystem::path folder;
        std::filesystem::path record_file;
        // Our private folder for fetched files and upload copies, on the
        // folder's file system; by default beside the folder.
        std::filesystem::path staging;
        // Waits after a -1004 before trying again; doubles up to the maximum.
        std::chrono::milliseconds first_retry{2000};
        std::chrono::milliseconds longest_retry{std::chrono::minutes(5)};
        // Quiet time after a change in the folder before it is scanned.
        std::chrono::milliseconds settle{300};
        // Without a signal for this long, the host asks for changes itself.
        std::chrono::milliseconds poll{std::chrono::seconds(30)};
        // During long work, what was placed is saved at least this often.
        std::chrono::milliseconds save_every{std::chrono::seconds(1)};
        // The folder is scanned at least this often, for changes whose
        // events were missed (a full event queue).
        std::chrono::milliseconds rescan{std::chrono::minutes(2)};
        // How long after renaming a file aside an editor writes the new one.
        std::chrono::milliseconds save_window{std::chrono::seconds(10)};
    };

    DomainHost(fileprovider::Domain domain, std::shared_ptr<fileprovider::ReplicatedExtension> extension,
               Options options, Log log);
    ~DomainHost();
    DomainHost(const DomainHost&) = delete;
    DomainHost& operator=(const DomainHost&) = delete;

    const fileprovider::Domain& domain() const { return domain_; }
    const std::filesystem::path& folder() const { return options_.folder; }

    // Each runs one piece of work on the calling thread (tests, and the
    // worker). Not to be called while the worker runs.
    Outcome enumerate_all();
    Outcome enumerate_changes();
    Outcome list_container(const std::string& container);
    Outcome scan_local();
    // Lists again the folders whose items or listings failed (a folder
    // mapped to true is listed with all its folders); the worker's retry.
    Outcome list_again(const std::map<std::string, bool>& folders);

    // The worker: at start it loads the record, enumerates everything, then
    // scans the folder; later work comes from the calls below and the watch.
    void start();
    void stop();
    void request_changes();
    void request_listing(const std::string& container);
    void request_scan();
    // Blocks until the worker has nothing queued and is not waiting to retry
    // after the service was out of reach (a wait after items that failed
    // counts as idle), or has stopped; returns how many pieces of work it
    // finished so far.
    std::uint64_t wait_idle();
    // The domain was stopped because the service wants a new sign-in; the
    // next signal after a growing wait tries again.
    bool signed_out() const { return signed_out_.load(); }

    Record& record() { return record_; }

private:
    Outcome run_guarded(const std::function<void()>& work);
    // Runs one item's step; its failure is logged with `what` and remembered,
    // and the caller goes on. Returns whether the step succeeded.
    bool each_item(const std::string& what, const std::function<void()>& step);
    void worker();
    // Nothing to do but retries after items that failed (mutex_ held).
    bool idle() const;
    void watcher();
    // Watches a folder for changes (while the worker runs).
    void watch(const std::string& relative);
    // A scan after `wait` at the latest.
    void request_scan_in(std::chrono::milliseconds wait);
    void try_signed_in_again();

    // Steps inside a piece of work; they throw Stop for -1000 and -1004.
    bool apply_remote(const fileprovider::ItemPointer& item, std::set<std::string>* new_folders);
    // Whether a feed entry would move, rename or replace what we hold (or is new to us).
    bool changes_record(const fileprovider::Item& item);
    void apply_deletion(const std::string& id);
    // Deletions found while an item's step ran, applied once no step holds
    // an entry of the record.
    void apply_deferred();
    // What the service holds of an item now; nothing when it is gone.
    fileprovider::ItemPointer current_item(const std::string& id);
    // Whether the file or folder at `path` is the one `entry` records.
    bool recorded_at(const Entry& entry, const std::string& path);
    // After a kill, the next start tells our placements from the person's
    // changes as long as the record on disk knows each item's path or its
    // file: before a file is replaced at a path that a move not yet saved
    // made, and before something holding a replaced file not yet saved is
    // moved, the record is saved.
    void save_before_update(const std::string& path);
    // Notes in the record's journal the update about to be placed.
    void note_update(const Entry& entry, const std::optional<FileStat>& incoming,
                     const fileprovider::ItemVersion& version);
    // A folder's listing, asked once per batch of the feed to check its
    // entries; the items it no longer holds are taken when the batch is applied.
    const std::vector<fileprovider::ItemPointer>& checked_listing(const std::string& folder);
    void save_before_move(const std::string& path);
    // A fetched file to place for this version: the one kept from a
    // placement that failed, else a new download.
    std::optional<std::filesystem::path> fetch_to_place(const std::string& id, const Bytes& content_version);
    void keep_unplaced(const std::string& id, const Bytes& content_version, const std::filesystem::path& file);
    // Returns false when a listing failed (the walk is not complete).
    bool list_into(const std::string& container, std::set<std::string>& seen, bool recurse, bool only_new);
    void forget_gone(const std::string& id);
    // A fetched file in our staging folder; nothing when the item is gone.
    std::optional<std::filesystem::path> fetch(const std::string& id, std::optional<fileprovider::ItemVersion> version,
                                               fileprovider::ItemPointer* item);
    std::filesystem::path staged(const std::filesystem::path& file);
    std::filesystem::path snapshot(const std::string& relative, const FileStat& expected);
    void discard(const std::optional<std::filesystem::path>& file);
    void sweep_staging();
    // A new item's file: never over something the person put there.
    // Returns the identity of the file now at `relative`: the one placed, or
    // the person's own when it holds the same bytes. When it throws, the
    // fetched file is left to the caller.
    std::optional<FileStat> place_new(const std::filesystem::path& fetched, const std::string& relative);
    // A newer version over our clean copy: swapped in, and swapped back when
    // the person changed the file meanwhile. Returns whether it was placed.
    // When it throws, the fetched file is left to the caller.
    bool place_update(const std::filesystem::path& fetched, const Entry& entry);
    // place_update, the fetched file removed when it throws.
    bool place_update_or_discard(const std::filesystem::path& fetched, const Entry& entry);
    void keep_aside(const std::filesystem::path& fetched, const std::string& relative);
    bool same_bytes(const std::filesystem::path& fetched, const std::string& relative) const;
    void upload_edit(Entry entry);
    void catch_up(Entry entry);
    void create_local(const std::string& relative, bool is_dir);
    void move_local(Entry entry, const std::string& new_path, bool move_back = true);
    void delete_local(Entry entry);
    bool folder_changed_remotely(const Entry& entry);
    // The container's listing as the extension answers it (its error inside).
    detail::ListingAnswer listing_of(const std::string& container);
    Outcome listing_work(const std::function<void()>& work);
    // After a listing of `container`: a child of ours it no longer holds,
    // and that the service no longer has, is a deletion.
    void take_unlisted(const std::string& container, const std::vector<fileprovider::ItemPointer>& items);
    // Renames `item` on the Drive to a free name when the Drive holds it
    // and `other_id` under one name where `wanted` stands here; else null.
    // `refused` tells that the Drive refused the rename.
    fileprovider::ItemPointer name_apart(const fileprovider::ItemPointer& item, const std::string& other_id,
                                         const std::string& wanted, bool* refused);
    // The first "stem N.ext" beside `wanted` that is neither ours nor in the folder.
    std::string free_here(const std::string& wanted);
    // Where the Drive's item named `name` under `parent` goes in the folder.
    // One we hold stays where it is while the Drive's name and folder of it
    // are what the record holds: the folder keeps the person's spelling (a
    // name the engine composed, or made free of a neighbour's in another
    // case). One set apart here under a free name takes its own once free.
    std::string target_of(const Entry* known, const Entry& parent, const std::string& name);
    // Moves an item of ours on disk (noted first); the record is the caller's.
    void move_placed(const Entry& entry, const std::string& target, const std::string& parent_id,
                     const std::string& name);
    // A path freed in the folder: the item set apart here for its name takes it.
    void settle_apart(const std::string& freed);
    // Items of ours that each want the path another holds (names swapped, or
    // moved round in a cycle) settle as the Drive has them: each of the cycle
    // is asked for, then they trade places one exchange at a time, each noted
    // first. Returns false when `first` is in no such cycle (or one of it is
    // not here as recorded).
    bool settle_cycle(const Entry& first, const fileprovider::Item& item, const std::string& target);
    void put_back(const Entry& entry);
    std::string free_name(const std::string& relative, const std::string& note) const;
    bool clean(const Entry& entry) const;
    void log_once(const std::string& line);
    void save_record(bool force);
    void progress(bool force);
    void check(const std::optional<korvane_platform::foundation::Error>& error);
    // As check, but a -1004 of one item's fetch or upload is that item's
    // failure while the service answers other requests (a request of this
    // piece of work since the last such failure, or one listing of `folder`).
    void check_item(const std::optional<korvane_platform::foundation::Error>& error, const std::string& folder);
    // A request to the service was answered.
    void heard_back();
    // A fetch answered -1005: whether the item is gone (its lookup says so too).
    bool gone(const std::string& id);
    // The extension's answer for one item, as `item(id)` gives it.
    detail::ChangeAnswer item_of(const std::string& id);

    const fileprovider::Domain domain_;
    const std::shared_ptr<fileprovider::ReplicatedExtension> extension_;
    const Options options_;
    const Log log_;
    const Folder folder_;
    const std::filesystem::path staging_;
    Record record_;
    // Flushes the folder's files before each save of the record.
    FolderFlush flush_{options_.folder};
    // Created items the extension keeps on this computer only, and creations
    // refused for good: not offered again while we run.
    std::set<std::string> local_only_;
    // An enumeration has gone through every listing since the start: until
    // then a local file may be one the Drive holds, and nothing is sent as new.
    bool enumerated_ = false;
    // An item failed in the current piece of work.
    bool item_failed_ = false;
    // Paths of remote items that couldn't be placed: a local file there is
    // not sent as new until they are.
    std::set<std::string> unsettled_;
    // Folders whose listing failed, by id, with their paths: nothing new
    // under them is sent until they are listed.
    std::map<std::string, std::string> unlisted_;
    // Folders of the items and listings that failed in the current piece of
    // work (true: list all its folders too); the retry lists just these.
    std::map<std::string, bool> failed_folders_;
    // A remote folder failed in the current piece of work.
    bool folder_failed_ = false;
    // A request of the current piece of work was answered since the last
    // item that failed with -1004.
    bool service_answered_ = false;
    // The last piece of work found the service out of reach (logged once).
    bool out_of_reach_ = false;
    // Remote items left out for their names, with what they hold.
    std::set<std::string> skipped_;
    // Changes that arrive are logged (not during the first enumeration).
    bool announce_ = false;
    // Work that failed wants a full enumeration next.
    bool need_all_ = false;
    // Failures already logged, so a retry doesn't repeat them.
    std::set<std::string> logged_;
    // Renames of files within their folder sent lately, by the path the
    // item left: a file written there within seconds is an edit of the item
    // (editors that save by renaming the old file aside first).
    struct MovedFrom {
        std::string id;
        std::chrono::steady_clock::time_point at;
        // When the file was renamed (its change time), in nanoseconds.
        std::int64_t renamed_ns;
    };
    std::map<std::string, MovedFrom> moved_from_;
    // Items renamed to a name that stays here (an editor's backup), by the
    // path they are held at, with when they were renamed (wall clock, ns).
    // Kept beside the record while any is held, so that a restart between
    // an editor's two steps changes nothing.
    struct HeldAside {
        std::string id;
        std::int64_t renamed_ns = 0;
    };
    std::map<std::string, HeldAside> held_;
    void keep_held();
    void load_held();
    // Item steps under way (they nest); while any runs, a deletion waits in
    // deferred_deletions_ (with the metadata version the entry had), so that
    // no step loses the entry it holds.
    int steps_ = 0;
    std::vector<std::pair<std::string, Bytes>> deferred_deletions_;
    // Where the feed moved things, and the files it replaced, since the
    // record was last saved.
    std::set<std::string> moved_unsaved_;
    std::set<std::string> replaced_unsaved_;
    // Fetched files that couldn't be placed, by item, with their version:
    // the retry places them without downloading them again.
    struct Unplaced {
        Bytes content_version;
        std::filesystem::path file;
    };
    std::map<std::string, Unplaced> unplaced_;
    std::map<std::string, std::vector<fileprovider::ItemPointer>> checked_listings_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool running_ = false;
    bool busy_ = false;
    bool want_all_ = false;
    bool want_changes_ = false;
    bool want_scan_ = false;
    std::set<std::string> want_listings_;
    // After the service was out of reach: all work waits (a signal ends it).
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
    std::optional<std::chrono::steady_clock::time_point> scan_at_;
    std::chrono::milliseconds retry_wait_{0};
    // After a scan with items that failed: the next scan waits (a change in
    // the folder ends it; signals don't).
    std::optional<std::chrono::steady_clock::time_point> scan_retry_at_;
    std::chrono::milliseconds scan_wait_{0};
    // After remote items failed: just their folders (or everything) are
    // listed again after a wait that grows while they keep failing; signals
    // and scans neither end it nor reset it, only a retry that succeeds.
    std::map<std::string, bool> retry_folders_;
    bool retry_all_ = false;
    std::optional<std::chrono::steady_clock::time_point> remote_retry_at_;
    std::chrono::milliseconds remote_wait_{0};
    // Remote work failed or found the service out of reach: the next piece
    // of work is a scan.
    bool scan_first_ = false;
    // A signal came while the worker was busy.
    bool signalled_ = false;
    std::chrono::steady_clock::time_point last_changes_{};
    std::chrono::steady_clock::time_point last_scan_{};
    std::uint64_t finished_ = 0;
    std::atomic<bool> signed_out_{false};
    std::optional<std::chrono::steady_clock::time_point> signed_out_at_;
    std::chrono::milliseconds signed_out_wait_{0};
    std::thread worker_;
    std::thread watcher_;
    int inotify_ = -1;
    int stop_fd_ = -1;

    // Progress of long work.
    std::chrono::steady_clock::time_point last_progress_{};
    std::size_t items_seen_ = 0;
    std::size_t files_fetched_ = 0;
    std::chrono::steady_clock::time_point last_save_{};
};

}  // namespace korvane_drive_host
