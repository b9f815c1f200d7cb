// A private D-Bus session bus and a service on it, for the plugins that
// talk to desktop services.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawnp below, so the daemon starts with the test process's own environment.
extern char** environ;

namespace korvane_platform::shell::testing {

// A private session bus for one test. It starts no services of its own, so
// a name is owned only when the test owns it.
class PrivateBus {
 public:
  // Any step that fails returns early and leaves address_ empty, which is how a test learns that
  // the bus didn't start. What was made up to then, such as the folder, is still cleaned up by the
  // destructor.
  PrivateBus() {
    char pattern[] = "/tmp/korvane-bus-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    folder_ = pattern;
    std::string config = folder_ + "/bus.conf";
    {
      FILE* f = std::fopen(config.c_str(), "w");
      if (!f) return;
      // The socket goes in the private folder, so it is removed along with it. The policy lets any
      // client own any name, which FakeBusService relies on to claim a desktop name.
      std::fprintf(f,
                   "<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>"
                   "<policy context='default'><allow send_destination='*' eavesdrop='true'/>"
                   "<allow eavesdrop='true'/><allow own='*'/></policy></busconfig>\n",
                   folder_.c_str());
      std::fclose(f);
    }
    std::string config_arg = "--config-file=" + config;
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon's standard output becomes the pipe's write end, and --print-address=1 writes the
    // address to that descriptor.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // With --nofork the process spawned here is the daemon itself, so pid_ is the right one to
    // signal and reap later.
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr};
    // Back to 0 on failure, because the destructor takes a positive pid_ as a child to stop.
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Reads up to the newline that ends the address. The parent's write end is closed first:
    // otherwise a daemon that died without printing would leave read() waiting forever instead of
    // returning 0.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(out[0]);
  }
  ~PrivateBus() {
    // kill() with pid 0 would signal the test's whole process group, hence the check. Waiting
    // afterwards reaps the child and makes sure it is gone before its folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (!folder_.empty()) {
      // The error_code overload reports a failure through ec instead of throwing out of a
      // destructor.
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = 0;
  std::string folder_;
  std::string address_;
};

// Owns a well-known name on a bus and answers one interface's method calls
// with `answer`, on a thread of its own.
class FakeBusService {
 public:
  using Answer = std::function<GVariant*(const std::string& method, GVariant* parameters)>;

  // Returns once the service thread has reported whether setup worked, so a test can call the
  // service as soon as ok() is true. The thread may use `ready` by reference because this frame
  // waits on its future; the address is copied into the lambda.
  FakeBusService(const std::string& address, std::string name, std::string path, std::string xml, Answer answer)
      : name_(std::move(name)), path_(std::move(path)), xml_(std::move(xml)), answer_(std::move(answer)) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { serve(address, ready); });
    ok_ = started.get();
  }
  ~FakeBusService() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  // GDBus takes a plain function, so the object comes back through the user data given at
  // registration. It runs on the service thread, so an answer that blocks holds up this service
  // alone, and data it shares with the test needs a lock. A null answer becomes a D-Bus error for
  // the caller.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* service = static_cast<FakeBusService*>(self);
    GVariant* result = service->answer_(method, parameters);
    if (result)
      g_dbus_method_invocation_return_value(invocation, result);
    else
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
  }

  void serve(const std::string& address, std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration, so this has to come before the object is registered.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
    static const GDBusInterfaceVTable VTABLE = {on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so nobody can reach the name while
    // there is nothing behind it. Just the first interface in the XML is served.
    bool ok = bus && g_dbus_connection_register_object(bus, path_.c_str(), node->interfaces[0],
                                                       &VTABLE, this, nullptr, &error) != 0;
    if (ok) {
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, &error);
      ok = owned != nullptr;
      if (owned) g_variant_unref(owned);
    }
    g_clear_error(&error);
    // Sent before the loop runs: calls that arrive in between queue in the context and are handled
    // once it starts.
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool ok_ = false;
  std::string name_, path_, xml_;
  Answer answer_;
};

}  // namespace korvane_platform::shell::testing
