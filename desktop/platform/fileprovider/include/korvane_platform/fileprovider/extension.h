// The principal object the framework makes for each domain, and the
// registry that makes it from its runtime class name.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvane_platform/fileprovider/item.h"
#include "korvane_platform/fileprovider/types.h"
#include "korvane_platform/foundation/error.h"
#include "korvane_platform/foundation/progress.h"

namespace korvane_platform::fileprovider {

using ProgressPointer = std::shared_ptr<foundation::Progress>;
using OptionalError = std::optional<foundation::Error>;

// (item or none, error or none)
using ItemCompletion = std::function<void(ItemPointer, OptionalError)>;
// (file location or none, item or none, error or none)
using FetchCompletion =
    std::function<void(std::optional<std::filesystem::path>, ItemPointer, OptionalError)>;
// (item or none, fields still pending, whether to fetch the content, error or none)
using ChangeCompletion = std::function<void(ItemPointer, ItemFields, bool, OptionalError)>;
// (error or none)
using DeleteCompletion = std::function<void(OptionalError)>;

class ReplicatedExtension {
 public:
  virtual ~ReplicatedExtension() = default;

  virtual void invalidate() = 0;

  virtual ProgressPointer item(const ItemIdentifier& identifier, const Request& request,
                               ItemCompletion completion) = 0;

  // requested_version: none for the current content. The file handed to
  // the completion becomes the framework's.
  virtual ProgressPointer fetch_contents(const ItemIdentifier& identifier,
                                         std::optional<ItemVersion> requested_version,
                                         const Request& request, FetchCompletion completion) = 0;

  virtual ProgressPointer create_item(ItemPointer item_template, ItemFields fields,
                                      std::optional<std::filesystem::path> contents,
                                      CreateItemOptions options, const Request& request,
                                      ChangeCompletion completion) = 0;

  virtual ProgressPointer modify_item(ItemPointer item, ItemVersion base_version,
                                      ItemFields changed_fields,
                                      std::optional<std::filesystem::path> contents,
                                      ModifyItemOptions options, const Request& request,
                                      ChangeCompletion completion) = 0;

  virtual ProgressPointer delete_item(const ItemIdentifier& identifier, ItemVersion base_version,
                                      DeleteItemOptions options, const Request& request,
                                      DeleteCompletion completion) = 0;

  virtual tl::expected<std::shared_ptr<Enumerator>, foundation::Error> enumerator(
      const ItemIdentifier& container, const Request& request) = 0;
};

// Makes the principal object of a domain.
using PrincipalFactory = std::function<std::shared_ptr<ReplicatedExtension>(const Domain&)>;

// Runtime class names and the factories behind them, process-wide and safe
// across threads. A program registers its principal class at start.
class PrincipalClassRegistry {
 public:
  // Registers or replaces the factory of a class name.
  static void register_class(std::string runtime_name, PrincipalFactory factory);
  static bool has_class(std::string_view runtime_name);
  // The new principal object of a domain, or none when no class of that
  // name is registered (or its factory makes none).
  static std::shared_ptr<ReplicatedExtension> make(std::string_view runtime_name,
                                                   const Domain& domain);
};

}  // namespace korvane_platform::fileprovider
