// The pure rules: which addresses are the service's own, popup labels,
// the staging rule, the Edit menu, hand-over links and argument paths.
#include <gtest/gtest.h>

#include "drive.h"
#include "lib.h"
#include "links.h"
#include "page_scripts.h"
#include "windows.h"

namespace korvane_desktop_lib {
namespace {

namespace shell = korvane_platform::shell;

// Checks the rules that need no running program, by giving functions plain text or parsed
// addresses and comparing what they return. Most tests stand alone, and the larger ones walk a
// table whose rows name the input and the expected answer. is_ours gets the app address as an
// argument, while handed_over_address reads the one that set_app_url stored, so its test sets that
// first. Several rows are near misses that a looser comparison, such as a bare suffix or prefix
// check, would let through.
struct OwnCase {
  const char* app;
  const char* address;
  bool own;
};

// The host must be the base domain or lie below it at a dot: for app.example.com the base is
// example.com, so a.b.example.com is own and badexample.com is not. The port plays no part, as
// 8443 and 1234 show. Plain http is own only in the localhost rows, and an app address that
// doesn't parse owns nothing.
TEST(IsOurs, OwnAddressesByBaseDomainSchemeAndHost) {
  const OwnCase cases[] = {
      {"https://app.example.com", "https://example.com/", true},
      {"https://app.example.com", "https://app.example.com/drive", true},
      {"https://app.example.com", "https://docs.example.com:8443/docs/1", true},
      {"https://app.example.com", "https://a.b.example.com/", true},
      {"https://app.example.com", "https://badexample.com/", false},
      {"https://app.example.com", "https://example.com.evil.org/", false},
      {"https://app.example.com", "http://app.example.com/", false},
      {"https://app.example.com", "wss://app.example.com/", false},
      {"https://app.example.com", "mailto:someone@example.com", false},
      {"http://localhost:8617", "http://localhost:1234/drive", true},
      {"http://localhost:8617", "https://localhost/", true},
      {"http://localhost:8617", "http://docs.localhost/", true},
      {"http://localhost:8617", "http://127.0.0.1:8617/", false},
      {"not a url", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.address);
    ASSERT_TRUE(url) << c.address;
    EXPECT_EQ(is_ours(*url, c.app), c.own) << c.app << " " << c.address;
  }
}

// A host with two labels or fewer is returned whole, which is what lets localhost serve as its own
// base domain.
TEST(BaseDomain, LastTwoLabels) {
  EXPECT_EQ(base_domain_of("app.example.com"), "example.com");
  EXPECT_EQ(base_domain_of("a.b.example.com"), "example.com");
  EXPECT_EQ(base_domain_of("example.com"), "example.com");
  EXPECT_EQ(base_domain_of("localhost"), "localhost");
}

// The label is made from the address text alone, so the same address finds its window again, while
// a different fragment or query gives another window.
TEST(PopupLabel, SipHashOfTheAddressText) {
  // A fixed value pins the hash and its input; the comparisons below would still pass if both
  // sides changed together.
  EXPECT_EQ(popup_label("abc"), "popup-ef09e0f4895a251d");
  std::string a = popup_label("https://app.example.com/docs/1");
  // Six characters for "popup-" and sixteen hex digits for the 64-bit hash.
  EXPECT_EQ(a.size(), 6u + 16u);
  EXPECT_EQ(a, popup_label("https://app.example.com/docs/1"));
  EXPECT_NE(a, popup_label("https://app.example.com/docs/1#part"));
  EXPECT_NE(a, popup_label("https://app.example.com/docs/1?x=1"));
}

// The third host ends with the domain's text but has no dot before it, so it doesn't count.
TEST(Staging, HostIsTheDomainOrBelowIt) {
  EXPECT_TRUE(on_staging_domain("staging.example.com", "staging.example.com"));
  EXPECT_TRUE(on_staging_domain("app.staging.example.com", "staging.example.com"));
  EXPECT_FALSE(on_staging_domain("xstaging.example.com", "staging.example.com"));
  EXPECT_FALSE(on_staging_domain("app.example.com", "staging.example.com"));
}

TEST(Menu, PastePlainSitsBetweenPasteAndSelectAllInEveryEditMenu) {
  auto menu = shell::Menu::default_menu("Korvane");
  // A second Edit menu, copied from the one at index 1, shows that the search goes by the text
  // "Edit" and doesn't stop at the first match.
  menu.items.push_back(shell::MenuEntry::submenu("Edit", menu.items[1].items));
  auto with = menu_with_paste_plain(menu);
  ASSERT_TRUE(with);
  int edits = 0;
  for (std::size_t i = 0; i < with->items.size(); ++i) {
    const auto& sub = with->items[i];
    if (sub.text != "Edit") {
      // Other submenus must keep their number of entries; the menu passed in serves as the
      // reference, so it has to stay unchanged.
      EXPECT_EQ(sub.items.size(), menu.items[i].items.size()) << sub.text;
      continue;
    }
    ++edits;
    // Guards the fixed indexes below: Paste at 5, the new entry at 6, Select All at 7.
    ASSERT_EQ(sub.items.size(), 8u);
    EXPECT_EQ(sub.items[5].predefined, shell::PredefinedItem::Paste);
    EXPECT_EQ(sub.items[6].id, "paste-plain");
    EXPECT_EQ(sub.items[6].text, "Paste and Match Style");
    EXPECT_TRUE(sub.items[6].enabled);
    ASSERT_TRUE(sub.items[6].accelerator);
    // Compares against a parsed accelerator, not a literal, so the test doesn't depend on how the
    // text is normalised.
    EXPECT_EQ(sub.items[6].accelerator->text(), shell::Accelerator::parse("Alt+Shift+CmdOrCtrl+V")->text());
    EXPECT_EQ(sub.items[7].predefined, shell::PredefinedItem::SelectAll);
  }
  // Without this count the loop would pass even if no Edit menu were found.
  EXPECT_EQ(edits, 2);
}

// An absolute path ignores the folder, a file address is percent-decoded, and without a folder a
// relative path stays relative. Options aren't filtered here: --hidden simply becomes a path, one
// without a link file's ending.
TEST(PathOf, FileAddressesRelativeAndAbsoluteArguments) {
  const std::optional<std::filesystem::path> cwd = std::filesystem::path("/home/u/work");
  EXPECT_EQ(path_of("Plan.korvanedoc", cwd), "/home/u/work/Plan.korvanedoc");
  EXPECT_EQ(path_of("sub/Plan.korvanedoc", cwd), "/home/u/work/sub/Plan.korvanedoc");
  EXPECT_EQ(path_of("/tmp/Plan.korvanedoc", cwd), "/tmp/Plan.korvanedoc");
  EXPECT_EQ(path_of("file:///tmp/My%20Plan.korvanedoc", cwd), "/tmp/My Plan.korvanedoc");
  EXPECT_EQ(path_of("Plan.korvanedoc", std::nullopt), "Plan.korvanedoc");
  EXPECT_EQ(path_of("--hidden", cwd), "/home/u/work/--hidden");
}

struct HandOverCase {
  const char* link;
  const char* opens;  // nullptr: ignored
};

// Only the first url pair counts, even when it is unusable: in the third row it doesn't parse, and
// the good one after it is not tried. The value is decoded once, so %3Fx%3D1 in the first row
// becomes the query ?x=1 of the inner address. The target must also be an own https address under
// /users/log-in/.
TEST(HandOver, FirstUrlPairOfAnOwnLogInPage) {
  const HandOverCase cases[] = {
      {"korvane://open?url=https%3A%2F%2Fapp.example.com%2Fusers%2Flog-in%2Fsso%3Fx%3D1",
       "https://app.example.com/users/log-in/sso?x=1"},
      {"korvane://open?x=1&url=https://app.example.com/users/log-in/&url=https://app.example.com/users/log-in/b",
       "https://app.example.com/users/log-in/"},
      {"korvane://open?url=not+an+address&url=https://app.example.com/users/log-in/", nullptr},
      {"korvane://open?url=https://app.example.com/drive", nullptr},
      {"korvane://open?url=https://evil.org/users/log-in/", nullptr},
      {"korvane://open?url=http://app.example.com/users/log-in/", nullptr},
      {"korvane://open", nullptr},
      {"korvane://OPEN?url=https://app.example.com/users/log-in/", nullptr},
      {"korvane://oauth?url=https://app.example.com/users/log-in/", nullptr},
      {"https://open?url=https://app.example.com/users/log-in/", nullptr},
  };
  set_app_url("https://app.example.com");
  for (const auto& c : cases) {
    auto link = parse_url(c.link);
    ASSERT_TRUE(link) << c.link;
    auto opens = handed_over_address(*link);
    if (c.opens == nullptr) {
      EXPECT_FALSE(opens) << c.link;
    } else {
      ASSERT_TRUE(opens) << c.link;
      EXPECT_EQ(opens->href(), c.opens);
    }
  }
}

// Parsing lowers the scheme but keeps the case of the host for a scheme like this one, so KORVANE
// matches and OAuth doesn't. The query isn't needed for a match.
TEST(SignInAnswer, SchemeAnyCaseHostExactly) {
  EXPECT_TRUE(drive::is_answer(*parse_url("korvane://oauth?state=s&code=c")));
  EXPECT_TRUE(drive::is_answer(*parse_url("KORVANE://oauth")));
  EXPECT_FALSE(drive::is_answer(*parse_url("korvane://OAuth?state=s")));
  EXPECT_FALSE(drive::is_answer(*parse_url("korvane://oauth2?state=s")));
  EXPECT_FALSE(drive::is_answer(*parse_url("korvane://open?url=x")));
}

// The style text has to occur in the script character for character, so a change to one must be
// carried into the other.
TEST(PageScripts, TitleBarStyleIsCarriedVerbatim) {
  EXPECT_NE(page_scripts::TITLE_BAR_SCRIPT.find(page_scripts::TITLE_BAR_STYLE), std::string_view::npos);
}

}  // namespace
}  // namespace korvane_desktop_lib
