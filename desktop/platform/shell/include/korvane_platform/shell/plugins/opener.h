// Opens URLs with the desktop's default handler and reveals files in the
// file manager. URLs are checked against the opener's global scope.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvane_platform/shell/shell.h"

namespace korvane_platform::shell::opener {

// What actually opens things; the system form or a recording one for tests.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual tl::expected<void, Error> open_url(const std::string& url) = 0;
  virtual tl::expected<void, Error> reveal(const std::string& path) = 0;
};

// xdg-open by argument vector (never through a shell) for URLs; the file
// manager's org.freedesktop.FileManager1.ShowItems over D-Bus to reveal, its
// folder opened when no file manager answers. Revealing returns at once; the
// bus is asked on a thread of its own.
class SystemLauncher : public Launcher {
 public:
  tl::expected<void, Error> open_url(const std::string& url) override;
  tl::expected<void, Error> reveal(const std::string& path) override;
};

class RecordingLauncher : public Launcher {
 public:
  tl::expected<void, Error> open_url(const std::string& url) override;
  tl::expected<void, Error> reveal(const std::string& path) override;
  std::vector<std::string> opened() const;
  std::vector<std::string> revealed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_, revealed_;
};

class Opener : public Plugin {
 public:
  explicit Opener(std::shared_ptr<Launcher> launcher);
  std::string name() const override { return "opener"; }
  tl::expected<void, Error> initialize(AppHandle& app, const nlohmann::json& config) override;
  bool invoke(Invocation& call) override;
  std::vector<std::string> page_scripts() const override;

  // Opens when the URL lies in the global scope of "opener".
  tl::expected<void, Error> open_url(const std::string& url) const;
  tl::expected<void, Error> reveal_item_in_dir(const std::string& path) const;

 private:
  std::shared_ptr<Launcher> launcher_;
  std::optional<AppHandle> app_;
};

std::unique_ptr<Opener> init(std::shared_ptr<Launcher> launcher = std::make_shared<SystemLauncher>());

// The link-click script: a plain click elsewhere than the page handled,
// main button, no Meta/Alt, on a link with target "_blank" or with Ctrl or
// Shift, to http(s), mailto or tel, goes to the opener.
std::string_view link_click_script();

}  // namespace korvane_platform::shell::opener
