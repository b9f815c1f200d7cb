// The connection against the local workspace service through the real
// exports, with the refresh token in the keychain item the desktop app
// writes: building the engine, renewing sessions, and the errors it hands on.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include <korvane_platform/keychain/keychain.h>

#include "Connection.h"
#include "extension_support.h"
#include "workspace.h"

namespace {

using namespace korvane_drive;
using namespace extension_test;
namespace keychain = korvane_platform::keychain;
namespace kw = korvane_workspace;

// Has to equal the group the extension reads from its bundle, or its keychain query would miss the
// item placed here.
constexpr const char* GROUP = "KQ7RZ4M2XV.korvane.desktop";

// Uses EXPECT because ASSERT needs a function that returns void. The message is read from the
// result only when there is an error.
template <typename T>
T ok(kw::Result<T> result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return std::move(result).value();
}

// Describes one request to spoil, by method and path. The service answers with the status and
// message, or cuts the connection when drop is set; callers then pass 0 and "" for the other two.
kw::Fault fault(std::string method, std::string path, int status, std::string message, bool drop = false) {
    kw::Fault f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.status = status;
    f.message = std::move(message);
    f.drop = drop;
    return f;
}

// Keeps the exception as a pointer, so its exact type survives and the caller can rethrow it and
// tell a mapped error from one passed on unchanged.
template <typename F>
std::exception_ptr failure_of(F&& call) {
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    ADD_FAILURE() << "nothing thrown";
    return nullptr;
}

// For calls that should fail with a platform error. Another standard exception is recorded as a
// failure with its text, and the empty Error returned then differs from the expected one as well.
template <typename F>
foundation::Error platform_failure_of(F&& call) {
    const auto failure = failure_of(std::forward<F>(call));
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& e) {
        return e.error();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a platform error: " << e.what();
    }
    return {};
}

// Members are built in the order they are declared: the service must be running before its port
// can go into the identifier, and the identifier must be ready for the connection. Destruction
// runs the other way, so the connection goes before the service and the folders it uses. No token
// is stored at the start; a test that wants one calls place_token.
class ConnectionE2e : public testing::Test {
protected:
    // The item as korvane-desktop adds it after sign-in.
    void place_token(const std::string& token) {
        ASSERT_EQ(keychain::system().add(keychain::Item{"korvane.desktop.drive", ws_.origin(), GROUP, true,
                                                        keychain::Accessible::AfterFirstUnlockThisDeviceOnly,
                                                        foundation::utf8_bytes(token)}),
                  keychain::errSecSuccess);
    }
    // Reads the keychain directly and not through Shared, so the tests see the item itself and not
    // the extension's view of it.
    std::optional<std::string> stored_token() {
        auto value = keychain::system().copy_matching(
            keychain::Query{"korvane.desktop.drive", ws_.origin(), GROUP, true});
        if (!value) return std::nullopt;
        return std::string(value->begin(), value->end());
    }
    // Counts the log entries whose target begins with the token path. A build of the engine and a
    // renewal each add one, so this number shows how often the connection signed in.
    std::size_t refreshes_seen() const {
        std::size_t count = 0;
        for (const auto& entry : ws_.request_log())
            if (entry.target.rfind("/oauth/token", 0) == 0) ++count;
        return count;
    }
    std::string add_file(const std::string& name, std::string_view bytes) {
        return ok(ws_.add_file(alice_.id, kw::Place::personal(), name, bytes));
    }

    UserFolders folders_;
    kw::Workspace ws_;
    kw::SeededUser alice_ = ws_.add_user("Alice");
    std::string identifier_ = "127.0.0.1:" + std::to_string(ws_.port());
    Connection connection_{fileprovider::Domain{identifier_, "Korvane"}};
};

TEST_F(ConnectionE2e, NoTokenAsksForSignInThenTheTokenBuildsTheEngine) {
    const std::string file = add_file("a.txt", "a");
    // The token is stored under the service's origin, so the domain has to lead to exactly that
    // text for the lookup to succeed.
    EXPECT_EQ(connection_.workspace()->origin, ws_.origin());
    EXPECT_EQ(platform_failure_of([&] { connection_.run([&](DriveSync& engine) { return engine.item(file); }); }),
              provider_error(fileprovider::ErrorCode::not_authenticated));
    EXPECT_FALSE(connection_.has_engine());
    EXPECT_EQ(refreshes_seen(), 0u);

    // The same connection is used again: the earlier failure must not be remembered, and the next
    // run has to look for the token anew.
    place_token(alice_.refresh_token);
    EXPECT_EQ(connection_.run([&](DriveSync& engine) { return engine.item(file); }).id, file);
    EXPECT_TRUE(connection_.has_engine());
    // The first build counts as generation 1; each renewal adds one.
    EXPECT_EQ(connection_.session_generation(), 1u);
    EXPECT_TRUE(std::filesystem::exists(folders_.container() / "drive" / identifier_ / "sync.db"));
    // The token rotated, and the rotated one is what the item holds now.
    ASSERT_TRUE(stored_token().has_value());
    EXPECT_NE(stored_token(), alice_.refresh_token);

    // Later requests reuse the engine: no further sign-in call.
    connection_.run([](DriveSync& engine) { return engine.list("root:mine"); });
    EXPECT_EQ(refreshes_seen(), 1u);
}

// The token request succeeds and rotates the token, and only the exchange after it fails. The new
// token has to be stored between the two steps, or the item would still hold the used one.
TEST_F(ConnectionE2e, RotatedTokenIsKeptWhenTheEngineSessionFails) {
    place_token(alice_.refresh_token);
    struct Case {
        int status;
        fileprovider::ErrorCode code;
    };
    for (const Case& c : {Case{503, fileprovider::ErrorCode::server_unreachable},
                          Case{502, fileprovider::ErrorCode::server_unreachable}}) {
        const auto before = stored_token();
        // Each fault spoils a single request: the run after the loop succeeds although no faults
        // are cleared.
        ws_.add_fault(fault("POST", "/auth/exchange", c.status, "not now"));
        EXPECT_EQ(platform_failure_of([&] { connection_.run([](DriveSync& engine) { return engine.anchor(); }); }),
                  provider_error(c.code))
            << c.status;
        EXPECT_FALSE(connection_.has_engine());
        EXPECT_NE(stored_token(), before) << c.status;
    }
    // The kept token is the one that still works.
    EXPECT_FALSE(connection_.run([](DriveSync& engine) { return engine.anchor(); }).empty());
    // The two failed builds don't count as generations.
    EXPECT_EQ(connection_.session_generation(), 1u);
}

TEST_F(ConnectionE2e, SignInFailuresOfTheBuild) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        fileprovider::ErrorCode code;
    };
    // The order matters. The stale token stored by the first case stays in the keychain, and
    // without some token the other two would end before the request they spoil.
    const Case cases[] = {
        {"stale token", [&] { place_token("stale"); }, fileprovider::ErrorCode::not_authenticated},
        {"refresh unavailable",
         [&] { ws_.add_fault(fault("POST", "/oauth/token", 503, "down")); },
         fileprovider::ErrorCode::server_unreachable},
        {"refresh dropped", [&] { ws_.add_fault(fault("POST", "/oauth/token", 0, "", true)); },
         fileprovider::ErrorCode::server_unreachable},
    };
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_EQ(platform_failure_of([&] { connection_.run([](DriveSync& engine) { return engine.anchor(); }); }),
                  provider_error(c.code))
            << c.name;
        EXPECT_FALSE(connection_.has_engine()) << c.name;
    }
}

TEST_F(ConnectionE2e, DomainThatNamesNoFolderAsksForSignInAndMakesNothing) {
    // A good token is in place, so the missing sign-in can only come from the identifier. Its
    // slash leaves it without a workspace, and the connection stops before any request or folder.
    place_token(alice_.refresh_token);
    Connection slashed(fileprovider::Domain{"127.0.0.1/x", "Korvane"});
    EXPECT_EQ(platform_failure_of([&] { slashed.run([](DriveSync& engine) { return engine.anchor(); }); }),
              provider_error(fileprovider::ErrorCode::not_authenticated));
    EXPECT_FALSE(std::filesystem::exists(folders_.container() / "drive"));
    EXPECT_EQ(refreshes_seen(), 0u);
}

TEST_F(ConnectionE2e, StoreThatCantBeOpenedGivesTheConstructorsError) {
    place_token(alice_.refresh_token);
    // Makes sure the obstacle below is put where the extension will look for its database.
    ASSERT_EQ(Shared::container(), folders_.container());
    // A folder under the database's name can't be opened as a file, so the engine's constructor
    // fails. Its SyncError arrives as it is, unlike one thrown by a body, which is mapped to a
    // platform error.
    std::filesystem::create_directories(folders_.container() / "drive" / identifier_ / "sync.db");
    const auto failure = failure_of([&] { connection_.run([](DriveSync& engine) { return engine.anchor(); }); });
    try {
        std::rethrow_exception(failure);
    } catch (const SyncError& e) {
        EXPECT_TRUE(e.is<SyncError::Local>()) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not the constructor's SyncError: " << e.what();
    }
    EXPECT_FALSE(connection_.has_engine());
}

TEST_F(ConnectionE2e, ExpiredSessionIsRenewedOnceAndTheBodyRetried) {
    place_token(alice_.refresh_token);
    const std::string file = add_file("a.txt", "a");
    connection_.run([](DriveSync& engine) { return engine.anchor(); });
    // Only the sessions end; the refresh token stays good, so a renewal can succeed.
    ws_.expire_sessions(alice_.id);

    int calls = 0;
    const Item got = connection_.run([&](DriveSync& engine) {
        ++calls;
        return engine.item(file);
    });
    EXPECT_EQ(got.id, file);
    // The first call fails on the expired session and the second runs after the renewal. The build
    // and the renewal make two sign-ins and two generations.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(connection_.session_generation(), 2u);
    EXPECT_EQ(refreshes_seen(), 2u);
}

TEST_F(ConnectionE2e, TwoBodiesFailingAtOneGenerationCauseOneRenewal) {
    place_token(alice_.refresh_token);
    const std::string file = add_file("a.txt", "a");
    connection_.run([](DriveSync& engine) { return engine.anchor(); });
    // Drops the sign-in of the build from the log, so the count at the end covers renewals alone.
    ws_.clear_request_log();
    ws_.expire_sessions(alice_.id);

    // Both bodies take the engine, and both fail, before either renews.
    std::latch taken(2), failed(2);
    std::atomic<int> calls{0};
    auto body = [&](DriveSync& engine) {
        // Counted per thread, so each thread meets the latches on its first call only. The retry
        // must stay away from them: they are used up by then, and arriving once more is not
        // allowed.
        thread_local int attempt = 0;
        ++calls;
        if (attempt++ == 0) {
            taken.arrive_and_wait();
            try {
                return engine.item(file);
            } catch (...) {
                // Holds the first failure back until the other body has failed too. Otherwise one
                // thread could renew early and the other would simply succeed on the new session.
                failed.arrive_and_wait();
                throw;
            }
        }
        return engine.item(file);
    };
    std::vector<std::string> got(2);
    std::thread a([&] { got[0] = connection_.run(body).id; });
    std::thread b([&] { got[1] = connection_.run(body).id; });
    a.join();
    b.join();
    EXPECT_EQ(got, (std::vector<std::string>{file, file}));
    // Two threads with two attempts each make four calls. The thread that comes second to the
    // renewal finds the generation already moved on and retries without a sign-in of its own.
    EXPECT_EQ(calls.load(), 4);
    EXPECT_EQ(refreshes_seen(), 1u);
    EXPECT_EQ(connection_.session_generation(), 2u);
}

TEST_F(ConnectionE2e, SignedOutTwiceAsksForSignIn) {
    place_token(alice_.refresh_token);
    int calls = 0;
    EXPECT_EQ(platform_failure_of([&] {
                  connection_.run([&](DriveSync&) -> int {
                      // Fails whatever the session is like, so the renewal succeeds but doesn't
                      // help. The second signed-out error is mapped and not answered with another
                      // renewal, which keeps a hopeless request from looping.
                      ++calls;
                      throw SyncError::signed_out();
                  });
              }),
              provider_error(fileprovider::ErrorCode::not_authenticated));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(connection_.session_generation(), 2u);
}

TEST_F(ConnectionE2e, RenewalThatFailsGivesItsOwnError) {
    place_token(alice_.refresh_token);
    // Builds the engine first; otherwise the fault would strike the build and not the renewal.
    connection_.run([](DriveSync& engine) { return engine.anchor(); });
    ws_.add_fault(fault("POST", "/oauth/token", 503, "down"));
    int calls = 0;
    EXPECT_EQ(platform_failure_of([&] {
                  connection_.run([&](DriveSync&) -> int {
                      ++calls;
                      throw SyncError::signed_out();
                  });
              }),
              provider_error(fileprovider::ErrorCode::server_unreachable));
    // The body isn't retried after a failed renewal, and the caller gets the renewal's error in
    // place of the body's signed-out one. The generation stays at 1.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(connection_.session_generation(), 1u);
}

TEST_F(ConnectionE2e, ErrorsOfTheEngineReachTheCallerMapped) {
    place_token(alice_.refresh_token);
    const std::string file = add_file("a.txt", "a");
    // With the engine already built, the faults and errors below belong to the bodies alone.
    connection_.run([&](DriveSync& engine) { return engine.item(file); });
    const std::string cocoa(foundation::COCOA_ERROR_DOMAIN);
    const std::string description(foundation::LOCALIZED_DESCRIPTION_KEY);
    struct Case {
        const char* name;
        std::function<void(DriveSync&)> body;
        foundation::Error expected;
    };
    const Case cases[] = {
        {"not found", [](DriveSync& e) { e.item("no-such-node"); },
         provider_error(fileprovider::ErrorCode::no_such_item)},
        {"read only", [](DriveSync& e) { e.create("root:shared", "x", true, std::nullopt); },
         foundation::Error{cocoa, 513, {}}},
        {"offline",
         [&](DriveSync& e) {
             // The status decides the mapping: a 500 from the same path counts as an unreachable
             // server, while the 422 below is a refusal whose message becomes the description
             // shown to the user.
             ws_.add_fault(fault("GET", "/api/v1/nodes", 500, "boom"));
             e.list("root:mine");
         },
         provider_error(fileprovider::ErrorCode::server_unreachable)},
        {"refused",
         [&](DriveSync& e) {
             ws_.add_fault(fault("GET", "/api/v1/nodes", 422, "too many items here"));
             e.list("root:mine");
         },
         foundation::Error{cocoa, 512, {{description, "too many items here"}}}},
        {"changed elsewhere", [](DriveSync&) { throw SyncError::changed_elsewhere(); },
         provider_error(fileprovider::ErrorCode::cannot_synchronize)},
        {"start over", [](DriveSync&) { throw SyncError::start_over(); },
         provider_error(fileprovider::ErrorCode::sync_anchor_expired)},
        {"local", [](DriveSync&) { throw SyncError::local("disk full"); },
         foundation::Error{cocoa, 512, {{description, "disk full"}}}},
        {"platform error of the caller", [](DriveSync&) { throw PlatformError(foundation::cocoa_error(4, "gone")); },
         foundation::cocoa_error(4, "gone")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform_failure_of([&] { connection_.run(c.body); }), c.expected) << c.name;
    }
    // Any other error passes as it was.
    const auto other = failure_of([&] { connection_.run([](DriveSync&) { throw std::runtime_error("mine"); }); });
    try {
        std::rethrow_exception(other);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "mine");
    } catch (...) {
        ADD_FAILURE() << "changed on the way";
    }
    // None of these errors is a signed-out one, so none caused a renewal.
    EXPECT_EQ(connection_.session_generation(), 1u);
}

}  // namespace
