// The serving side of enumerator signals: the process that serves the
// domains (the system host) listens on <runtime folder>/fileprovider.sock.
// Only processes of the same user are heard.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <tl/expected.hpp>

#include "korvane_platform/fileprovider/types.h"
#include "korvane_platform/foundation/error.h"

namespace korvane_platform::fileprovider {

// Called on the listener's thread for each signal; an error goes back to
// the signalling process's completion.
using SignalHandler = std::function<std::optional<foundation::Error>(
    const DomainIdentifier& domain, const ItemIdentifier& container)>;

class SignalListener {
 public:
  // Listens at the system socket path. Fails when another process already
  // listens there; a socket file left behind by a dead process is replaced.
  static tl::expected<std::unique_ptr<SignalListener>, foundation::Error> start(
      SignalHandler handler);
  static tl::expected<std::unique_ptr<SignalListener>, foundation::Error> start_at(
      std::filesystem::path socket_path, SignalHandler handler);

  // Stops listening and removes the socket file.
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  const std::filesystem::path& socket_path() const;

  struct State;

 private:
  explicit SignalListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvane_platform::fileprovider
