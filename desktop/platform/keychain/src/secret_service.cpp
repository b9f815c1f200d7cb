#include "backends.h"

namespace korvane_platform::keychain {
namespace {
class SecretService final : public Keychain {
public:
    tl::expected<Bytes, Status> copy_matching(const Query&) override { return tl::unexpected(errSecUnimplemented); }
    tl::expected<Item, Status> copy_attributes(const Query&) override { return tl::unexpected(errSecUnimplemented); }
    Status add(const Item&) override { return errSecUnimplemented; }
    Status update(const Query&, const Changes&) override { return errSecUnimplemented; }
    Status delete_(const Query&) override { return errSecUnimplemented; }
};
}  // namespace

std::unique_ptr<Keychain> make_secret_service() { return std::make_unique<SecretService>(); }
bool secret_service_answers() { return false; }

}  // namespace korvane_platform::keychain
