// Start-up of korvane-desktop until its main window's page is shown, against
// a bare WebKitGTK program loading the same local page in the same run, and
// the program's resident memory once the page is shown. Run under Xvfb.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspace.h"

namespace {

// Wall time of one run, and the two memory figures the program printed about itself and its child
// processes.
struct Sample {
  double ms = 0;
  long rss_kib = 0;
  long children_kib = 0;
};

// Runs the program once with the address as its argument and waits for it to end. Gives nullopt
// when the pipe fails, the exit status isn't 0 or the printed line can't be read.
std::optional<Sample> time_program(const std::string& program, const std::string& url) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  // Taken before the fork, so creating the process and loading the program count as start-up.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(program.c_str(), program.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Reading ends once every copy of the pipe's write end is closed, which is why the parent has
  // just closed its own; otherwise this loop would wait forever.
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // Waited for after the pipe is drained, so a child can't be stuck writing to a full pipe while
  // the parent waits for it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  Sample s;
  // The format has to match the line report_and_end prints, and both numbers must be there. A
  // failed exec ends with 127 and stops at the first test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "rss_kib %ld children_kib %ld", &s.rss_kib, &s.children_kib) != 2)
    return std::nullopt;
  s.ms = std::chrono::duration<double, std::milli>(end - start).count();
  return s;
}

// Sorts its own copy and takes the middle: of 7 values v[3], the fourth. The list must not be
// empty; an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Windows need a display: without one, run again inside a virtual one.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    // "-a" lets xvfb-run pick a free display number. It sets DISPLAY for the program it starts, so
    // the second run passes this block by.
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1920x1080x24")};
    // argv[0] goes along too, so xvfb-run starts this same program with the same arguments.
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    // Reached only when execvp failed, since on success it doesn't return.
    std::fprintf(stderr, "bench_desktop needs a display or xvfb-run\n");
    return 1;
  }
  // Counts only as the first argument.
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int runs = quick ? 3 : 7;

  // A writable array, because mkdtemp puts the chosen name in place of the X's.
  char pattern[] = "/tmp/korvane-bench-desktop-XXXXXX";
  std::filesystem::path home = ::mkdtemp(pattern);
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);

  // Has to outlive the runs, since both programs load their page from its port. It is made after
  // the variables are set, so it sees the private folders as the programs do.
  korvane_workspace::Workspace workspace;
  korvane_workspace::seed_demo(workspace);
  const std::string url = "http://localhost:" + std::to_string(workspace.port()) + "/drive";

  std::vector<double> desktop, bare;
  // The memory figures come from the last counted run alone; only the times are medians.
  Sample last{};
  // Alternate the two so that drift and caches hit both alike; the first
  // pair warms the caches and is not counted.
  for (int i = 0; i <= runs; ++i) {
    auto b = time_program(KORVANE_BARE_WEBVIEW, url);
    auto d = time_program(KORVANE_DESKTOP_START_APP, url);
    // One failed start ends the whole benchmark, so the medians never rest on fewer runs than
    // planned.
    if (!b || !d) {
      std::fprintf(stderr, "a start-up run failed\n");
      return 1;
    }
    if (i == 0) continue;
    bare.push_back(b->ms);
    desktop.push_back(d->ms);
    last = *d;
  }
  double d = median(desktop), b = median(bare);
  std::printf("desktop_start_to_page_shown %.1f ms\n", d);
  std::printf("bare_webview_start_to_page_shown %.1f ms\n", b);
  // Above 1 the desktop program is the slower one: 900 ms against 600 ms prints 1.500.
  std::printf("desktop_start_vs_bare_webview %.3f x\n", d / b);
  std::printf("desktop_resident_memory_shown %.1f MiB\n", static_cast<double>(last.rss_kib) / 1024.0);
  std::printf("desktop_resident_memory_shown_with_web_processes %.1f MiB\n",
              static_cast<double>(last.rss_kib + last.children_kib) / 1024.0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
