/*
 * Holds the engine of one File Provider domain and turns failures into errors for the platform.
 * take_engine builds the engine on first use and notes a generation number with it; renew gives an
 * engine a fresh session only if that number is still current. Both get the session from stored
 * sign-in data while holding lock_, so callers of these two sign in one at a time.
 * file_provider_error maps engine errors to platform ones, and ns_error flattens an exception into
 * a plain error value.
 */
#include "Connection.h"

#include <korvane_platform/foundation/misc.h>

namespace korvane_drive {
namespace {

namespace fileprovider = korvane_platform::fileprovider;
namespace foundation = korvane_platform::foundation;

constexpr std::string_view DEFAULT_DEVICE_NAME = "A Mac";
constexpr std::string_view SYNC_ERROR_DOMAIN = "KorvaneDrive.SyncError";
constexpr std::string_view BOUNDARY_ERROR_DOMAIN = "KorvaneDrive.BoundaryInternalError";
constexpr std::string_view OTHER_ERROR_DOMAIN = "KorvaneDrive.Error";

[[noreturn]] void fail(fileprovider::ErrorCode code) { throw PlatformError(fileprovider::make_error(code)); }

foundation::Error described(std::string_view domain, std::int64_t code, const std::string& text) {
    foundation::Error error{std::string(domain), code, {}};
    if (!text.empty()) error.user_info.emplace(std::string(foundation::LOCALIZED_DESCRIPTION_KEY), text);
    return error;
}

}  // namespace

foundation::Error ns_error(std::exception_ptr error) {
    try {
        // error must not be null, as rethrowing a null pointer is undefined. The handlers run from
        // specific to general: SyncError derives from std::exception and would lose its domain and
        // case code if that one came first.
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return e.error();
    } catch (const SyncError& e) {
        // The code is the variant index, so NotFound gives 2, not its wire number 3.
        return described(SYNC_ERROR_DOMAIN, static_cast<std::int64_t>(e.value().index()), e.error_description());
    } catch (const BoundaryInternalError& e) {
        return described(BOUNDARY_ERROR_DOMAIN, static_cast<std::int64_t>(e.error_case()), e.description());
    } catch (const std::exception& e) {
        return described(OTHER_ERROR_DOMAIN, 0, e.what());
    } catch (...) {
        return described(OTHER_ERROR_DOMAIN, 0, {});
    }
}

Connection::Connection(fileprovider::Domain domain) : domain_(std::move(domain)) {}

std::optional<Shared::Workspace> Connection::workspace() const { return Shared::workspace(domain_.identifier); }

bool Connection::has_engine() const {
    std::lock_guard guard(lock_);
    return sync_ != nullptr;
}

std::uint64_t Connection::session_generation() const {
    std::lock_guard guard(lock_);
    return session_generation_;
}

EngineSession Connection::session() {
    const auto workspace = Shared::workspace(domain_.identifier);
    if (!workspace) fail(fileprovider::ErrorCode::not_authenticated);
    const auto refresh_token = Shared::refresh_token(workspace->origin);
    if (!refresh_token) fail(fileprovider::ErrorCode::not_authenticated);
    // The texts of sign-in failures are dropped: they stay out of every
    // error the platform sees.
    try {
        const Tokens tokens = refresh_tokens(workspace->origin, *refresh_token);
        // The refresh token rotates with every refresh: keep the new one
        // before anything else can fail.
        Shared::keep(tokens.refresh_token, workspace->origin);
        return engine_session(workspace->origin, tokens.access_token);
    } catch (const AuthError& error) {
        // What a handler throws is not caught by the catch (...) beside it, so not_authenticated
        // gets out unchanged.
        if (error.is<AuthError::SignedOut>()) fail(fileprovider::ErrorCode::not_authenticated);
        fail(fileprovider::ErrorCode::server_unreachable);
    } catch (...) {
        fail(fileprovider::ErrorCode::server_unreachable);
    }
}

DriveSync& Connection::take_engine(std::uint64_t& noted) {
    // Held through sign-in and construction, so a second caller waits and then finds the engine
    // made. If a step throws, sync_ stays empty and the next call starts over.
    std::lock_guard guard(lock_);
    if (!sync_) {
        const auto store_path = Shared::store_path(domain_.identifier);
        // Checked before session(), so a missing path does not use up a token refresh.
        if (!store_path) fail(fileprovider::ErrorCode::not_authenticated);
        const EngineSession engine = session();
        const std::string device = foundation::localized_host_name().value_or(std::string(DEFAULT_DEVICE_NAME));
        // The constructor's error reaches the caller unchanged.
        sync_ = DriveSync::make(*store_path, engine.files_url, engine.session, device, engine.user_id);
        ++session_generation_;
    }
    // Read under the same lock that renew takes, so the number belongs to the session the engine
    // has at this moment.
    noted = session_generation_;
    return *sync_;
}

void Connection::renew(DriveSync& engine, std::uint64_t noted) {
    std::lock_guard guard(lock_);
    // Say two callers both noted 4: the first renews and moves to 5, the second finds 5 and
    // returns without another token refresh.
    if (session_generation_ != noted) return;  // renewed by another caller meanwhile
    const EngineSession renewed = session();
    engine.set_session(renewed.session);
    // Raised last, so a failed sign-in leaves the number unchanged and a later call with it tries
    // again.
    ++session_generation_;
}

std::exception_ptr Connection::file_provider_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SyncError& e) {
        // std::visit needs an overload for each case, so a case added to SyncError::Value does not
        // compile until it is mapped here.
        struct Mapping {
            foundation::Error operator()(const SyncError::SignedOut&) const {
                return fileprovider::make_error(fileprovider::ErrorCode::not_authenticated);
            }
            foundation::Error operator()(const SyncError::StartOver&) const {
                return fileprovider::make_error(fileprovider::ErrorCode::sync_anchor_expired);
            }
            foundation::Error operator()(const SyncError::NotFound&) const {
                return fileprovider::make_error(fileprovider::ErrorCode::no_such_item);
            }
            foundation::Error operator()(const SyncError::ReadOnly&) const {
                return foundation::Error{std::string(foundation::COCOA_ERROR_DOMAIN),
                                         foundation::FILE_WRITE_NO_PERMISSION_ERROR, {}};
            }
            foundation::Error operator()(const SyncError::ChangedElsewhere&) const {
                return fileprovider::make_error(fileprovider::ErrorCode::cannot_synchronize);
            }
            foundation::Error operator()(const SyncError::Refused& c) const {
                return foundation::cocoa_error(foundation::FILE_WRITE_UNKNOWN_ERROR, c.message);
            }
            foundation::Error operator()(const SyncError::Offline&) const {
                return fileprovider::make_error(fileprovider::ErrorCode::server_unreachable);
            }
            foundation::Error operator()(const SyncError::Local& c) const {
                return foundation::cocoa_error(foundation::FILE_WRITE_UNKNOWN_ERROR, c.message);
            }
        };
        return std::make_exception_ptr(PlatformError(std::visit(Mapping{}, e.value())));
    } catch (...) {
        // Anything but a SyncError goes back as the same pointer, PlatformError included, so
        // running a mapped error through again changes nothing.
        return error;
    }
}

}  // namespace korvane_drive
