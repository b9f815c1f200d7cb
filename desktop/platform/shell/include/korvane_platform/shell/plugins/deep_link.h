// Deep links of the application's own URL scheme. The desktop starts the
// program with the URL as an argument (the scheme is registered through a
// .desktop file); at start those are the current URLs, and while running
// each batch handed over by a later launch or opened by the desktop is
// emitted as OPENED_EVENT with a JSON list of the URLs as payload: whole to
// the program's listeners, without the program-only URLs to pages.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvane_platform/shell/shell.h"

namespace korvane_platform::shell::deep_link {

inline constexpr const char* OPENED_EVENT = "deep-link:opened";

// A kind of file the program opens (a double-click in the file manager
// starts it with the file).
struct FileType {
  std::string mime_type;  // "application/x-..."
  std::string comment;
  std::string extension;  // without the dot; letter case counts
};

struct Options {
  // Schemes; empty: the configuration's "desktop" -> "schemes".
  std::vector<std::string> schemes;
  // Writes the .desktop file and the handler entry at start.
  bool register_at_start = true;
  // The program the .desktop file starts; empty: /proc/self/exe.
  std::string program;
  // Addresses that reach the program's listeners but never a page (they
  // may carry secrets); none: every address reaches both.
  std::function<bool(std::string_view url)> program_only;
  // Registered at start with the schemes: a shared-mime-info package in the
  // user's data folder, and the types listed in the .desktop file.
  std::vector<FileType> file_types;
};

class DeepLink : public Plugin {
 public:
  explicit DeepLink(Options options);
  std::string name() const override { return "deep-link"; }
  tl::expected<void, Error> initialize(AppHandle& app, const nlohmann::json& config) override;
  bool invoke(Invocation& call) override;
  void run_event(AppHandle& app, const RunEvent& event) override;

  // The URLs the program was started with; none when there were none.
  std::optional<std::vector<std::string>> get_current() const;
  // Emits the arguments that are URLs of our schemes as one batch; nothing
  // when there are none.
  void handle_urls(AppHandle& app, const std::vector<std::string>& candidates);
  bool is_ours(std::string_view url) const;

  tl::expected<void, Error> register_scheme(std::string_view scheme) const;
  // Writes the file types' MIME package when it changed and updates the
  // user's MIME database then; makes the program their default handler.
  tl::expected<void, Error> register_file_types() const;
  tl::expected<void, Error> unregister_scheme(std::string_view scheme) const;
  bool is_registered(std::string_view scheme) const;

  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  // Makes our entry the default handler of each key in mimeapps.list;
  // writes only when one isn't already.
  tl::expected<void, Error> make_default(const std::vector<std::string>& keys) const;
  Options options_;
  std::vector<std::string> schemes_;
  std::string identifier_;
  std::string product_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

std::unique_ptr<DeepLink> init(Options options = {});

// The .desktop entry that makes the program the handler of `scheme` and of
// the file types.
std::string desktop_entry(std::string_view product, std::string_view program, std::string_view scheme,
                          const std::vector<FileType>& file_types = {});
// The shared-mime-info package that names the file types by extension.
std::string mime_package(const std::vector<FileType>& file_types);
// Quotes a program path for a .desktop Exec line.
std::string quote_exec_argument(std::string_view argument);

}  // namespace korvane_platform::shell::deep_link
