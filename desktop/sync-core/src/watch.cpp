/*
 * Wraps a watcher's text in the engine's Error, errno 0.
 */
#include "watch.h"

namespace korvane_sync_core::watch {

Error io(const WatcherError& error) { return Error::file(0, error.text()); }

}  // namespace korvane_sync_core::watch
