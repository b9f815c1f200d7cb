/*
 * Checks the codec helpers that the HTTP side relies on: ranges, upload metadata, paths, forms and
 * Base64. Each test feeds fixed text to the functions and compares the exact result, refused input
 * included, with no server running.
 */
#include "codec.h"

#include <gtest/gtest.h>

namespace korvane_workspace::codec {
namespace {

TEST(Codec, RangesAgainstA100ByteBody) {
  struct Case {
    const char* header;
    RangeKind kind;
    std::uint64_t first, last;
  };
  // Both ends are inclusive. The suffix -10 of 100 bytes starts at 100 - 10 = 90, and -500 is cut
  // to the whole body. A range outside the body is unsatisfiable, while a malformed, reversed or
  // multiple one counts as none.
  const Case cases[] = {
      {"bytes=0-9", RangeKind::ok, 0, 9},
      {"bytes=90-", RangeKind::ok, 90, 99},
      {"bytes=-10", RangeKind::ok, 90, 99},
      {"bytes=-500", RangeKind::ok, 0, 99},
      {"bytes=50-5000", RangeKind::ok, 50, 99},
      {"bytes=100-", RangeKind::unsatisfiable, 0, 0},
      {"bytes=-0", RangeKind::unsatisfiable, 0, 0},
      {"bytes=9-3", RangeKind::none, 0, 0},
      {"bytes=0-1,5-6", RangeKind::none, 0, 0},
      {"items=0-1", RangeKind::none, 0, 0},
      {"bytes=x-1", RangeKind::none, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.header, 100);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == RangeKind::ok) {
      EXPECT_EQ(r.range.first, c.first) << c.header;
      EXPECT_EQ(r.range.last, c.last) << c.header;
    }
  }
  // An empty body has no byte 0, so even an open range fails.
  EXPECT_EQ(parse_range("bytes=0-", 0).kind, RangeKind::unsatisfiable);
}

TEST(Codec, UploadMetadataAsTheClientSendsIt) {
  // "filename" with the padded Base64 of a.txt; "expect" with an empty value.
  auto m = parse_upload_metadata("filename YS50eHQ=,expect ");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("filename"), "a.txt");
  EXPECT_EQ(m->at("expect"), "");
  EXPECT_EQ(parse_upload_metadata("node bjE=,expect")->at("expect"), "");
  // Refused in turn: bad Base64, a repeated key and an empty key.
  EXPECT_FALSE(parse_upload_metadata("filename ***"));
  EXPECT_FALSE(parse_upload_metadata("node bjE=,node bjI="));
  EXPECT_FALSE(parse_upload_metadata(",x"));
  EXPECT_TRUE(parse_upload_metadata("")->empty());
}

TEST(Codec, PathsAndFormsAreDecoded) {
  auto segs = split_path("/files/api/v1/nodes/a%2Fb%20c/");
  ASSERT_TRUE(segs);
  // Splitting comes before decoding, so %2F stays inside its segment, and the slash at the end
  // adds none.
  EXPECT_EQ(segs->back(), "a/b c");
  EXPECT_EQ(segs->size(), 5u);
  EXPECT_FALSE(split_path("/nodes/%zz"));
  EXPECT_FALSE(split_path("/nodes/%4"));
  auto form = parse_form("redirect_uri=korvane%3A%2F%2Foauth&name=a+b&k=1&k=2");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->at("redirect_uri"), "korvane://oauth");
  EXPECT_EQ(form->at("name"), "a b");
  // The last value of a repeated name wins.
  EXPECT_EQ(form->at("k"), "2");
  EXPECT_EQ(form_encode("korvane://oauth a"), "korvane%3A%2F%2Foauth+a");
}

TEST(Codec, Base64BothAlphabets) {
  EXPECT_EQ(base64("a.txt"), "YS50eHQ=");
  EXPECT_EQ(unbase64("YS50eHQ="), "a.txt");
  EXPECT_EQ(unbase64("YS50eHQ"), "a.txt");
  // Padding may be left out but can't stand in the middle.
  EXPECT_FALSE(unbase64("YS5=eHQ="));
  std::string bytes("\xfb\xff\x00\x01", 4);
  EXPECT_EQ(base64url(bytes), "-_8AAQ");
  EXPECT_EQ(unbase64url("-_8AAQ"), bytes);
  // The URL alphabet is taken without padding only.
  EXPECT_FALSE(unbase64url("-_8AAQ=="));
  // The proof-key example of RFC 7636, appendix B.
  EXPECT_EQ(base64url(sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace korvane_workspace::codec
