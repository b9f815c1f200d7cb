// The shell's one error type.
#pragma once

#include <string>
#include <utility>

namespace korvane_platform::shell {

struct Error {
  enum class Kind {
    WindowNotFound,   // no window with that label (any more)
    WindowExists,     // a window with that label is already open
    Backend,          // the backend could not do it
    InvalidArgument,  // bad accelerator, menu position, page argument, ...
    NotAllowed,       // the access checker refused a page command
    UnknownCommand,   // no handler or plugin took the command
    Io,               // a file or socket of a plugin
    Plugin,           // a plugin's own failure
  };

  Kind kind = Kind::Backend;
  std::string message;

  Error() = default;
  Error(Kind k, std::string m) : kind(k), message(std::move(m)) {}

  const std::string& text() const { return message; }
};

}  // namespace korvane_platform::shell
