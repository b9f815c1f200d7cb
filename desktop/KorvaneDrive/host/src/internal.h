/*
 * Turns the extension's callbacks into answers a caller can block on, so that the work on a domain
 * reads as straight-line code. An observer gathers batches into its answer, and the finishing
 * callback moves that answer through a Waiter to the caller blocked in get(). Single calls such as
 * modify_item skip the observer: their callback sets a Waiter with a ChangeAnswer. Each exchange
 * needs its own Waiter or observer, as an answer can be set once and taken once.
 */
#pragma once

// What the pieces of a domain's work share: the answers of the extension's
// asynchronous calls, the item handed to it, and how a piece of work ends.

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <korvane_platform/contenttypes/uttype.h>
#include <korvane_platform/fileprovider/extension.h>

#include "domain_host.h"

namespace korvane_drive_host::detail {

namespace foundation = korvane_platform::foundation;
using korvane_platform::contenttypes::UTType;
using fileprovider::ErrorCode;
using fileprovider::ItemPointer;

inline const std::string ROOT(fileprovider::ROOT_CONTAINER_ITEM_IDENTIFIER);
inline const std::string WORKING_SET(fileprovider::WORKING_SET_CONTAINER_ITEM_IDENTIFIER);

// Ends the whole piece of work: the domain is signed out or the service is
// out of reach.
struct Stop {
    Outcome outcome;
    foundation::Error error;
};

// The service asks for everything to be enumerated again.
struct Resync {};

// One item's failure: the item is logged and skipped, the work goes on.
struct ItemError {
    // upload_edit catches this around its comparing download and still sends the edit.
    foundation::Error error;
};

// An item with no content type compares unequal to the folder type, so it counts as a file.
inline bool is_folder(const fileprovider::Item& item) { return item.content_type() == UTType::folder(); }

// Both parts are compared because a code has meaning only within its domain. Callers test this
// before check_item, so that a refusal puts the item back or keeps it local.
inline bool is_refused(const foundation::Error& error) {
    return error.domain == foundation::COCOA_ERROR_DOMAIN && error.code == foundation::FILE_WRITE_NO_PERMISSION_ERROR;
}

std::string random_suffix();

// The scale of the file times it is compared with: 1.5 s after the epoch gives 1500000000.
inline std::int64_t wall_ns(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// An item as we hand it to the extension.
class HandedItem final : public fileprovider::Item {
public:
    HandedItem(std::string id, std::string parent, std::string name, bool folder)
        : id_(std::move(id)), parent_(std::move(parent)), name_(std::move(name)), folder_(folder) {}
    fileprovider::ItemIdentifier item_identifier() const override { return id_; }
    fileprovider::ItemIdentifier parent_item_identifier() const override { return parent_; }
    std::string filename() const override { return name_; }
    // Left empty because modify_item takes the base version as an argument of its own.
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
    // Must stay declared after promise_: members are initialised in order of declaration, and this
    // one is taken from it.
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
    // Items gathered before the failure stay in the answer, so a caller must look at error before
    // taking the list as whole.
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
    // The anchor and the flag are dropped; ChangesAnswer carries neither.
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
    // create_local compares this pointer with the item it handed over: the same object back means
    // the item stays local.
    ItemPointer item;
    // Set when the item's content must be downloaded: upload_edit then keeps the old base version
    // unless that download is placed.
    bool fetch = false;
    std::optional<foundation::Error> error;
};

}  // namespace korvane_drive_host::detail
