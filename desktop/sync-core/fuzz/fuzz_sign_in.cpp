// Hostile sign-in answers through the token, engine-token and session
// readers, and hostile addresses and messages through the listener's forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth.h"
#include "listen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)korvane_sync_core::auth::tokens({200, std::string(body)});
    (void)korvane_sync_core::auth::EngineToken::read(body);
    (void)korvane_sync_core::auth::Exchanged::read(body);
    (void)korvane_sync_core::listen::socket_url(body);
    (void)korvane_sync_core::listen::origin_of(body);
    (void)korvane_sync_core::listen::says_something_changed(body);
    return 0;
}
