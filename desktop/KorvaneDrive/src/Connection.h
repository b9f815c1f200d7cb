#pragma once

// One file-provider domain inside the extension process: it builds the
// domain's engine on the first request that needs it, runs each request's
// engine work, renews the engine session once when the engine reports that
// it is signed out, and turns engine failures into the platform's errors.
//
// Lock order: the connection's lock, then the engine object's mutex. The
// lock is held while the engine is built and while a session is renewed;
// bodies always run outside it.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <korvane_platform/fileprovider/types.h>
#include <korvane_platform/foundation/error.h>

#include "Shared.h"
#include "drive_sync.h"

namespace korvane_drive {

// An error meant for the platform, thrown by Connection::run.
class PlatformError : public std::exception {
public:
    explicit PlatformError(korvane_platform::foundation::Error error)
        : error_(std::move(error)), what_(error_.description()) {}
    const korvane_platform::foundation::Error& error() const { return error_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    korvane_platform::foundation::Error error_;
    std::string what_;
};

// The error a completion handler gets for whatever Connection::run threw:
// a platform error as it is; an engine or boundary error that run passes on
// unchanged in a domain of its own, its case as the code and its
// description as the localized description.
korvane_platform::foundation::Error ns_error(std::exception_ptr error);

class Connection {
public:
    explicit Connection(korvane_platform::fileprovider::Domain domain);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const korvane_platform::fileprovider::Domain& domain() const { return domain_; }
    // Read anew at each use.
    std::optional<Shared::Workspace> workspace() const;

    // Runs `body` with the engine on the calling thread, building the engine
    // first when there is none. Throws PlatformError, the engine
    // constructor's SyncError unchanged, or a body's error that is not a
    // SyncError unchanged.
    template <typename Body>
    std::invoke_result_t<Body&, DriveSync&> run(Body&& body) {
        std::uint64_t noted = 0;
        DriveSync& engine = take_engine(noted);
        try {
            return body(engine);
        } catch (const SyncError& error) {
            if (!error.is<SyncError::SignedOut>()) std::rethrow_exception(file_provider_error(std::current_exception()));
        } catch (...) {
            std::rethrow_exception(file_provider_error(std::current_exception()));
        }
        renew(engine, noted);
        try {
            return body(engine);
        } catch (...) {
            std::rethrow_exception(file_provider_error(std::current_exception()));
        }
    }

    // Engine errors become platform errors; any other error passes unchanged.
    static std::exception_ptr file_provider_error(std::exception_ptr error);

    // What the connection holds now (for tests and reports).
    bool has_engine() const;
    std::uint64_t session_generation() const;

private:
    // The engine, built when missing; notes the generation it was taken at.
    DriveSync& take_engine(std::uint64_t& noted);
    // After SignedOut: a new session unless another caller renewed since
    // `noted`.
    void renew(DriveSync& engine, std::uint64_t noted);
    // Throws PlatformError.
    EngineSession session();

    const korvane_platform::fileprovider::Domain domain_;
    mutable std::mutex lock_;
    std::unique_ptr<DriveSync> sync_;
    std::uint64_t session_generation_ = 0;
};

}  // namespace korvane_drive
