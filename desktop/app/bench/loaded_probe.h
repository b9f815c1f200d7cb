// The same "page is shown" test for both programs of the start-up
// benchmark: the address is the one asked for and the document is complete,
// asked again after each answer. Then the program prints its resident
// memory (its own and its web processes') and ends at once.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace korvane_bench {

inline std::string loaded_script(const std::string& url) {
  return "location.href === " + nlohmann::json(url).dump() + " && document.readyState === 'complete'";
}

inline long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Resident memory of this process and, separately, of its child processes.
[[noreturn]] inline void report_and_end() {
  long own = rss_kib(::getpid());
  long children = 0;
  std::string tasks = "/proc/self/task";
  if (DIR* dir = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + e->d_name + "/children");
      int child = 0;
      while (in >> child) children += rss_kib(child);
    }
    ::closedir(dir);
  }
  std::printf("rss_kib %ld children_kib %ld\n", own, children);
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace korvane_bench
