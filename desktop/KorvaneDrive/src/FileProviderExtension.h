#pragma once

// The principal object of the extension, one per file-provider domain. It
// answers the root container and the three fixed folders at once, without
// the engine; every other request returns its progress at once and does its
// engine work on the extension's own concurrent queue.

#include <memory>
#include <string_view>

#include <korvane_platform/fileprovider/extension.h>
#include <korvane_platform/queues/dispatch_queue.h>

#include "Connection.h"

namespace korvane_drive {

class FileProviderExtension final : public korvane_platform::fileprovider::ReplicatedExtension {
public:
    static constexpr std::string_view RUNTIME_NAME = "KorvaneDrive.FileProviderExtension";
    // The root container's display name.
    static constexpr std::string_view ROOT_NAME = "Korvane";

    explicit FileProviderExtension(korvane_platform::fileprovider::Domain domain);

    const std::shared_ptr<Connection>& connection() const { return connection_; }

    void invalidate() override {}

    korvane_platform::fileprovider::ProgressPointer item(
        const korvane_platform::fileprovider::ItemIdentifier& identifier,
        const korvane_platform::fileprovider::Request& request,
        korvane_platform::fileprovider::ItemCompletion completion) override;

    korvane_platform::fileprovider::ProgressPointer fetch_contents(
        const korvane_platform::fileprovider::ItemIdentifier& identifier,
        std::optional<korvane_platform::fileprovider::ItemVersion> requested_version,
        const korvane_platform::fileprovider::Request& request,
        korvane_platform::fileprovider::FetchCompletion completion) override;

    korvane_platform::fileprovider::ProgressPointer create_item(
        korvane_platform::fileprovider::ItemPointer item_template, korvane_platform::fileprovider::ItemFields fields,
        std::optional<std::filesystem::path> contents, korvane_platform::fileprovider::CreateItemOptions options,
        const korvane_platform::fileprovider::Request& request,
        korvane_platform::fileprovider::ChangeCompletion completion) override;

    korvane_platform::fileprovider::ProgressPointer modify_item(
        korvane_platform::fileprovider::ItemPointer item, korvane_platform::fileprovider::ItemVersion base_version,
        korvane_platform::fileprovider::ItemFields changed_fields, std::optional<std::filesystem::path> contents,
        korvane_platform::fileprovider::ModifyItemOptions options,
        const korvane_platform::fileprovider::Request& request,
        korvane_platform::fileprovider::ChangeCompletion completion) override;

    korvane_platform::fileprovider::ProgressPointer delete_item(
        const korvane_platform::fileprovider::ItemIdentifier& identifier,
        korvane_platform::fileprovider::ItemVersion base_version,
        korvane_platform::fileprovider::DeleteItemOptions options,
        const korvane_platform::fileprovider::Request& request,
        korvane_platform::fileprovider::DeleteCompletion completion) override;

    tl::expected<std::shared_ptr<korvane_platform::fileprovider::Enumerator>, korvane_platform::foundation::Error>
    enumerator(const korvane_platform::fileprovider::ItemIdentifier& container,
               const korvane_platform::fileprovider::Request& request) override;

private:
    korvane_platform::fileprovider::ProgressPointer background(korvane_platform::fileprovider::ProgressPointer progress,
                                                               std::function<void()> work);

    const korvane_platform::queues::DispatchQueue queue_;
    const std::shared_ptr<Connection> connection_;
};

// Registers the principal class under its runtime name with the platform's
// registry. The library also does this when it is loaded; a program that
// links it as a static library calls this so that the linker keeps it.
void register_principal_class();

}  // namespace korvane_drive
