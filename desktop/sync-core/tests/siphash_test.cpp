#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "siphash.h"

namespace siphash = korvane_sync_core::siphash;

namespace {

std::string counting(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
    return out;
}

// Expected values come from two independent sources: a direct Python
// transcription of the published SipHash algorithm with one compression and
// three finalization rounds, and CPython 3.11's own bytes hash, which is
// SipHash-1-3 with the all-zero key when PYTHONHASHSEED=0:
//     PYTHONHASHSEED=0 python3 -c 'print(hex(hash(b"...") & (2**64 - 1)))'
// Both agree on every input here except the empty one, which CPython hashes
// to 0 by a special case; that value is the transcription's alone.
TEST(SipHash13, MatchesReferenceValues) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"", 0xd1fba762150c532cULL},
        {"\xff", 0x30406ea523c53defULL},
        {"___\xff", 0xef5e23a4ea0909aeULL},
        {counting(1), 0x68a914128e01e473ULL},
        {counting(7), 0x2f098ab0c751325aULL},
        {counting(8), 0xead411e67ebe2eeaULL},
        {counting(9), 0x75927f9d95124362ULL},
        {counting(15), 0xf30eb725bb91c9eaULL},
        {counting(16), 0x8972188433a5c5b7ULL},
        {counting(17), 0x4883c49a2c009c1dULL},
        {counting(63), 0x385d3e39e5f37359ULL},
        {counting(64), 0x75e05fd5bbc870c6ULL},
        // Longer than 255 bytes: only the length's low byte enters the hash.
        {std::string(300, 'a'), 0x03626e5c58801010ULL},
    };
    for (const auto& [bytes, want] : cases) {
        EXPECT_EQ(siphash::of_bytes(bytes), want) << bytes.size() << " bytes";
    }
}

TEST(SipHash13, TextsEndWithAnFFByte) {
    EXPECT_EQ(siphash::of_text(""), 0x30406ea523c53defULL);
    EXPECT_EQ(siphash::of_text("___"), 0xef5e23a4ea0909aeULL);
    EXPECT_EQ(siphash::of_text("R\u00e9sum\u00e9 2024.txt"), 0x5f0bae0a51c8f880ULL);
    EXPECT_EQ(siphash::of_text(std::string("a\0b", 3)), siphash::of_bytes(std::string("a\0b\xff", 4)));
}

TEST(SipHash13, HexIsSixteenLowerCaseDigits) {
    EXPECT_EQ(siphash::hex(0), "0000000000000000");
    EXPECT_EQ(siphash::hex(0x30406ea523c53defULL), "30406ea523c53def");
    EXPECT_EQ(siphash::hex(0xABCULL), "0000000000000abc");
    EXPECT_EQ(siphash::hex(~0ULL), "ffffffffffffffff");
}

}  // namespace
