#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "korvane_platform/keychain/keychain.h"

namespace korvane_platform::keychain {

// none: the folder is found afresh from the environment at every call.
std::unique_ptr<Keychain> make_file_store(std::optional<std::filesystem::path> folder);
std::unique_ptr<Keychain> make_secret_service();
// A Secret Service runs on the session bus and opens a session with us.
bool secret_service_answers();

}  // namespace korvane_platform::keychain
