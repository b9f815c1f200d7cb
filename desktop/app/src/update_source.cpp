// The update flow over the shell's updater plugin.
#include <korvane_platform/shell/plugins/updater.h>

#include "updates.h"

namespace korvane_desktop_lib::updates {

namespace shell = korvane_platform::shell;

namespace {

// The reverse of the copy in ShellUpdater::check. A field added to Update has to be carried in
// both places, or it is lost between the check and the download.
shell::updater::Update to_shell(const Update& u) {
  shell::updater::Update out;
  out.version = u.version;
  out.url = u.url;
  out.signature = u.signature;
  return out;
}

// Adapts the shell's updater to the Updater interface, so that update_once and install_parked work
// without its types. Shell errors are reduced to their text.
class ShellUpdater final : public Updater {
 public:
  explicit ShellUpdater(shell::updater::Updater inner) : inner_(std::move(inner)) {}

  tl::expected<std::optional<Update>, std::string> check() override {
    auto offered = inner_.check();
    if (!offered) return tl::make_unexpected(offered.error().text());
    // Nothing on offer is a success holding an empty optional, which update_once tells apart from
    // an error.
    if (!*offered) return std::optional<Update>();
    return Update{(*offered)->version, (*offered)->url, (*offered)->signature};
  }
  tl::expected<std::string, std::string> download(const Update& update,
                                                  std::function<void(std::size_t, std::uint64_t)> progress,
                                                  std::function<void()> done) override {
    auto bytes = inner_.download(to_shell(update), std::move(progress), std::move(done));
    if (!bytes) return tl::make_unexpected(bytes.error().text());
    return std::move(*bytes);
  }
  tl::expected<void, std::string> verify(const Update& update, std::string_view bytes) override {
    auto ok = inner_.verify(to_shell(update), bytes);
    if (!ok) return tl::make_unexpected(ok.error().text());
    return {};
  }
  // The Update goes unused, as the shell's install takes the bytes alone. The signature check is
  // the separate verify call, which install_parked makes first.
  tl::expected<void, std::string> install(const Update&, std::string_view bytes) override {
    auto ok = inner_.install(bytes);
    if (!ok) return tl::make_unexpected(ok.error().text());
    return {};
  }

 private:
  shell::updater::Updater inner_;
};

}  // namespace

// Nothing is looked up until the returned function is called, and each call builds a new updater.
// A missing plugin or a refused updater is thus an ordinary failed attempt, which update_loop
// repeats after CHECK_PERIOD.
ObtainUpdater from_shell(shell::AppHandle app) {
  return [app]() -> tl::expected<std::shared_ptr<Updater>, std::string> {
    auto* plugin = app.plugin<shell::updater::UpdaterPlugin>();
    if (plugin == nullptr) return tl::make_unexpected(std::string("the updater is not registered"));
    auto updater = plugin->updater();
    if (!updater) return tl::make_unexpected(updater.error().text());
    return over_shell_updater(std::move(*updater));
  };
}

std::shared_ptr<Updater> over_shell_updater(shell::updater::Updater updater) {
  return std::make_shared<ShellUpdater>(std::move(updater));
}

std::unique_ptr<shell::Plugin> updater_plugin() { return shell::updater::init(); }

}  // namespace korvane_desktop_lib::updates
