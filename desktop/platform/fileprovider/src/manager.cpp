#include "korvane_platform/fileprovider/manager.h"

#include <algorithm>
#include <string>

#include "internal.h"
#include "korvane_platform/queues/dispatch_queue.h"

namespace korvane_platform::fileprovider {
namespace {

std::mutex BACKEND_MUTEX;
std::shared_ptr<ManagerBackend> BACKEND;

// Requests and their completions run here, off the caller's thread.
const queues::DispatchQueue& request_queue() {
  static const queues::DispatchQueue queue =
      queues::DispatchQueue::make_concurrent("korvane.fileprovider.manager", queues::QualityOfService::utility);
  return queue;
}

}  // namespace

foundation::Error invalid_identifier_error(const DomainIdentifier& identifier) {
  (void)identifier;  // may hold anything; it is not echoed back
  return foundation::cocoa_error(foundation::FILE_WRITE_UNKNOWN_ERROR,
                                 "The domain identifier is not valid: it must be a non-empty name "
                                 "without \"/\" or NUL, and not \".\" or \"..\".");
}

std::optional<foundation::Error> refused_identifier(const DomainIdentifier& identifier) {
  if (!is_valid_domain_identifier(identifier)) return invalid_identifier_error(identifier);
  if (identifier.size() > MAX_DOMAIN_IDENTIFIER_BYTES) {
    return foundation::cocoa_error(foundation::FILE_WRITE_UNKNOWN_ERROR,
                                   "The domain identifier is too long: it may have at most " +
                                       std::to_string(MAX_DOMAIN_IDENTIFIER_BYTES) + " bytes.");
  }
  return std::nullopt;
}

void Manager::set_backend(std::shared_ptr<ManagerBackend> backend) {
  std::lock_guard lock(BACKEND_MUTEX);
  BACKEND = std::move(backend);
}

std::shared_ptr<ManagerBackend> Manager::backend() {
  std::lock_guard lock(BACKEND_MUTEX);
  if (!BACKEND) BACKEND = std::make_shared<SystemBackend>();
  return BACKEND;
}

std::shared_ptr<Manager> Manager::for_domain(const Domain& domain) {
  if (!is_valid_domain_identifier(domain.identifier)) return nullptr;
  auto domains = backend()->domains();
  if (!domains) return nullptr;
  bool registered = std::any_of(domains->begin(), domains->end(),
                                [&](const Domain& d) { return d.identifier == domain.identifier; });
  if (!registered) return nullptr;
  return std::make_shared<Manager>(domain);
}

void Manager::add_domain(const Domain& domain, ErrorCompletion completion) {
  request_queue().async([backend = backend(), domain, completion = std::move(completion)] {
    auto error = backend->add_domain(domain);
    if (completion) completion(std::move(error));
  });
}

void Manager::remove_domain(const Domain& domain, ErrorCompletion completion) {
  request_queue().async([backend = backend(), domain, completion = std::move(completion)] {
    auto error = backend->remove_domain(domain);
    if (completion) completion(std::move(error));
  });
}

void Manager::get_domains(DomainsCompletion completion) {
  request_queue().async([backend = backend(), completion = std::move(completion)] {
    auto domains = backend->domains();
    if (!completion) return;
    if (domains) {
      completion(std::move(*domains), std::nullopt);
    } else {
      completion({}, std::move(domains.error()));
    }
  });
}

void Manager::wait_for_pending_requests() { request_queue().wait_until_idle(); }

void Manager::signal_enumerator(const ItemIdentifier& container, ErrorCompletion completion) const {
  request_queue().async([backend = backend(), domain = domain_.identifier, container,
                         completion = std::move(completion)] {
    auto error = backend->signal_enumerator(domain, container);
    if (completion) completion(std::move(error));
  });
}

// In memory.

std::optional<foundation::Error> InMemoryBackend::add_domain(const Domain& domain) {
  if (auto refused = refused_identifier(domain.identifier)) return refused;
  std::lock_guard lock(mutex_);
  for (auto& existing : domains_) {
    if (existing.identifier == domain.identifier) {
      existing.display_name = domain.display_name;
      return std::nullopt;
    }
  }
  domains_.push_back(domain);
  return std::nullopt;
}

std::optional<foundation::Error> InMemoryBackend::remove_domain(const Domain& domain) {
  std::lock_guard lock(mutex_);
  std::erase_if(domains_, [&](const Domain& d) { return d.identifier == domain.identifier; });
  return std::nullopt;
}

tl::expected<std::vector<Domain>, foundation::Error> InMemoryBackend::domains() {
  std::lock_guard lock(mutex_);
  return domains_;
}

std::optional<foundation::Error> InMemoryBackend::signal_enumerator(const DomainIdentifier& domain,
                                                                    const ItemIdentifier& container) {
  std::lock_guard lock(mutex_);
  signals_.push_back(Signal{domain, container});
  return signal_error_;
}

std::vector<InMemoryBackend::Signal> InMemoryBackend::signals() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

void InMemoryBackend::fail_signals_with(std::optional<foundation::Error> error) {
  std::lock_guard lock(mutex_);
  signal_error_ = std::move(error);
}

}  // namespace korvane_platform::fileprovider
