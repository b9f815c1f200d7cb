#pragma once

// The system's side for every registered domain: a DomainHost per domain in
// the registry (picked up and dropped while running), and the signal socket
// that makes them enumerate again.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <korvane_platform/fileprovider/signal_listener.h>

#include "domain_host.h"

namespace korvane_drive_host {

// <data folder> = ${XDG_DATA_HOME:-$HOME/.local/share}/korvane
std::filesystem::path data_folder();
// $HOME/Korvane Drive
std::filesystem::path drives_folder();

class Host {
public:
    struct Options {
        std::filesystem::path drives = drives_folder();
        std::filesystem::path records = data_folder() / "drive-host";
        DomainHost::Options domain;  // folder and record file are set per domain
    };

    Host(Options options, Log log);
    ~Host();

    // Listens for signals; fails when another host already serves.
    tl::expected<void, korvane_platform::foundation::Error> listen();
    // Starts serving new domains of the registry and stops removed ones.
    void refresh_domains();
    std::shared_ptr<DomainHost> domain(const std::string& identifier);
    std::optional<korvane_platform::foundation::Error> signal(const std::string& domain, const std::string& container);

private:
    // Why a domain can't be served here (its folder is made on the way);
    // none when it can.
    std::optional<std::string> unservable(const std::string& id) const;
    // Called with mutex_ held.
    void skip(const std::string& id, const std::string& why);

    const Options options_;
    const Log log_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<DomainHost>> domains_;
    // Domains of the registry left out, with why (said once).
    std::map<std::string, std::string> skipped_;
    std::unique_ptr<fileprovider::SignalListener> listener_;
};

}  // namespace korvane_drive_host
