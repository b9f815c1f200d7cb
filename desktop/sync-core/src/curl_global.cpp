/*
 * Stores the result of libcurl's set-up, so later callers see a failure too, without a retry.
 */
#include "curl_global.h"

#include <mutex>

#include <curl/curl.h>

namespace korvane_sync_core {

bool curl_global_init_once() {
    static std::once_flag ONCE;
    static bool OK = false;
    std::call_once(ONCE, [] { OK = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return OK;
}

}  // namespace korvane_sync_core
