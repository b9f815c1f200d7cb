/*
 * Test doubles for the extension's callback interfaces: items to hand in, observers that log their
 * calls and keep what came with them, and a holder for one handler's answer. An observer pairs a
 * promise with a future: its finishing callback fulfils the promise, and the test waits on the
 * future before it reads the recorded fields. Those fields have no lock, so that wait is what
 * makes reading them sound when the answer comes from another thread. An instance serves one
 * request, because fulfilling a promise twice throws std::future_error.
 */
#pragma once

// What the extension's tests share: a private set of user folders, items
// handed in by "the Finder", and observers that record what the extension
// answered, each waited for by its event.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <korvane_platform/fileprovider/extension.h>
#include <korvane_platform/fileprovider/item.h>
#include <korvane_platform/foundation/utf8.h>

#include "user_folders.h"

namespace extension_test {

namespace fileprovider = korvane_platform::fileprovider;
namespace foundation = korvane_platform::foundation;

// The user's folders point into one temporary folder for the life of the
// test process; the keychain is the file store.
class UserFolders : public korvane_drive_test::UserFolders {
public:
    UserFolders() : korvane_drive_test::UserFolders("korvane-extension-") {}
    // These three only put paths together under root(); calling them creates nothing on disk.
    std::filesystem::path data() const { return root() / "data" / "korvane"; }
    std::filesystem::path container() const { return data() / "groups" / "KQ7RZ4M2XV.korvane.desktop"; }
    std::filesystem::path tmp() const { return root() / "tmp"; }
};

inline std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as stored. A file that can't be opened reads as an empty string,
    // so a missing file and an empty one look alike here.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies by range, so zero bytes stay in the text and nothing checks the encoding.
inline std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// An item as the framework hands one in.
class GivenItem final : public fileprovider::Item {
public:
    GivenItem(std::string id, std::string parent, std::string name,
              std::optional<korvane_platform::contenttypes::UTType> type = std::nullopt)
        : id_(std::move(id)), parent_(std::move(parent)), name_(std::move(name)), type_(std::move(type)) {}
    fileprovider::ItemIdentifier item_identifier() const override { return id_; }
    fileprovider::ItemIdentifier parent_item_identifier() const override { return parent_; }
    std::string filename() const override { return name_; }
    fileprovider::ItemVersion item_version() const override { return {}; }
    std::optional<std::int64_t> document_size() const override { return std::nullopt; }
    std::optional<korvane_platform::contenttypes::UTType> content_type() const override { return type_; }
    // The same number the unit tests expect of a writable record; a read-only one has 1 there.
    fileprovider::ItemCapabilities capabilities() const override { return 47; }

private:
    std::string id_, parent_, name_;
    std::optional<korvane_platform::contenttypes::UTType> type_;
};

// Everything a listing observer was told, in order; done() waits for its end.
class Listing final : public fileprovider::EnumerationObserver {
public:
    // One entry for each did_enumerate call, so a test can check how items were split up as well
    // as which came.
    std::vector<std::vector<fileprovider::ItemPointer>> batches;
    std::optional<foundation::Error> error;
    std::vector<std::string> calls;

    void did_enumerate(std::vector<fileprovider::ItemPointer> items) override {
        calls.push_back("did_enumerate");
        batches.push_back(std::move(items));
    }
    void finish_enumerating(std::optional<fileprovider::Page> next_page) override {
        // Keeps only whether a next page was offered, not the page. Either way the promise is
        // fulfilled, so reading the following page takes a new Listing.
        calls.push_back(next_page ? "finish with page" : "finish");
        finished_.set_value();
    }
    void finish_enumerating_with_error(foundation::Error e) override {
        calls.push_back("error");
        // Stored before the promise is fulfilled, so a test returning from done() finds it set.
        error = std::move(e);
        finished_.set_value();
    }
    void done() { future_.wait(); }
    // Polls without blocking, which lets a test tell an answer given within the call from one that
    // comes later.
    bool finished_now() { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& batch : batches)
            for (const auto& item : batch) out.push_back(item->item_identifier());
        return out;
    }

private:
    std::promise<void> finished_;
    // Must stay below finished_: members are initialised in the order they are declared, and
    // get_future() needs a constructed promise.
    std::shared_future<void> future_ = finished_.get_future().share();
};

// Unlike Listing, it keeps only the last batch of updates and of deletions; a second did_update
// replaces the first, though calls still shows both.
class ChangeReport final : public fileprovider::ChangeObserver {
public:
    std::vector<std::string> calls;
    std::vector<fileprovider::ItemPointer> updated;
    std::vector<std::string> deleted;
    std::optional<fileprovider::SyncAnchor> anchor;
    // Starts as true so that false can only have come from the finishing call.
    bool more_coming = true;
    std::optional<foundation::Error> error;

    void did_update(std::vector<fileprovider::ItemPointer> items) override {
        calls.push_back("did_update");
        updated = std::move(items);
    }
    void did_delete_items(std::vector<fileprovider::ItemIdentifier> ids) override {
        calls.push_back("did_delete");
        deleted = std::move(ids);
    }
    void finish_enumerating_changes(fileprovider::SyncAnchor a, bool more) override {
        calls.push_back("finish");
        anchor = std::move(a);
        more_coming = more;
        finished_.set_value();
    }
    void finish_enumerating_with_error(foundation::Error e) override {
        calls.push_back("error");
        error = std::move(e);
        finished_.set_value();
    }
    void done() { future_.wait(); }

private:
    std::promise<void> finished_;
    std::shared_future<void> future_ = finished_.get_future().share();
};

// One answer of a completion handler, waited for.
template <typename Answer>
class Answered {
public:
    void set(Answer answer) { promise_.set_value(std::move(answer)); }
    // Moves the answer out and leaves the future without a state, so call it once and don't ask
    // ready() afterwards.
    Answer get() { return future_.get(); }
    bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

private:
    std::promise<Answer> promise_;
    std::future<Answer> future_ = promise_.get_future();
};

struct ItemAnswer {
    fileprovider::ItemPointer item;
    std::optional<foundation::Error> error;
};
struct FetchAnswer {
    std::optional<std::filesystem::path> file;
    fileprovider::ItemPointer item;
    std::optional<foundation::Error> error;
};
struct ChangeAnswer {
    fileprovider::ItemPointer item;
    fileprovider::ItemFields pending = 0;
    // Starts as true, so a false here was put there by the answer.
    bool fetch = true;
    std::optional<foundation::Error> error;
};

inline foundation::Error provider_error(fileprovider::ErrorCode code) { return fileprovider::make_error(code); }

}  // namespace extension_test
