/*
 * Feeds the input through a four-word state in 8-byte blocks, closes with a block holding the
 * leftover bytes and the length, and folds the state into one 64-bit word; text takes the same
 * path after gaining its end byte.
 */
#include "siphash.h"

#include <array>
#include <bit>

namespace korvane_sync_core::siphash {

namespace {

class State {
public:
    // Each step uses words the earlier ones changed, so reordering them changes the hashes.
    void round() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }

    void compress(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }

    // Call once, after all full blocks: it alters the state, so a second call would give another
    // value.
    std::uint64_t finish(std::uint64_t last) {
        compress(last);
        v2_ ^= 0xff;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    // The initial constants XORed with the zero key.
    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
};

// `n` is at most 8, since a larger shift is undefined; 0 gives 0. Bytes 01 02 give 0x0201 on any
// machine.
std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{p[i]} << (8 * i);
    return word;
}

}  // namespace

std::uint64_t of_bytes(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // 20 bytes give 16, leaving 4; a tail never exceeds 7 bytes, so the top byte stays free.
    const std::size_t whole = bytes.size() / 8 * 8;
    State state;
    for (std::size_t at = 0; at < whole; at += 8) state.compress(little_endian(p + at, 8));
    // The last block carries the length's low byte in its top byte.
    const std::uint64_t last =
        little_endian(p + whole, bytes.size() - whole) | (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56);
    return state.finish(last);
}

std::uint64_t of_text(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() + 1);
    bytes.append(text);
    bytes.push_back('\xff');
    return of_bytes(bytes);
}

std::string hex(std::uint64_t hash) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(16, '0');
    // Fills from the right, lowest four bits first: 0x2f ends in "2f" after fourteen zeros.
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = DIGITS[hash & 0xf];
        hash >>= 4;
    }
    return out;
}

}  // namespace korvane_sync_core::siphash
