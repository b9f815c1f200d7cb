/*
 * Checks UrlPattern and the URL parser of the same namespace against tables of strings. One test
 * parses a pattern and matches a URL against it, one lists patterns that must be refused, and one
 * compares parsed URLs with their canonical text and host. Each row stands alone and shares no
 * state with the others, so a new case is just a new row. The failure messages carry the row's
 * input to show which one broke.
 */
#include <gtest/gtest.h>

#include "korvane_manifest/url_pattern.h"

namespace {

using korvane_manifest::url::UrlPattern;

struct MatchCase {
  const char* pattern;
  const char* url;
  // Expected answer of the match only; the pattern itself has to parse in every row, also where
  // this is false.
  bool matches;
};

TEST(UrlPattern, MatchesAsTheStandardSays) {
  const MatchCase cases[] = {
      // A host pattern without path, query or fragment matches every page.
      {"https://*.korvane.example", "https://app.korvane.example/x/y?q=1#f", true},
      {"https://*.korvane.example", "https://a.b.korvane.example", true},
      {"https://*.korvane.example", "https://APP.Korvane.Example/", true},
      {"https://*.korvane.example", "https://user:pw@app.korvane.example/", true},
      {"https://*.korvane.example", "https://korvane.example/", false},
      {"https://*.korvane.example", "https://evilkorvane.example/", false},
      {"https://*.korvane.example", "https://app.korvane.example.evil.example/", false},
      {"https://*.korvane.example", "https://evil.example#.korvane.example", false},
      {"https://*.korvane.example", "https://app.korvane.example@evil.example/", false},
      {"https://*.korvane.example", "https://evil.example\\.korvane.example/", false},
      {"https://*.korvane.example", "http://app.korvane.example/", false},
      // No port in the pattern: only the default one.
      {"https://*.korvane.example", "https://app.korvane.example:443/", true},
      {"https://*.korvane.example", "https://app.korvane.example:8443/", false},
      {"https://korvane.example", "https://korvane.example", true},
      {"https://korvane.example", "https://korvane.example/deep/path?q#h", true},
      {"https://korvane.example", "https://x.korvane.example/", false},
      {"https://korvane.example", "https://korvane.example./", false},
      {"https://korvane.example:443", "https://korvane.example/", true},
      {"http://localhost:*", "http://localhost:8617/drive", true},
      {"http://localhost:*", "http://localhost/", true},
      {"http://localhost:*", "https://localhost:8617/", false},
      {"http://*.localhost:*", "http://app.localhost:8617/", true},
      // A path pins the path; the query and fragment stay open.
      {"https://korvane.example/", "https://korvane.example/?q=1", true},
      {"https://korvane.example/", "https://korvane.example/drive", false},
      {"https://korvane.example/docs/:id", "https://korvane.example/docs/42", true},
      {"https://korvane.example/docs/:id", "https://korvane.example/docs/42/x", false},
      {"https://korvane.example/docs/:id", "https://korvane.example/docs/", false},
      {"https://korvane.example/a/*", "https://korvane.example/a/../b", false},
      {"mailto:*", "mailto:someone@korvane.example", true},
      {"mailto:*", "tel:+4912345", false},
      {"https://*.korvane.example", "not a url", false},
  };
  for (const auto& c : cases) {
    auto pattern = UrlPattern::parse(c.pattern);
    // The next line dereferences the result, so a refused pattern has to end the test here; the
    // rows after it then do not run.
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern->matches(c.url), c.matches) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, RefusesWhatItCannotMeanExactly) {
  // The rows cover a missing scheme, a regular expression group, an optional group, modifiers
  // after a wildcard or a name, a space in the host and a port with a letter. The last pattern
  // ends in a single backslash, with nothing after it to escape.
  for (const char* bad : {"", "korvane.example", "/drive", "https://korvane.example/(\\d+)",
                          "https://{www.}?korvane.example", "https://korvane.example/*?", "https://korvane.example/:id?",
                          "https://korvane.example/:id+", "https://korvane example", "https://korvane.example:80a",
                          "https://korvane.example/\\"})
    EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
}

struct ParseCase {
  const char* input;
  const char* href;  // nullptr: does not parse
  // Empty for a URL without a host; nullptr goes with a null href and is not read.
  const char* hostname;
};

TEST(Url, ParsesToTheCanonicalForm) {
  const ParseCase cases[] = {
      {"HTTPS://App.Korvane.Example:443/a/../b/./c?q#f", "https://app.korvane.example/b/c?q#f", "app.korvane.example"},
      {"https:korvane.example", "https://korvane.example/", "korvane.example"},
      {" https://korvane.example/a b\n", "https://korvane.example/a%20b", "korvane.example"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://k%4Frvane.example/", "http://korvane.example/", "korvane.example"},
      {"https://[::1]:8443/", "https://[::1]:8443/", "[::1]"},
      {"javascript:alert(1)", "javascript:alert(1)", ""},
      {"korvane://oauth?code=1", "korvane://oauth?code=1", "oauth"},
      // A host-less path that begins with "//" must not read back as a host.
      {"web+x:/..//evil.example/", "web+x:/.//evil.example/", ""},
      {"https://", nullptr, nullptr},
      {"https://korvane.example:99999/", nullptr, nullptr},
      {"https://kör.example/", nullptr, nullptr},
      {"http://1.2.3.256/", nullptr, nullptr},
      {"no scheme", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto u = korvane_manifest::url::parse(c.input);
    // Rows that must fail leave the loop body here, before the null href and hostname could be
    // compared.
    if (!c.href) {
      EXPECT_FALSE(u) << c.input;
      continue;
    }
    ASSERT_TRUE(u) << c.input << ": " << u.error();
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->hostname, c.hostname);
  }
}

}  // namespace
