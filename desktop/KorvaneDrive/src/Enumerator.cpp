/*
 * Turns the framework's listing, change and anchor requests into engine calls and replays the
 * results on the observer that asked. Each engine call is queued with its own reference to the
 * shared connection, so the calling thread does not wait for it. Engine items become platform
 * items on the way out, and a thrown error becomes the observer's final call. Change and anchor
 * requests do not look at the container: they ask the engine the same question for every one.
 */
#include "Enumerator.h"

#include <korvane_platform/fileprovider/manager.h>
#include <korvane_platform/foundation/utf8.h>
#include <korvane_platform/queues/dispatch_queue.h>

#include "FileProviderItem.h"

namespace korvane_drive {
namespace {

namespace fileprovider = korvane_platform::fileprovider;
namespace foundation = korvane_platform::foundation;
using korvane_platform::queues::DispatchQueue;
using korvane_platform::queues::QualityOfService;

std::vector<fileprovider::ItemPointer> platform_items(const std::vector<Item>& items) {
    std::vector<fileprovider::ItemPointer> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(std::make_shared<const FileProviderItem>(item));
    return out;
}

}  // namespace

Enumerator::Enumerator(fileprovider::ItemIdentifier container, std::shared_ptr<Connection> connection)
    : container_(std::move(container)), connection_(std::move(connection)) {}

void Enumerator::enumerate_items(std::shared_ptr<fileprovider::EnumerationObserver> observer, fileprovider::Page) {
    if (container_ == fileprovider::ROOT_CONTAINER_ITEM_IDENTIFIER) {
        const auto& roots = FileProviderItem::roots();
        // The vector is copied but the items in it are shared: each listing of the root hands out
        // the same three objects.
        observer->did_enumerate(std::vector<fileprovider::ItemPointer>(roots.begin(), roots.end()));
        observer->finish_enumerating(std::nullopt);
        return;
    }
    if (container_ == fileprovider::WORKING_SET_CONTAINER_ITEM_IDENTIFIER ||
        container_ == fileprovider::TRASH_CONTAINER_ITEM_IDENTIFIER) {
        // These two list as empty. For the working set, content arrives through enumerate_changes
        // instead.
        observer->finish_enumerating(std::nullopt);
        return;
    }
    // The job holds what it needs, not the enumerator, so it answers even
    // after the enumerator is gone.
    DispatchQueue::global(QualityOfService::user_initiated)
        .async([connection = connection_, container = container_, observer = std::move(observer)] {
            // Declared outside the try so that the observer is called after it: an exception
            // thrown by the observer is then not taken for an engine failure and answered a second
            // time.
            std::vector<Item> items;
            try {
                items = connection->run([&](DriveSync& engine) { return engine.list(container); });
            } catch (...) {
                observer->finish_enumerating_with_error(ns_error(std::current_exception()));
                return;
            }
            observer->did_enumerate(platform_items(items));
            observer->finish_enumerating(std::nullopt);
        });
}

void Enumerator::enumerate_changes(std::shared_ptr<fileprovider::ChangeObserver> observer, fileprovider::SyncAnchor) {
    DispatchQueue::global(QualityOfService::utility).async([connection = connection_, observer = std::move(observer)] {
        Changes changes;
        try {
            changes = connection->run([](DriveSync& engine) { return engine.changes(); });
        } catch (...) {
            observer->finish_enumerating_with_error(ns_error(std::current_exception()));
            return;
        }
        // A resync is reported as an expired anchor, and the updates and deletions that came with
        // it are not delivered.
        if (changes.resync) {
            observer->finish_enumerating_with_error(
                fileprovider::make_error(fileprovider::ErrorCode::sync_anchor_expired));
            return;
        }
        observer->did_update(platform_items(changes.updated));
        observer->did_delete_items(std::vector<fileprovider::ItemIdentifier>(changes.deleted.begin(),
                                                                             changes.deleted.end()));
        // Containers the engine wants listed again are signalled one by one before the batch is
        // finished; without a manager for the domain this step is skipped.
        if (auto manager = fileprovider::Manager::for_domain(connection->domain())) {
            for (const auto& id : changes.relist) manager->signal_enumerator(id, [](auto) {});
        }
        // The engine's new anchor goes out as UTF-8 bytes, the same form current_sync_anchor
        // gives; false says that no further batch follows.
        observer->finish_enumerating_changes(foundation::utf8_bytes(changes.anchor), false);
    });
}

void Enumerator::current_sync_anchor(std::function<void(std::optional<fileprovider::SyncAnchor>)> completion) {
    DispatchQueue::global(QualityOfService::utility)
        .async([connection = connection_, completion = std::move(completion)] {
            std::optional<fileprovider::SyncAnchor> anchor;
            try {
                anchor = foundation::utf8_bytes(connection->run([](DriveSync& engine) { return engine.anchor(); }));
            } catch (...) {
                // No anchor is the answer to every failure.
            }
            completion(std::move(anchor));
        });
}

}  // namespace korvane_drive
