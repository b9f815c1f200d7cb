// The domain manager: the domains of this application and the signals that
// make the framework enumerate a container again.
//
// Here the domains live in one registry file of the application in the
// user's data folder, <data folder>/fileprovider/domains.json, and a signal
// goes over the local socket <runtime folder>/fileprovider.sock to the
// process that serves the domains (the system host), which listens with a
// SignalListener. Every request runs later on a thread of the manager's own,
// as does its completion; domain additions and removals run one at a time,
// in the order they were made.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvane_platform/fileprovider/types.h"
#include "korvane_platform/foundation/error.h"

namespace korvane_platform::fileprovider {

using ErrorCompletion = std::function<void(std::optional<foundation::Error>)>;
using DomainsCompletion =
    std::function<void(std::vector<Domain>, std::optional<foundation::Error>)>;

// What the manager stands on. Each call does its work before it returns;
// the manager runs them off the caller's thread.
class ManagerBackend {
 public:
  virtual ~ManagerBackend() = default;
  // Adds a domain, or renames one of that identifier.
  virtual std::optional<foundation::Error> add_domain(const Domain& domain) = 0;
  // Removes the domain of that identifier; a missing one is no error.
  virtual std::optional<foundation::Error> remove_domain(const Domain& domain) = 0;
  virtual tl::expected<std::vector<Domain>, foundation::Error> domains() = 0;
  virtual std::optional<foundation::Error> signal_enumerator(const DomainIdentifier& domain,
                                                             const ItemIdentifier& container) = 0;
};

// The registry file and the signal socket in the user's folders (read from
// the environment at every call).
class SystemBackend final : public ManagerBackend {
 public:
  std::optional<foundation::Error> add_domain(const Domain& domain) override;
  std::optional<foundation::Error> remove_domain(const Domain& domain) override;
  tl::expected<std::vector<Domain>, foundation::Error> domains() override;
  std::optional<foundation::Error> signal_enumerator(const DomainIdentifier& domain,
                                                     const ItemIdentifier& container) override;

  static std::filesystem::path registry_file();
  static tl::expected<std::filesystem::path, foundation::Error> socket_path();
};

// Domains and signals in memory, for tests.
class InMemoryBackend final : public ManagerBackend {
 public:
  struct Signal {
    DomainIdentifier domain;
    ItemIdentifier container;
    friend bool operator==(const Signal&, const Signal&) = default;
  };

  std::optional<foundation::Error> add_domain(const Domain& domain) override;
  std::optional<foundation::Error> remove_domain(const Domain& domain) override;
  tl::expected<std::vector<Domain>, foundation::Error> domains() override;
  std::optional<foundation::Error> signal_enumerator(const DomainIdentifier& domain,
                                                     const ItemIdentifier& container) override;

  // Every signal so far, in order (failed ones included).
  std::vector<Signal> signals() const;
  // Makes the following signals fail with this error (none: succeed).
  void fail_signals_with(std::optional<foundation::Error> error);

 private:
  mutable std::mutex mutex_;
  std::vector<Domain> domains_;
  std::vector<Signal> signals_;
  std::optional<foundation::Error> signal_error_;
};

class Manager {
 public:
  // Sets the process-wide backend; none restores the system backend.
  static void set_backend(std::shared_ptr<ManagerBackend> backend);
  static std::shared_ptr<ManagerBackend> backend();

  // The manager of a registered domain, or none (also when the domain's
  // identifier is not valid or the domains can't be read).
  static std::shared_ptr<Manager> for_domain(const Domain& domain);

  static void add_domain(const Domain& domain, ErrorCompletion completion);
  static void remove_domain(const Domain& domain, ErrorCompletion completion);
  // The domains of this application, in the order they were added.
  static void get_domains(DomainsCompletion completion);

  // Blocks until every request made so far has run its completion (tests).
  static void wait_for_pending_requests();

  explicit Manager(Domain domain) : domain_(std::move(domain)) {}
  const Domain& domain() const { return domain_; }

  // Asks the framework to enumerate a container again. The completion gets
  // an error when no process serves the domain.
  void signal_enumerator(const ItemIdentifier& container, ErrorCompletion completion) const;

 private:
  Domain domain_;
};

}  // namespace korvane_platform::fileprovider
