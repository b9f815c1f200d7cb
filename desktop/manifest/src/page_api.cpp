#include "korvane_manifest/run.h"

#include <korvane_platform/shell/page_api.h>

namespace korvane_manifest {

// The texts belong to the shell and its plugins; the context only lists them.
std::vector<std::string_view> page_api_scripts() { return korvane_platform::shell::page_api_scripts(); }

}  // namespace korvane_manifest
