// Start-up cost of the application context: filling the built command table
// (what the program does) against resolving the capability at start (what it
// would do without the build step), and the cost of one access check.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "korvane_manifest/access.h"
#include "korvane_manifest/run.h"

using namespace korvane_manifest;
using Clock = std::chrono::steady_clock;

namespace {

// Gives the mean over all runs, loop overhead included, so runs must be above zero.
template <class F>
double micros_per_run(int runs, F&& f) {
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int runs = quick ? 20 : 200;
  // Both measurements use the build's own domain, so they work on the same grants. The string is a
  // named local because the settings only keep a view of it.
  const std::string base(access::built_base_domain());

  double built = micros_per_run(runs, [&] {
    auto c = run::inner(assets(), {base, update_pubkey()});
    // A failed build could return early and look fast, so it ends the program instead of being
    // timed.
    if (!c) std::abort();
  });
  double resolved = micros_per_run(runs, [&] {
    acl::ResolvedTable table;
    if (!acl::resolve_into(table, access::manifests(), access::production(base))) std::abort();
    // The table is moved into the checker, so each run has to resolve into a fresh, empty one.
    auto checker = access::Checker::make(access::manifests(), std::move(table));
    if (!checker) std::abort();
  });

  // A fixed domain is used here instead of the build's, so the two call sites below keep their
  // meaning whatever domain was built in.
  auto context = run::inner(assets(), {"korvane.example", update_pubkey()});
  if (!context) return 1;
  const korvane_platform::shell::CallSite allowed{"popup-0123456789abcdef", "https://mail.korvane.example/inbox", false};
  const korvane_platform::shell::CallSite refused{"main", "https://elsewhere.example/", false};
  // Writing to a volatile keeps the compiler from dropping checks whose result nobody reads.
  volatile bool sink = false;
  const int checks = quick ? 20000 : 200000;
  double check_allowed = micros_per_run(checks, [&] { sink = context->access->allows("drive_status", allowed); });
  double check_refused = micros_per_run(checks, [&] { sink = context->access->allows("drive_status", refused); });
  (void)sink;

  std::printf("context_build %.1f us\n", built);
  std::printf("context_build_resolving_at_start %.1f us\n", resolved);
  std::printf("context_build_vs_resolving_at_start %.2f x\n", built / resolved);
  // Single checks are short, so microseconds are scaled up: 0.35 us prints as 350 ns.
  std::printf("access_check_allowed %.0f ns\n", check_allowed * 1000);
  std::printf("access_check_refused %.0f ns\n", check_refused * 1000);
  return 0;
}
