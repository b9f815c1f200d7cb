// Any bytes as a name through every name rule, for both values of the
// Windows-names flag and every kind. Where the name meets the round trip's
// precondition, the Mac form must map back to exactly the name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "names.h"

namespace {

using korvane_sync_core::model::Kind;
namespace names = korvane_sync_core::names;

constexpr std::string_view ZWJ = "\xE2\x80\x8D";
// Full-width forms that the flag turns back into reserved ASCII characters.
constexpr std::string_view FULLWIDTH_RESERVED[] = {
    "\xEF\xBC\x9C", "\xEF\xBC\x9E", "\xEF\xBC\x9A", "\xEF\xBC\x82",
    "\xEF\xBD\x9C", "\xEF\xBC\x9F", "\xEF\xBC\x8A", "\xEF\xBC\xBC",
};

bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
        if (used <= 0 || cp < 0) {
            return false;
        }
        p += used;
        left -= used;
    }
    return true;
}

bool composed(std::string_view text) {
    if (text.empty()) {
        return true;
    }
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &out, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
    if (length < 0) {
        return false;
    }
    bool same = std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length)) == text;
    std::free(out);
    return same;
}

// The round trip is promised for composed UTF-8 without "/", NUL or the
// marker (`plain`); with the flag the name must also lack the full-width
// forms that the flag maps back. Device stems and trailing dots or spaces
// need nothing more: the markers added for them all come out again.
bool round_trips(std::string_view name, bool plain, bool windows_names) {
    if (!plain) {
        return false;
    }
    if (windows_names) {
        for (std::string_view form : FULLWIDTH_RESERVED) {
            if (name.find(form) != std::string_view::npos) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const bool plain = name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
                         name.find(ZWJ) == std::string::npos && valid_utf8(name) && composed(name);

    for (bool windows_names : {false, true}) {
        for (Kind kind : {Kind::Folder, Kind::File, Kind::Doc, Kind::Sheet, Kind::Slides}) {
            const std::string local = names::to_local(name, kind, windows_names);
            if (local.empty() || local.find('/') != std::string::npos || local.find('\0') != std::string::npos) {
                std::abort();
            }
            const std::string back = names::to_remote(local, kind, windows_names);
            if (round_trips(name, plain, windows_names) && back != name) {
                std::abort();
            }
            (void)names::to_remote(name, kind, windows_names);
            (void)names::link_url(name, kind, name);
        }
    }

    auto [stem, extension] = names::split_extension(name);
    if (stem + extension != name) {
        std::abort();
    }
    (void)names::is_junk(name);
    (void)names::conflict_copy(name, "Mac", "1 Jan 0.00");
    return 0;
}
