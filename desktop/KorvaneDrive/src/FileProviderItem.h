#pragma once

// The item the extension hands to the framework: made from an engine Item,
// or for the root container and the three fixed top-level folders. Every
// fact is fixed when it is made.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <korvane_platform/fileprovider/item.h>

#include "records.h"

namespace korvane_drive {

class FileProviderItem final : public korvane_platform::fileprovider::Item {
public:
    using Pointer = std::shared_ptr<const FileProviderItem>;

    static constexpr std::uint64_t WRITABLE_CAPABILITIES = 47;
    static constexpr std::uint64_t READ_ONLY_CAPABILITIES = 1;

    explicit FileProviderItem(const korvane_drive::Item& item);
    // A fixed folder under the root container: "root:shared" is read-only,
    // every other id writable.
    FileProviderItem(std::string root, std::string name);

    // "root:mine", "root:company", "root:shared": the same three objects for
    // the life of the process.
    static const std::vector<Pointer>& roots();

    korvane_platform::fileprovider::ItemIdentifier item_identifier() const override { return id_; }
    korvane_platform::fileprovider::ItemIdentifier parent_item_identifier() const override { return parent_; }
    std::string filename() const override { return name_; }
    korvane_platform::fileprovider::ItemVersion item_version() const override { return version_; }
    std::optional<std::int64_t> document_size() const override;
    std::optional<korvane_platform::contenttypes::UTType> content_type() const override;
    korvane_platform::fileprovider::ItemCapabilities capabilities() const override;

    bool folder() const { return folder_; }
    bool writable() const { return writable_; }
    std::int64_t size() const { return size_; }

private:
    std::string id_;
    std::string parent_;
    std::string name_;
    bool folder_;
    std::int64_t size_;
    bool writable_;
    korvane_platform::fileprovider::ItemVersion version_;
};

}  // namespace korvane_drive
