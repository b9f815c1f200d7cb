#pragma once

// Answers the framework's listing, change and anchor requests for one
// container. The root container, the working set and the trash are answered
// at once without the engine; everything else is one engine call through
// the domain's connection, on a shared queue.

#include <memory>

#include <korvane_platform/fileprovider/item.h>

#include "Connection.h"

namespace korvane_drive {

class Enumerator final : public korvane_platform::fileprovider::Enumerator {
public:
    Enumerator(korvane_platform::fileprovider::ItemIdentifier container, std::shared_ptr<Connection> connection);

    const korvane_platform::fileprovider::ItemIdentifier& container() const { return container_; }

    void invalidate() override {}
    // The page is not read: the whole listing comes as one page.
    void enumerate_items(std::shared_ptr<korvane_platform::fileprovider::EnumerationObserver> observer,
                         korvane_platform::fileprovider::Page page) override;
    // The anchor is not read: the engine keeps its own position.
    void enumerate_changes(std::shared_ptr<korvane_platform::fileprovider::ChangeObserver> observer,
                           korvane_platform::fileprovider::SyncAnchor anchor) override;
    void current_sync_anchor(
        std::function<void(std::optional<korvane_platform::fileprovider::SyncAnchor>)> completion) override;

private:
    const korvane_platform::fileprovider::ItemIdentifier container_;
    const std::shared_ptr<Connection> connection_;
};

}  // namespace korvane_drive
