// Page addresses come from whatever a web view committed: parsing must not
// crash, and a parsed address must parse again to itself, or the checker
// and the page could disagree about which site a page is on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvane_manifest/url_pattern.h"

using korvane_manifest::url::UrlPattern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const UrlPattern SUB = *UrlPattern::parse("https://*.korvane.example");
  static const UrlPattern BASE = *UrlPattern::parse("https://korvane.example");
  static const UrlPattern LOCAL = *UrlPattern::parse("http://*.localhost:*");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = korvane_manifest::url::parse(text);
  if (url) {
    auto again = korvane_manifest::url::parse(url->href());
    if (!again || again->href() != url->href() || again->hostname != url->hostname) std::abort();
    bool a = SUB.matches(*url), b = BASE.matches(*url);
    if (a && b) std::abort();  // a host is either the base domain or below it
    if ((a || b) && url->protocol != "https") std::abort();
    (void)LOCAL.matches(*url);
  }
  (void)UrlPattern::parse(text);
  return 0;
}
