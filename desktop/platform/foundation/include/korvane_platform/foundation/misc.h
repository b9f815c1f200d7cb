// Small services: identifiers, the computer's name, locks and numbers.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace korvane_platform::foundation {

// A new random (version 4) UUID in its text form, upper-case and
// hyphenated: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string new_uuid_string();

// The name the user gave the computer: the pretty host name (PRETTY_HOSTNAME
// of the machine-info file), else the host name, else none.
std::optional<std::string> localized_host_name(
    const std::filesystem::path& machine_info = "/etc/machine-info");

// A plain lock with lock() and unlock().
using Lock = std::mutex;

}  // namespace korvane_platform::foundation
