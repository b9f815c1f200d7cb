/*
 * Keeps a map of running DomainHosts in step with the domain registry and passes incoming signals
 * to them. refresh_domains compares the registry with domains_, creates and drops entries under
 * mutex_, and then stops and starts the hosts with the mutex released. Signals arrive through the
 * listener's callback, look the host up and ask it for a new listing. The mutex guards domains_
 * and skipped_, and shared pointers keep a host alive for a caller after it leaves the map.
 */
#include "host.h"

#include <cstdlib>
#include <system_error>

#include <korvane_platform/fileprovider/manager.h>

namespace korvane_drive_host {
namespace {

// A variable set to an empty string counts as unset, so XDG_DATA_HOME="" falls back to the path
// under the home folder.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::filesystem::path home() {
    if (const char* h = env("HOME")) return h;
    return std::filesystem::current_path();
}

}  // namespace

std::filesystem::path data_folder() {
    if (const char* d = env("XDG_DATA_HOME")) return std::filesystem::path(d) / "korvane";
    return home() / ".local" / "share" / "korvane";
}

std::filesystem::path drives_folder() { return home() / "Korvane Drive"; }

Host::Host(Options options, Log log) : options_(std::move(options)), log_(std::move(log)) {}

// The listener goes first because its callback uses this object. The map is then swapped out so
// that stop() runs without mutex_ held.
Host::~Host() {
    listener_.reset();
    std::map<std::string, std::shared_ptr<DomainHost>> domains;
    {
        std::lock_guard lock(mutex_);
        domains.swap(domains_);
    }
    for (auto& [id, host] : domains) host->stop();
}

tl::expected<void, korvane_platform::foundation::Error> Host::listen() {
    auto listener = fileprovider::SignalListener::start(
        [this](const auto& domain, const auto& container) { return signal(domain, container); });
    if (!listener) return tl::unexpected(listener.error());
    listener_ = std::move(*listener);
    return {};
}

std::optional<korvane_platform::foundation::Error> Host::signal(const std::string& domain,
                                                               const std::string& container) {
    auto host = this->domain(domain);
    // An unknown domain is answered with an error; an empty optional means the request was passed
    // on.
    if (!host) return fileprovider::make_error(fileprovider::ErrorCode::no_such_item);
    host->request_listing(container);
    return std::nullopt;
}

std::shared_ptr<DomainHost> Host::domain(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    auto it = domains_.find(identifier);
    return it == domains_.end() ? nullptr : it->second;
}

void Host::refresh_domains() {
    auto listed = fileprovider::Manager::backend()->domains();
    // A failed read is not an empty registry: going on with no domains would stop every host.
    if (!listed) return;  // keep serving what we serve
    std::map<std::string, fileprovider::Domain> wanted;
    // The identifier becomes a folder name and a file name below, so invalid ones are dropped. For
    // a repeated identifier emplace keeps the first entry.
    for (const auto& d : *listed)
        if (fileprovider::is_valid_domain_identifier(d.identifier)) wanted.emplace(d.identifier, d);

    std::vector<std::shared_ptr<DomainHost>> gone;
    std::vector<std::shared_ptr<DomainHost>> added;
    {
        std::lock_guard lock(mutex_);
        // Forgets the reasons of domains that left the registry, so one that comes back is logged
        // anew.
        std::erase_if(skipped_, [&](const auto& s) { return !wanted.count(s.first); });
        for (auto it = domains_.begin(); it != domains_.end();) {
            if (wanted.count(it->first)) {
                ++it;
                continue;
            }
            gone.push_back(it->second);
            it = domains_.erase(it);
        }
        for (const auto& [id, d] : wanted) {
            // A domain already served keeps its host and the Domain value it was built with; only
            // the identifier is compared.
            if (domains_.count(id)) continue;
            if (auto why = unservable(id)) {
                skip(id, *why);
                continue;
            }
            skipped_.erase(id);
            auto extension = fileprovider::PrincipalClassRegistry::make("KorvaneDrive.FileProviderExtension", d);
            // Nothing enters domains_ here, so the next refresh tries again.
            if (!extension) {
                log_("no extension to serve " + id);
                continue;
            }
            // A copy per domain: "work" gets the folder drives/work and the record file
            // records/work.db.
            auto options = options_.domain;
            options.folder = options_.drives / id;
            options.record_file = options_.records / (id + ".db");
            auto log = log_;
            auto host = std::make_shared<DomainHost>(
                d, std::move(extension), options, [log, name = id](const std::string& line) { log(name + ": " + line); });
            // The host is in the map before start() runs, so domain() and signal() can already
            // find it.
            domains_.emplace(id, host);
            added.push_back(host);
        }
    }
    // From here on the mutex is free, so lookups and signals don't wait while hosts stop and
    // start.
    for (auto& host : gone) {
        host->stop();
        log_("stopped serving " + host->domain().identifier + "; its folder stays at " + host->folder().string());
    }
    for (auto& host : added) {
        const std::string id = host->domain().identifier;
        try {
            host->start();
        } catch (const std::exception& error) {
            // One Drive that can't start stops none of the others; the next
            // refresh tries it again.
            host->stop();
            // Taken again because both the erase and skip() need it; stop() has already run
            // without it.
            std::lock_guard lock(mutex_);
            domains_.erase(id);
            skip(id, std::string("can't start: ") + error.what());
            continue;
        }
        log_("serving " + id + " in " + host->folder().string());
    }
}

std::optional<std::string> Host::unservable(const std::string& id) const {
    // Checked before any path is built, so an overlong identifier never reaches the file system.
    if (id.size() > fileprovider::MAX_DOMAIN_IDENTIFIER_BYTES)
        return "its identifier is longer than " + std::to_string(fileprovider::MAX_DOMAIN_IDENTIFIER_BYTES) +
               " bytes, too long to name its files";
    const auto folder = options_.drives / id;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Catches a path that exists but isn't a folder, whatever create_directories reported for it.
    if (!ec && !std::filesystem::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return "can't use " + folder.string() + " as its folder: " + ec.message();
    return std::nullopt;
}

// Says once why a domain is not served, and again only when the reason changes.
void Host::skip(const std::string& id, const std::string& why) {
    // A new id starts with an empty reason, which differs from any real one, so its first reason
    // is logged. The log runs under mutex_ and must not call back into this object's locking
    // methods.
    auto& said = skipped_[id];
    if (said == why) return;
    said = why;
    log_("not serving " + id + ": " + why);
}

}  // namespace korvane_drive_host
