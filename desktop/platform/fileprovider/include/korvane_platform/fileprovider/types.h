// The file-provider framework's value types: identifiers, domains, item
// versions, capability and field bits, anchors, pages and errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_platform/foundation/error.h"

namespace korvane_platform::fileprovider {

using ItemIdentifier = std::string;
using DomainIdentifier = std::string;

// Fixed container identifiers, compared as text.
inline constexpr std::string_view ROOT_CONTAINER_ITEM_IDENTIFIER =
    "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view WORKING_SET_CONTAINER_ITEM_IDENTIFIER =
    "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr std::string_view TRASH_CONTAINER_ITEM_IDENTIFIER =
    "NSFileProviderTrashContainerItemIdentifier";

struct Domain {
  DomainIdentifier identifier;
  std::string display_name;

  friend bool operator==(const Domain&, const Domain&) = default;
};

// Whether a domain identifier may name anything on disk: not empty, no "/"
// and no NUL, neither "." nor "..". Others are refused wherever a path
// would be made from them.
bool is_valid_domain_identifier(std::string_view identifier);

// The longest identifier the registry takes, in bytes. Hosts name files
// after it with suffixes ("<id>.json.damaged", a database's "-journal"):
// 200 leaves 55 bytes of the usual 255-byte file name limit for them.
inline constexpr std::size_t MAX_DOMAIN_IDENTIFIER_BYTES = 200;

struct ItemVersion {
  std::vector<std::uint8_t> content_version;
  std::vector<std::uint8_t> metadata_version;

  friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

using ItemCapabilities = std::uint64_t;
namespace item_capabilities {
inline constexpr ItemCapabilities ALLOWS_READING = 1;
inline constexpr ItemCapabilities ALLOWS_CONTENT_ENUMERATING = 1;
inline constexpr ItemCapabilities ALLOWS_WRITING = 2;
inline constexpr ItemCapabilities ALLOWS_ADDING_SUB_ITEMS = 2;
inline constexpr ItemCapabilities ALLOWS_REPARENTING = 4;
inline constexpr ItemCapabilities ALLOWS_RENAMING = 8;
inline constexpr ItemCapabilities ALLOWS_TRASHING = 16;
inline constexpr ItemCapabilities ALLOWS_DELETING = 32;
inline constexpr ItemCapabilities ALLOWS_EVICTING = 64;
inline constexpr ItemCapabilities ALLOWS_EXCLUDING_FROM_SYNC = 128;
}  // namespace item_capabilities

// The fields a modification changed.
using ItemFields = std::uint64_t;
namespace item_fields {
inline constexpr ItemFields CONTENTS = 1;
inline constexpr ItemFields FILENAME = 2;
inline constexpr ItemFields PARENT_ITEM_IDENTIFIER = 4;
}  // namespace item_fields

// Opaque bytes the framework keeps for the extension.
using SyncAnchor = std::vector<std::uint8_t>;
using Page = std::vector<std::uint8_t>;

// Options of the change requests; none is read by the extension.
using CreateItemOptions = std::uint64_t;
using ModifyItemOptions = std::uint64_t;
using DeleteItemOptions = std::uint64_t;

// What the framework tells about the request; nothing is read from it.
struct Request {};

// The framework's own errors.
inline constexpr std::string_view ERROR_DOMAIN = "NSFileProviderErrorDomain";
enum class ErrorCode : std::int64_t {
  not_authenticated = -1000,
  sync_anchor_expired = -1002,
  server_unreachable = -1004,
  no_such_item = -1005,
  cannot_synchronize = -2005,
};
// The error of a code, with empty user information.
foundation::Error make_error(ErrorCode code);
// Whether an error is the framework's error of that code.
bool is_error(const foundation::Error& error, ErrorCode code);

}  // namespace korvane_platform::fileprovider
