/*
 * Maps runtime names to the factories that build an extension for a domain. The map and its mutex
 * are created on first use, so a class can register during static initialization, whatever the
 * order of the source files.
 */
#include <map>
#include <mutex>

#include "korvane_platform/fileprovider/extension.h"

namespace korvane_platform::fileprovider {
namespace {

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The transparent comparator lets find take a string_view without building a string.
std::map<std::string, PrincipalFactory, std::less<>>& factories() {
  static std::map<std::string, PrincipalFactory, std::less<>> map;
  return map;
}

}  // namespace

void PrincipalClassRegistry::register_class(std::string runtime_name, PrincipalFactory factory) {
  std::lock_guard lock(registry_mutex());
  // A second registration under the same name replaces the first.
  factories()[std::move(runtime_name)] = std::move(factory);
}

bool PrincipalClassRegistry::has_class(std::string_view runtime_name) {
  std::lock_guard lock(registry_mutex());
  return factories().find(runtime_name) != factories().end();
}

std::shared_ptr<ReplicatedExtension> PrincipalClassRegistry::make(std::string_view runtime_name,
                                                                  const Domain& domain) {
  PrincipalFactory factory;
  {
    std::lock_guard lock(registry_mutex());
    auto found = factories().find(runtime_name);
    if (found == factories().end() || !found->second) return nullptr;
    // Copied, so a replacement made after the lock is released can't destroy the factory while it
    // runs.
    factory = found->second;
  }
  // Outside the lock: a factory may look at the registry itself.
  return factory(domain);
}

}  // namespace korvane_platform::fileprovider
