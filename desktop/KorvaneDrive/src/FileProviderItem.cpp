/*
 * Gives the framework a fixed snapshot of an item, built either from an engine item or as a fixed
 * folder. Size, type and capabilities are worked out on request from the stored folder flag, name
 * and writable flag.
 */
#include "FileProviderItem.h"

#include <korvane_platform/foundation/file_manager.h>
#include <korvane_platform/foundation/utf8.h>

namespace korvane_drive {
namespace {

namespace fileprovider = korvane_platform::fileprovider;
namespace foundation = korvane_platform::foundation;
using korvane_platform::contenttypes::UTType;

// Serves as both versions of a fixed folder, so these folders do not appear changed.
constexpr std::string_view ROOT_VERSION = "root";
constexpr std::string_view SHARED_ROOT = "root:shared";

}  // namespace

FileProviderItem::FileProviderItem(const korvane_drive::Item& item)
    : id_(item.id),
      parent_(item.parent),
      name_(item.filename),
      folder_(item.is_folder),
      size_(item.size),
      writable_(item.writable),
      // Presence decides, not emptiness: an empty content version stays empty.
      version_{foundation::utf8_bytes(item.content_version ? *item.content_version : item.kind),
               foundation::utf8_bytes(item.metadata_version)} {}

// Writability is read from id_, since root has already been moved from; id_ must therefore be
// initialised first.
FileProviderItem::FileProviderItem(std::string root, std::string name)
    : id_(std::move(root)),
      parent_(fileprovider::ROOT_CONTAINER_ITEM_IDENTIFIER),
      name_(std::move(name)),
      folder_(true),
      size_(0),
      writable_(id_ != SHARED_ROOT),
      version_{foundation::utf8_bytes(ROOT_VERSION), foundation::utf8_bytes(ROOT_VERSION)} {}

const std::vector<FileProviderItem::Pointer>& FileProviderItem::roots() {
    // Built once, on first use; C++ makes that initialisation safe when several threads arrive
    // together.
    static const std::vector<Pointer> ROOTS{
        std::make_shared<const FileProviderItem>("root:mine", "My drive"),
        std::make_shared<const FileProviderItem>("root:company", "Company drive"),
        std::make_shared<const FileProviderItem>(std::string(SHARED_ROOT), "Shared with me"),
    };
    return ROOTS;
}

std::optional<std::int64_t> FileProviderItem::document_size() const {
    if (folder_) return std::nullopt;
    return size_;
}

std::optional<UTType> FileProviderItem::content_type() const {
    if (folder_) return UTType::folder();
    // "report.pdf" is looked up by "pdf"; an extension without a known type falls back to plain
    // data.
    return UTType::from_filename_extension(foundation::path_extension(name_), UTType::data()).value_or(UTType::data());
}

fileprovider::ItemCapabilities FileProviderItem::capabilities() const {
    return writable_ ? WRITABLE_CAPABILITIES : READ_ONLY_CAPABILITIES;
}

}  // namespace korvane_drive
