#include "local_names.h"

#include "names.h"

namespace korvane_drive_host {
namespace {

bool is_scratch(std::string_view name) {
    // vim: a hidden ".NAME.swp", then ".swo", ".swn" ... ".swa" while the earlier ones exist.
    if (name.size() >= 6 && name.front() == '.' && name.substr(name.size() - 4, 3) == ".sw" &&
        name.back() >= 'a' && name.back() <= 'p')
        return true;
    // Emacs's auto-save; its lock ".#NAME" is a link and never read as a file.
    if (name.size() >= 3 && name.front() == '#' && name.back() == '#') return true;
    // Kate.
    constexpr std::string_view KATE = ".kate-swp";
    return name.size() > KATE.size() + 1 && name.front() == '.' && name.ends_with(KATE);
}

}  // namespace

bool stays_local(std::string_view name) { return korvane_sync_core::names::is_junk(name) || is_scratch(name); }

}  // namespace korvane_drive_host
