/*
 * Puts a whole workspace service together inside one process: a Service over a data folder, an
 * Events hub for the change sockets and a Server that takes the requests. A change runs from the
 * Service through its observer to the hub, and a socket upgrade runs from the Server through its
 * handler to the same hub. The parts are built in the order service, events, server, and taken
 * down in reverse after the hub has been stopped. Most other methods pass straight through to one
 * of the three, so tests can add data, act as a user or cause faults without HTTP. The demo
 * seeding at the end uses only those public methods.
 */
#include "workspace.h"

#include "codec.h"
#include "events.h"
#include "server.h"
#include "service.h"

#include <cstdlib>
#include <stdexcept>

namespace korvane_workspace {

namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir() {
  // mkdtemp writes the chosen letters over the six X's and creates the folder, so it needs a
  // writable string, which then holds the real path.
  std::string pattern = (fs::temp_directory_path() / "korvane-workspace-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("can't make a temporary data folder");
  return pattern;
}

}  // namespace

Workspace::Workspace(Options options) : options_(std::move(options)) {
  if (options_.data_dir.empty()) {
    options_.data_dir = make_temp_dir();
    // Set only for a folder made here, so a folder named by the caller is never deleted.
    remove_data_ = true;
  }
  // Filled in before the parts are built, since both Service and Server are given these options.
  // admin_key() then returns the key that was made.
  if (options_.admin_key.empty()) options_.admin_key = codec::token();
  try {
    service_ = std::make_unique<Service>(options_.data_dir, options_);
    events_ = std::make_unique<Events>(options_.events_ping_interval);
    // Both callbacks hold a plain pointer to the hub, so neither may run once events_ is gone.
    // That is why the server, whose requests lead to them, goes first on the way down.
    service_->set_event_observer(
        [events = events_.get()](const std::string& user, const std::string& anchor) { events->changed(user, anchor); });
    server_ = std::make_unique<Server>(*service_, options_);
    server_->set_events_handler(
        [events = events_.get()](Server::EventsUpgrade upgrade) { events->serve(std::move(upgrade)); });
  } catch (...) {
    // The destructor doesn't run when a constructor throws, so the same teardown is done by hand.
    // Parts that were never built are null, and resetting them does nothing.
    server_.reset();
    events_.reset();
    service_.reset();
    if (remove_data_) {
      std::error_code ec;
      // The error code form doesn't throw, so a failed clean-up can't hide the error that is
      // passed on below.
      fs::remove_all(options_.data_dir, ec);
    }
    throw;
  }
}

Workspace::~Workspace() {
  // Ends the open change sockets first. Otherwise one with a long ping interval, say an hour,
  // could hold up the steps below.
  events_->stop();
  server_.reset();  // every connection ends before the state goes
  events_.reset();
  service_.reset();
  if (remove_data_) {
    std::error_code ec;
    // Errors are dropped because a destructor must not throw.
    fs::remove_all(options_.data_dir, ec);
  }
}

std::uint16_t Workspace::port() const { return server_->port(); }
std::string Workspace::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string Workspace::files_url() const { return origin() + "/files"; }
const std::string& Workspace::admin_key() const { return options_.admin_key; }
const fs::path& Workspace::data_dir() const { return options_.data_dir; }

// Throws when the name is refused, unlike the methods that hand back a Result, so a test can set
// up a user in one line and get a session and a refresh token with the id.
SeededUser Workspace::add_user(const std::string& name) {
  auto id = service_->add_user(name);
  if (!id) throw std::invalid_argument("the user can't be added: " + id.error().message);
  return SeededUser{*id, *service_->new_session(*id), *service_->new_refresh_token(*id)};
}
bool Workspace::has_users() const { return service_->has_users(); }
// Gives the id only; a caller who also needs a session or a refresh token asks for them
// separately, as seed_demo does.
Result<std::string> Workspace::add_web_user(const std::string& name, const std::string& password, bool one_click) {
  return service_->add_user(name, password, one_click);
}
void Workspace::set_approve_sign_in(bool approve) { service_->set_approve_sign_in(approve); }
Result<std::string> Workspace::new_session(const std::string& user_id) { return service_->new_session(user_id); }
Result<std::string> Workspace::new_refresh_token(const std::string& user_id) {
  return service_->new_refresh_token(user_id);
}
Result<void> Workspace::set_sign_in_user(const std::string& user_id) { return service_->set_sign_in_user(user_id); }
void Workspace::set_deny_sign_in(bool deny) { service_->set_deny_sign_in(deny); }

Result<std::string> Workspace::add_folder(const std::string& owner, const Place& where, const std::string& name) {
  return service_->make_folder(owner, where, name);
}
Result<std::string> Workspace::add_file(const std::string& owner, const Place& where, const std::string& name,
                                        std::string_view bytes) {
  return service_->make_file(owner, where, name, bytes);
}
Result<std::string> Workspace::add_doc(const std::string& owner, const Place& where, const std::string& name,
                                       DocKind kind) {
  return service_->make_doc(owner, where, name, kind);
}
Result<void> Workspace::share(const std::string& node_id, const std::string& user_id, Access access) {
  return service_->share(node_id, user_id, access);
}
Result<void> Workspace::set_company_access(const std::string& user_id, Access access) {
  return service_->set_company_access(user_id, access);
}

Result<std::string> Workspace::save_as(const std::string& user_id, const std::string& node_id,
                                       std::string_view bytes, const std::string& expect) {
  // An empty expect means the caller states no version, so the service gets none rather than an
  // empty one.
  return service_->save(user_id, node_id, bytes, expect.empty() ? std::nullopt : std::optional(expect));
}
Result<void> Workspace::rename_as(const std::string& user_id, const std::string& node_id, const std::string& name) {
  return service_->rename_to(user_id, node_id, name);
}
Result<void> Workspace::move_as(const std::string& user_id, const std::string& node_id, const Place& where) {
  return service_->move_to(user_id, node_id, where);
}
Result<void> Workspace::trash_as(const std::string& user_id, const std::string& node_id) {
  return service_->trash(user_id, node_id);
}

Result<nlohmann::json> Workspace::node_as(const std::string& user_id, const std::string& node_id) {
  return service_->get(user_id, node_id);
}
Result<std::string> Workspace::content(const std::string& node_id, const std::optional<std::string>& version) {
  return service_->content(node_id, version);
}

void Workspace::expire_sessions(const std::string& user_id) { service_->expire_sessions(user_id); }
void Workspace::expire_access_tokens(const std::string& user_id) { service_->expire_access_tokens(user_id); }
void Workspace::expire_anchors(const std::string& user_id) { service_->expire_anchors(user_id); }
void Workspace::feed_resync(const std::string& user_id) { service_->feed_resync(user_id); }
void Workspace::feed_look_again(const std::string& user_id, const std::string& node_id) {
  service_->feed_look_again(user_id, node_id);
}
void Workspace::set_feed_page_limit(std::size_t limit) { service_->set_feed_page_limit(limit); }
void Workspace::feed_repeat(const std::string& user_id, nlohmann::json entry) {
  service_->feed_repeat(user_id, std::move(entry));
}

// Faults and the request log belong to the server, as it handles the requests, while change
// sockets are counted by the hub.
void Workspace::add_fault(Fault fault) { server_->add_fault(std::move(fault)); }
void Workspace::clear_faults() { server_->clear_faults(); }
std::vector<LogEntry> Workspace::request_log() const { return server_->log(); }
void Workspace::clear_request_log() { server_->clear_log(); }
std::size_t Workspace::connections() const { return server_->connections(); }
std::size_t Workspace::event_connections() const { return events_->connections(); }
bool Workspace::wait_for_event_connections(std::size_t count, std::chrono::milliseconds within) const {
  return events_->wait_for_connections(count, within);
}

// Each step uses ids from the ones before it: users first, then folders, then what goes into them.
// Only the demo user is returned, and Sam's session and tokens are dropped.
SeededUser seed_demo(Workspace& ws) {
  // The demo user signs in to the local web pages with one click.
  auto dana_id = ws.add_web_user("Dana Demo", {}, true);
  if (!dana_id) throw std::runtime_error("seeding the demo failed: " + dana_id.error().message);
  // add_web_user gives just an id, so the session and refresh token are made here to complete the
  // SeededUser.
  SeededUser dana{*dana_id, *ws.new_session(*dana_id), *ws.new_refresh_token(*dana_id)};
  SeededUser sam = ws.add_user("Sam Colleague");
  // Turns a failed step into an exception, which leaves the workspace partly filled. It takes only
  // results that carry an id, so the two void results below are checked on their own.
  auto must = [](const Result<std::string>& r) {
    if (!r) throw std::runtime_error("seeding the demo failed: " + r.error().message);
    return *r;
  };
  std::string projects = must(ws.add_folder(dana.id, Place::personal(), "Projects"));
  std::string photos = must(ws.add_folder(dana.id, Place::personal(), "Photos"));
  must(ws.add_file(dana.id, Place::personal(), "Welcome.txt",
                   "Welcome to your Drive.\nEverything here is on the local workspace service.\n"));
  must(ws.add_file(dana.id, Place::folder(projects), "Plan.md", "# Plan\n\n- sync\n- ship\n"));
  // The 8 bytes of a PNG signature and 56 zero bytes make a 64-byte binary file that no viewer can
  // draw. The length is given because the zeros need counted strings.
  must(ws.add_file(dana.id, Place::folder(photos), "pixel.png",
                   std::string("\x89PNG\r\n\x1a\n", 8) + std::string(56, '\0')));
  must(ws.add_doc(dana.id, Place::folder(projects), "Meeting notes", DocKind::doc));
  must(ws.add_doc(dana.id, Place::folder(projects), "Budget", DocKind::sheet));
  must(ws.add_doc(dana.id, Place::personal(), "Pitch", DocKind::slides));
  // Sam owns this folder and the drafts below, so the demo user also sees content that belongs to
  // somebody else.
  std::string handbook = must(ws.add_folder(sam.id, Place::company_drive(), "Company handbook"));
  must(ws.add_file(sam.id, Place::folder(handbook), "Holidays.txt", "New Year's Day\n"));
  std::string shared = must(ws.add_folder(sam.id, Place::personal(), "Sam's drafts"));
  must(ws.add_file(sam.id, Place::folder(shared), "Draft.txt", "A draft Sam shared with Dana.\n"));
  // Shared after the draft is in place, with editor access.
  if (auto r = ws.share(shared, dana.id, Access::editor); !r) {
    throw std::runtime_error("seeding the demo failed: " + r.error().message);
  }
  // Makes the demo user the one that set_sign_in_user names, which is possible only once that user
  // exists.
  if (auto r = ws.set_sign_in_user(dana.id); !r) {
    throw std::runtime_error("seeding the demo failed: " + r.error().message);
  }
  return dana;
}

}  // namespace korvane_workspace
