/*
 * Builds the application context that the shell starts from and checks its contents: configuration
 * values, package information, window icon, embedded page and access rules. Most tests go through
 * context_for with a fixed base domain, so their results do not depend on the domain configured
 * for the build, while one test builds the context from the build's own settings. The strict
 * version parser is tested on its own as well.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "korvane_manifest/access.h"
#include "korvane_manifest/run.h"

namespace {

using namespace korvane_manifest;
using korvane_platform::shell::Context;

// Combines the embedded assets with the given base domain and the build's update key. The domain
// feeds both the updater endpoint and the access rules, so each test can choose it freely.
Context context_for(std::string_view base_domain) {
  auto context = run::inner(assets(), {base_domain, update_pubkey()});
  EXPECT_TRUE(context) << context.error();
  return std::move(*context);
}

TEST(Context, ConfigurationValues) {
  auto context = context_for("korvane.example");
  const auto& c = context.config;
  EXPECT_EQ(c.product_name, "Korvane");
  EXPECT_EQ(c.version, "0.1.8");
  EXPECT_EQ(c.identifier, "korvane.desktop");
  EXPECT_EQ(c.frontend_dist, "../blank");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                       "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_TRUE(c.global_page_api);
  EXPECT_EQ(context.page_api_scripts.size(), 7u);
  ASSERT_TRUE(context.access);
}

// Compares the plugin settings as a single text. nlohmann::json sorts object keys, so "deep-link"
// precedes "updater" in the dump. The base domain must appear in the endpoint and the update key
// must be passed through unchanged.
TEST(Context, PluginConfigurationTextKeepsItsKeyOrder) {
  auto context = context_for("korvane.example");
  EXPECT_EQ(nlohmann::json(context.config.plugins).dump(),
            R"({"deep-link":{"desktop":{"schemes":["korvane"]}},"updater":{"endpoints":)"
            R"(["https://korvane.example/desktop/latest.json"],"pubkey":")" +
                std::string(update_pubkey()) + R"(","windows":{"installMode":"passive"}}})");
}

TEST(Context, UpdatePublicKeyIsTheBuildSetting) {
  auto key = update_pubkey();
  EXPECT_EQ(key.size(), 152u);
  // The cast is needed because std::isalnum has undefined behaviour for negative values, which a
  // plain char can hold.
  EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='; }));
  // With no key in the build settings there is nothing to compare with, so only the length and the
  // character set are checked.
  if (!std::string_view(korvane::settings::KORVANE_UPDATE_PUBKEY).empty()) {
    EXPECT_EQ(key, korvane::settings::KORVANE_UPDATE_PUBKEY);
  }
}

TEST(Context, PackageInformation) {
  auto context = context_for("korvane.example");
  const auto& p = context.package_info;
  EXPECT_EQ(p.name, "Korvane");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 1u);
  EXPECT_EQ(p.version.patch, 8u);
  EXPECT_TRUE(p.version.pre_release.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Korvane for Mac, Windows and Linux: the web app in its own window");
  EXPECT_EQ(p.package_name, "korvane-desktop");
}

// Numeric parts may not have leading zeros, and that includes numeric pre-release identifiers:
// "1.2.3-01" fails. Build metadata is exempt, so "build.007" is kept as written. A hyphen inside a
// pre-release is ordinary text, an empty suffix after "-" or "+" is an error, and a number too
// large for 64 bits is refused instead of wrapping.
TEST(SemanticVersion, ParsesStrictly) {
  struct Case {
    const char* text;
    bool ok;
    const char* pre;
    const char* build;
  };
  const Case cases[] = {{"0.1.8", true, "", ""},
                        {"1.2.3-rc.1+build.007", true, "rc.1", "build.007"},
                        {"1.0.0-alpha-1", true, "alpha-1", ""},
                        {"01.2.3", false, "", ""},
                        {"1.2", false, "", ""},
                        {"1.2.3.4", false, "", ""},
                        {"1.2.3-", false, "", ""},
                        {"1.2.3-01", false, "", ""},
                        {"1.2.3+", false, "", ""},
                        {"1.2.x", false, "", ""},
                        {"99999999999999999999.0.0", false, "", ""}};
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v && c.ok) {
      EXPECT_EQ(v->pre_release, c.pre);
      EXPECT_EQ(v->build, c.build);
    }
  }
}

TEST(Context, WindowIconIsRawPixels) {
  auto context = context_for("korvane.example");
  const auto& icon = context.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 * 32 pixels at four bytes each make 4096 bytes, which shows that the icon is already
  // decoded and not still a compressed image file.
  ASSERT_EQ(icon.size, 4096u);
  ASSERT_NE(icon.rgba, nullptr);
  std::size_t opaque = 0;
  // Starts at 3 and steps by 4 to visit the alpha byte of each pixel. Each comparison adds 0 or 1,
  // and more than 500 of the 1024 pixels must be fully opaque, so a blank icon fails.
  for (std::size_t i = 3; i < icon.size; i += 4) opaque += icon.rgba[i] == 255;
  EXPECT_GT(opaque, 500u);
}

TEST(Context, LocalPageIsOneFinalBrotliMetaBlock) {
  auto context = context_for("korvane.example");
  ASSERT_EQ(context.assets->size(), 1u);
  const auto& page = context.assets->at("/index.html");
  const std::string expected = "<!doctype html><meta charset=\"utf-8\"><title>Korvane</title>\n";

  std::string decoded(4096, '\0');
  // Goes in as the capacity of the buffer and comes back as the number of bytes decoded, which the
  // resize below relies on.
  std::size_t size = decoded.size();
  ASSERT_EQ(BrotliDecoderDecompress(page.size, page.data, &size, reinterpret_cast<std::uint8_t*>(decoded.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  decoded.resize(size);
  EXPECT_EQ(decoded, expected);

  // Stream header, least significant bit first: the window, then a first
  // meta-block that is the last one and holds every byte.
  std::size_t bit = 0;
  // Reads the next n bits as a number and moves the shared position forward, so the calls below
  // must stay in stream order. Dropping or swapping one would shift every later field.
  auto bits = [&](int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i, ++bit) v |= ((page.data[bit / 8] >> (bit % 8)) & 1u) << i;
    return v;
  };
  // A set first bit means the window size follows in further bits. The next three then hold 5,
  // giving 17 + 5 = 22.
  ASSERT_EQ(bits(1), 1u);
  EXPECT_EQ(17 + bits(3), 22u);  // window 22
  EXPECT_EQ(bits(1), 1u);        // ISLAST
  EXPECT_EQ(bits(1), 0u);        // not empty
  // The length field is four or more nibbles long and stores the length minus one. The page has 60
  // bytes, so the field has to hold 59.
  unsigned nibbles = bits(2) + 4;
  EXPECT_EQ(bits(static_cast<int>(nibbles * 4)) + 1, expected.size());
}

TEST(Context, ContextForTheBuildUsesTheBuiltTable) {
  auto context = run::inner(assets());
  ASSERT_TRUE(context) << context.error();
  // The general access interface is cast to the concrete checker to reach its table. A null result
  // means the context was given some other kind of access check.
  auto* checker = dynamic_cast<access::Checker*>(context->access.get());
  ASSERT_NE(checker, nullptr);
  EXPECT_EQ(checker->table().allowed, access::built_table().allowed);
  EXPECT_EQ(context->config.plugins.at("updater").at("endpoints").at(0),
            "https://" + std::string(korvane::settings::KORVANE_BASE_DOMAIN) + "/desktop/latest.json");
}

// Any port is accepted, as is none at all, and so are subdomains of localhost. The host is
// compared by name, so the loopback address is refused, and so is a longer host that merely begins
// with "localhost".
TEST(Context, LocalhostBuildsLetTheLocalWebAppCall) {
  auto context = context_for("localhost");
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {{"http://localhost:8617/drive", true},
                        {"http://localhost/", true},
                        {"http://app.localhost:8617/", true},
                        {"https://localhost/", true},
                        {"http://localhost.elsewhere.example:8617/", false},
                        {"http://127.0.0.1:8617/", false}};
  for (const auto& c : cases)
    EXPECT_EQ(context.access->allows("drive_status", {"main", c.url, false}), c.allowed) << c.url;
  // The address is fine here, but the window label is not among the granted ones. Both have to
  // match.
  EXPECT_FALSE(context.access->allows("drive_status", {"settings", "http://localhost:8617/", false}));
}

}  // namespace
