/*
 * Checks UTType against the MIME database of the machine that runs the tests, so the expected
 * types hold only where that database knows these extensions. The tests go from the fixed types to
 * lookup by extension, and then to lookups whose type exists but fails the conformance check.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "korvane_platform/contenttypes/uttype.h"

using korvane_platform::contenttypes::UTType;

TEST(UTType, FixedTypesAndConformance) {
  EXPECT_TRUE(UTType::folder().conforms_to(UTType::folder()));
  EXPECT_FALSE(UTType::folder().conforms_to(UTType::data()));
  EXPECT_TRUE(UTType::data().conforms_to(UTType::data()));
  EXPECT_FALSE(UTType::data().conforms_to(UTType::folder()));
  EXPECT_TRUE(UTType::pdf().conforms_to(UTType::data()));
  EXPECT_FALSE(UTType::data().conforms_to(UTType::pdf()));
  EXPECT_NE(UTType::folder(), UTType::data());
}

TEST(UTType, TypeOfAFileNameExtensionConformingToData) {
  struct Case {
    // A std::string, so that the row with a NUL inside keeps all four of its bytes.
    std::string extension;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"pdf", "application/pdf"},
      {"PDF", "application/pdf"},
      {"txt", "text/plain"},
      {"png", "image/png"},
      {"html", "text/html"},
      {"korvanedoc", std::nullopt},
      {"korvanesheet", std::nullopt},
      {"zq7unknownext", std::nullopt},
      {"", std::nullopt},
      {"pdf/x", std::nullopt},
      {std::string("pd\0f", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    auto type = UTType::from_filename_extension(c.extension, UTType::data());
    // Stops on a mismatch, because the checks below dereference both optionals on the strength of
    // this one.
    ASSERT_EQ(type.has_value(), c.type.has_value()) << testing::PrintToString(c.extension);
    if (type) {
      EXPECT_EQ(type->identifier(), *c.type);
      EXPECT_TRUE(type->conforms_to(UTType::data()));
    }
  }
  EXPECT_EQ(UTType::from_filename_extension("pdf"), UTType::pdf());
}

TEST(UTType, ATypeThatDoesNotConformGivesNone) {
  EXPECT_FALSE(UTType::from_filename_extension("pdf", UTType::folder()).has_value());
  auto text = UTType::from_filename_extension("txt", UTType::data());
  ASSERT_TRUE(text.has_value());
  // A PDF is plain data but not a kind of plain text, so the narrower type filters it out.
  EXPECT_FALSE(UTType::from_filename_extension("pdf", *text).has_value());
}
