// A second process for the registry and signal tests: runs one manager
// request against the user's folders and prints its outcome.
//   add ID NAME | remove ID | list | signal ID CONTAINER
// Exit 0 on success (list prints "identifier<TAB>display name" lines),
// 1 on an error (prints its domain and code), 2 on a bad command line.
#include <cstring>
#include <future>
#include <iostream>

#include "korvane_platform/fileprovider/manager.h"

using namespace korvane_platform;
using fileprovider::Domain;
using fileprovider::Manager;

namespace {

int report(const std::optional<foundation::Error>& error) {
  if (!error) return 0;
  std::cout << error->domain << " " << error->code << "\n";
  return 1;
}

int wait_for(std::future<std::optional<foundation::Error>> done) { return report(done.get()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string command = argv[1];
  std::promise<std::optional<foundation::Error>> done;
  auto completion = [&done](std::optional<foundation::Error> error) { done.set_value(std::move(error)); };
  if (command == "add" && argc == 4) {
    Manager::add_domain(Domain{argv[2], argv[3]}, completion);
    return wait_for(done.get_future());
  }
  if (command == "remove" && argc == 3) {
    Manager::remove_domain(Domain{argv[2], argv[2]}, completion);
    return wait_for(done.get_future());
  }
  if (command == "signal" && argc == 4) {
    auto manager = Manager::for_domain(Domain{argv[2], argv[2]});
    if (!manager) {
      std::cout << "no manager\n";
      return 1;
    }
    manager->signal_enumerator(argv[3], completion);
    return wait_for(done.get_future());
  }
  if (command == "list" && argc == 2) {
    std::promise<int> listed;
    Manager::get_domains([&listed](std::vector<Domain> domains, std::optional<foundation::Error> error) {
      for (const auto& domain : domains) std::cout << domain.identifier << "\t" << domain.display_name << "\n";
      listed.set_value(report(error));
    });
    return listed.get_future().get();
  }
  return 2;
}
