// korvane-desktop as built, but showing the web app at KORVANE_TEST_APP_URL:
// lets the run-script test use a port other than the build setting's.
#include <cstdlib>

#include "lib.h"

int main() {
  korvane_desktop_lib::Options options;
  if (const char* url = std::getenv("KORVANE_TEST_APP_URL"); url && *url) options.app_url = url;
  return korvane_desktop_lib::run_with(std::move(options));
}
