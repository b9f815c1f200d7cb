#include "backends.h"

namespace korvane_platform::keychain {
namespace {
class FileStore final : public Keychain {
public:
    explicit FileStore(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}
    tl::expected<Bytes, Status> copy_matching(const Query&) override { return tl::unexpected(errSecUnimplemented); }
    tl::expected<Item, Status> copy_attributes(const Query&) override { return tl::unexpected(errSecUnimplemented); }
    Status add(const Item&) override { return errSecUnimplemented; }
    Status update(const Query&, const Changes&) override { return errSecUnimplemented; }
    Status delete_(const Query&) override { return errSecUnimplemented; }
private:
    std::optional<std::filesystem::path> folder_;
};
}  // namespace

std::unique_ptr<Keychain> make_file_store(std::optional<std::filesystem::path> folder) {
    return std::make_unique<FileStore>(std::move(folder));
}

}  // namespace korvane_platform::keychain
