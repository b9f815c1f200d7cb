#pragma once

#include <string>

#include "error.h"

namespace korvane_sync_core::watch {

// What a file watcher reports when it fails: its own description.
class WatcherError {
public:
    explicit WatcherError(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The engine's local-file error for a watcher failure: "local file: " and the
// watcher's text. It carries no errno (code 0): the failure is the watcher's.
Error io(const WatcherError& error);

}  // namespace korvane_sync_core::watch
