// korvane-drive: serves every registered Drive domain as a folder under the
// user's home, playing the part the operating system plays elsewhere.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "FileProviderExtension.h"
#include "host.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char**) {
    if (argc > 1) {
        std::fprintf(stderr, "usage: korvane-drive\n(serves the Drives connected in Korvane in %s)\n",
                     korvane_drive_host::drives_folder().c_str());
        return 2;
    }
    // Fetched files wait in a private folder on the Drives' file system, so
    // placing one is a rename nobody else can read or race.
    const auto staging = korvane_drive_host::drives_folder() / ".korvane-temporary";
    ::setenv("TMPDIR", staging.c_str(), 1);
    korvane_drive::register_principal_class();
    ::signal(SIGINT, on_stop);
    ::signal(SIGTERM, on_stop);
    ::signal(SIGPIPE, SIG_IGN);

    static std::mutex log_mutex;
    korvane_drive_host::Host host({}, [](const std::string& line) {
        std::lock_guard lock(log_mutex);
        std::fprintf(stderr, "korvane-drive: %s\n", line.c_str());
    });
    if (auto listening = host.listen(); !listening) {
        std::fprintf(stderr, "korvane-drive: can't listen for signals: %s\n",
                     listening.error().localized_description().c_str());
        return 1;
    }
    // Emptied only once the socket is ours: a second launch, refused above,
    // must leave the running host's downloads and the person's bytes alone.
    if (auto failed = korvane_drive_host::prepare_staging(staging)) {
        std::fprintf(stderr, "korvane-drive: can't prepare %s: %s\n", staging.c_str(), failed->c_str());
        return 1;
    }
    std::fprintf(stderr, "korvane-drive: serving the connected Drives in %s\n",
                 korvane_drive_host::drives_folder().c_str());
    while (!stop_requested) {
        host.refresh_domains();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return 0;
}
