#pragma once

// SipHash-1-3 (one compression round per block, three finalization rounds)
// with both 64-bit keys zero. It names things that must come out the same on
// every run and every machine, such as work folders and window labels; it is
// no defence against chosen inputs.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane_sync_core::siphash {

// The hash of exactly these bytes.
std::uint64_t of_bytes(std::string_view bytes);
// The hash of a text: its UTF-8 bytes followed by one byte 0xFF, so that
// texts hashed one after another can't run into each other.
std::uint64_t of_text(std::string_view text);
// 16 lower-case hexadecimal digits, leading zeros kept.
std::string hex(std::uint64_t hash);

}  // namespace korvane_sync_core::siphash
