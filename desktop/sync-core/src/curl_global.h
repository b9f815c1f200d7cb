#pragma once

namespace korvane_sync_core {

// libcurl's global set-up, done once per process before the first client is
// built, whichever thread gets there first. False when it failed; then no
// client may be built.
bool curl_global_init_once();

}  // namespace korvane_sync_core
