// Items as the framework reads them, and the enumerator with its observers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane_platform/contenttypes/uttype.h"
#include "korvane_platform/fileprovider/types.h"
#include "korvane_platform/foundation/error.h"

namespace korvane_platform::fileprovider {

class Item {
 public:
  virtual ~Item() = default;
  virtual ItemIdentifier item_identifier() const = 0;
  virtual ItemIdentifier parent_item_identifier() const = 0;
  virtual std::string filename() const = 0;
  virtual ItemVersion item_version() const = 0;
  // None for folders.
  virtual std::optional<std::int64_t> document_size() const = 0;
  // The content type is optional for items: none means the item does not
  // answer it.
  virtual std::optional<contenttypes::UTType> content_type() const { return std::nullopt; }
  virtual ItemCapabilities capabilities() const = 0;
};

using ItemPointer = std::shared_ptr<const Item>;

// Receives one listing.
class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void did_enumerate(std::vector<ItemPointer> items) = 0;
  // next_page: none when the listing is complete.
  virtual void finish_enumerating(std::optional<Page> next_page) = 0;
  virtual void finish_enumerating_with_error(foundation::Error error) = 0;
};

// Receives the changes since an anchor.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void did_update(std::vector<ItemPointer> items) = 0;
  virtual void did_delete_items(std::vector<ItemIdentifier> identifiers) = 0;
  virtual void finish_enumerating_changes(SyncAnchor anchor, bool more_coming) = 0;
  virtual void finish_enumerating_with_error(foundation::Error error) = 0;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void invalidate() = 0;
  virtual void enumerate_items(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
  virtual void enumerate_changes(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) = 0;
  // Gets the current anchor, or none.
  virtual void current_sync_anchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
};

}  // namespace korvane_platform::fileprovider
