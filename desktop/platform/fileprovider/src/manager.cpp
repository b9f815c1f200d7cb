/*
 * Runs domain and signal requests as tasks on one shared concurrent queue, where each calls the
 * backend and then the completion, if there is one. Additions and removals first join a waiting
 * list that a single task drains, which keeps their order; listings and signals go straight to the
 * queue and may overtake them. The backend is picked when a request is made, not when it runs.
 * Looking up a manager by domain is the exception: it asks the backend on the caller's thread. The
 * in-memory backend keeps its state under one mutex and refuses new domains by the same check as
 * the system backend.
 */
#include "korvane_platform/fileprovider/manager.h"

#include <algorithm>
#include <deque>
#include <string>

#include "internal.h"
#include "korvane_platform/queues/dispatch_queue.h"

namespace korvane_platform::fileprovider {
namespace {

// Requests come from threads that run until the process ends (a refresh
// loop, completions): what they touch here is never destroyed.
struct Backend {
  std::mutex mutex;
  // Null until first asked for, and again after set_backend(nullptr); Manager::backend() then
  // fills it with a SystemBackend.
  std::shared_ptr<ManagerBackend> backend;
};
Backend& BACKEND() {
  static Backend* backend = new Backend;
  return *backend;
}

// Requests and their completions run here, off the caller's thread.
const queues::DispatchQueue& request_queue() {
  // Concurrent, so a signal waiting on its socket need not hold up other requests.
  static const queues::DispatchQueue* queue = new queues::DispatchQueue(
      queues::DispatchQueue::make_concurrent("korvane.fileprovider.manager", queues::QualityOfService::utility));
  return *queue;
}

// Domain additions and removals run one at a time, in the order asked:
// a quick remove-then-add of one domain must not land the other way round.
// They drain on the request queue, so waiting for it waits for them too.
struct DomainRequests {
  std::mutex mutex;
  std::deque<std::function<void()>> waiting;
  // True from the moment a drain is scheduled until it finds the list empty, so at most one drain
  // exists. Guarded by the mutex.
  bool draining = false;
};

DomainRequests& domain_requests() {
  static DomainRequests* requests = new DomainRequests;  // outlives late completions at exit
  return *requests;
}

// If A arrives while nothing is draining, the flag goes up and a drain is scheduled. If B arrives
// while A runs, it is only appended, and the same drain takes it next.
void in_order(std::function<void()> request) {
  auto& requests = domain_requests();
  {
    std::lock_guard lock(requests.mutex);
    requests.waiting.push_back(std::move(request));
    if (requests.draining) return;
    requests.draining = true;
  }
  request_queue().async([&requests] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(requests.mutex);
        // The empty check and the clearing of the flag must share one lock hold. Otherwise a
        // request appended between them would still see a drain, schedule none and stay in the
        // list.
        if (requests.waiting.empty()) {
          requests.draining = false;
          return;
        }
        next = std::move(requests.waiting.front());
        requests.waiting.pop_front();
      }
      // Runs without the mutex: a completion may add or remove another domain, which locks it
      // again in in_order.
      next();
    }
  });
}

}  // namespace

foundation::Error invalid_identifier_error(const DomainIdentifier& identifier) {
  (void)identifier;  // may hold anything; it is not echoed back
  return foundation::cocoa_error(foundation::FILE_WRITE_UNKNOWN_ERROR,
                                 "The domain identifier is not valid: it must be a non-empty name "
                                 "without \"/\" or NUL, and not \".\" or \"..\".");
}

// The length limit counts bytes and applies when adding: 200 bytes pass, 201 are refused. Lookups
// and signals check only is_valid_domain_identifier.
std::optional<foundation::Error> refused_identifier(const DomainIdentifier& identifier) {
  if (!is_valid_domain_identifier(identifier)) return invalid_identifier_error(identifier);
  if (identifier.size() > MAX_DOMAIN_IDENTIFIER_BYTES) {
    return foundation::cocoa_error(foundation::FILE_WRITE_UNKNOWN_ERROR,
                                   "The domain identifier is too long: it may have at most " +
                                       std::to_string(MAX_DOMAIN_IDENTIFIER_BYTES) + " bytes.");
  }
  return std::nullopt;
}

// Requests already made hold their own pointer to the old backend, so it stays alive until they
// finish and only later requests see the new one.
void Manager::set_backend(std::shared_ptr<ManagerBackend> backend) {
  std::lock_guard lock(BACKEND().mutex);
  BACKEND().backend = std::move(backend);
}

std::shared_ptr<ManagerBackend> Manager::backend() {
  std::lock_guard lock(BACKEND().mutex);
  if (!BACKEND().backend) BACKEND().backend = std::make_shared<SystemBackend>();
  return BACKEND().backend;
}

// May block while the backend reads, and may miss an addition still waiting in the list. Only
// identifiers are compared, so the manager carries the caller's display name even where the
// registered one differs.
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
  // The domain is copied because the caller's reference may be gone by the time the request runs.
  in_order([backend = backend(), domain, completion = std::move(completion)] {
    auto error = backend->add_domain(domain);
    if (completion) completion(std::move(error));
  });
}

void Manager::remove_domain(const Domain& domain, ErrorCompletion completion) {
  in_order([backend = backend(), domain, completion = std::move(completion)] {
    auto error = backend->remove_domain(domain);
    if (completion) completion(std::move(error));
  });
}

void Manager::get_domains(DomainsCompletion completion) {
  // Not ordered with additions: a listing asked for right after add_domain may run before it.
  // Asking from the addition's completion avoids that.
  request_queue().async([backend = backend(), completion = std::move(completion)] {
    auto domains = backend->domains();
    if (!completion) return;
    if (domains) {
      completion(std::move(*domains), std::nullopt);
    } else {
      // A failure also arrives with an empty list, so the receiver must look at the error before
      // taking the list to mean no domains.
      completion({}, std::move(domains.error()));
    }
  });
}

void Manager::wait_for_pending_requests() { request_queue().wait_until_idle(); }

void Manager::signal_enumerator(const ItemIdentifier& container, ErrorCompletion completion) const {
  // Copies the identifier rather than capturing this, so the Manager may be destroyed before the
  // signal is sent.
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
      // Renaming in place keeps the domain's position, so listings stay in the order of first
      // addition.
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
  // Recorded before the outcome is returned, so failed signals show up in signals() too.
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
