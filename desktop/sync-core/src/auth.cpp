/*
 * Carries out the sign-in calls: a code or a refresh token is traded for a pair of tokens, and an
 * access token is traded in two steps for a files session. Each call makes its own blocking
 * Client, whose send follows redirects by repeating once, which performs a single transfer.
 * libcurl's callbacks report back through the client's fields, so these are reset before a
 * transfer and read right after it. Failures fall into two kinds that callers can tell apart:
 * signed out, when the server refuses the credential, and unavailable for the rest.
 */
#include "auth.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>

#include "curl_global.h"

namespace korvane_sync_core::auth {

namespace {

namespace text {
constexpr std::string_view SIGN_IN_ENDED = "the sign-in ended";
constexpr std::string_view WORKSPACE_ANSWERED = "the workspace answered ";
constexpr std::string_view WORKSPACE_SAID_NO = "the workspace said no (";
constexpr std::string_view DRIVE_SAID_NO = "Drive said no (";
constexpr std::string_view HTTP_CLIENT = "an HTTP client";
// This text and the next spell out MAX_REDIRECTS and MAX_BODY, so a change to either limit needs a
// change here.
constexpr std::string_view TOO_MANY_REDIRECTS = "too many redirects (more than 10)";
constexpr std::string_view TOO_LARGE = "the answer is larger than 1 MiB";
constexpr std::string_view UNDECODABLE = "the answer isn't readable: ";
constexpr std::string_view FAILED_STATUS = "the answer was ";
constexpr std::string_view NOT_SENT_AGAIN = "the connection closed before the answer came; the request isn't sent again";
constexpr std::string_view NOT_TAKEN_IN = "couldn't take in the answer: ";

// OAuth requires this to equal the redirect address used when the code was requested; otherwise
// the server refuses the code.
constexpr std::string_view REDIRECT_URI = "korvane://oauth";
constexpr std::string_view CLIENT_ID = "korvane-desktop";
constexpr std::string_view TOKEN_PATH = "/oauth/token";
constexpr std::string_view ENGINE_TOKEN_PATH = "/api/v1/desktop/engine-token";
constexpr std::string_view FILES_PATH = "/files";
constexpr std::string_view EXCHANGE_PATH = "/api/v1/auth/exchange?as=bearer";
}  // namespace text

// Covers one whole send with all its redirects, not a single request. engine_session sends twice,
// so it can take up to twice as long.
constexpr std::chrono::milliseconds TIME_OUT{30'000};
constexpr int MAX_REDIRECTS = 10;
// Every answer here is a few hundred bytes; this only bounds memory.
constexpr std::size_t MAX_BODY = 1 << 20;

// "401 Unauthorized"
std::string status_line(int status) {
    // Beast maps a number it doesn't know to a placeholder reason, which is left out: 404 gives
    // "404 Not Found", while 599 gives just "599".
    auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
    std::string out = std::to_string(status);
    if (!reason.empty() && reason != "<unknown-status>") {
        out += ' ';
        out.append(reason.data(), reason.size());
    }
    return out;
}

// The reader's description without the bytes it last read: a truncated
// token answer would otherwise put part of a token into the message.
std::string undecodable(const json::ReadError& error) {
    std::string message = error.message;
    // This marker must match the wording of the JSON reader. If that wording changes, nothing is
    // cut and the bytes read last end up in the message.
    if (auto at = message.find("; last read: "); at != std::string::npos) {
        message.erase(at);
    }
    return std::string(text::UNDECODABLE) + message;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Two addresses share an origin when all three parts are equal, so a move from https to http on
// the same host counts as leaving it.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

// Parses with libcurl's own URL parser, so that an address is split here by the same rules as for
// the transfer. Gives nothing when the address can't be parsed or one of the three parts can't be
// found.
std::optional<Origin> origin_of_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* out = nullptr;
        if (curl_url_get(u.get(), which, &out, flags) != CURLUE_OK || out == nullptr) {
            return std::nullopt;
        }
        std::string s(out);
        curl_free(out);
        // Schemes and host names ignore case, so they are lowered before being compared. Only
        // ASCII letters change, whatever the locale.
        for (char& c : s) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return s;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    // Fills in the port that the scheme implies: an https address without a port gives 443 and
    // equals the same address with ":443" written out.
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) {
        return std::nullopt;
    }
    return Origin{*scheme, *host, *port};
}

// A POST without a form goes out with an empty body, as both calls of engine_session do. When send
// turns a request into a GET it clears the form as well, because once derives the content type
// from the form alone.
struct Request {
    bool post = true;
    std::string url;
    std::string bearer;          // empty: no authorization header
    std::optional<std::string> form;  // form-encoded body
};

// A blocking HTTP client for one sign-in call. It follows redirects like a
// browser-style client would (at most 10, 301/302/303 turn into a GET), but
// only within the origin it was sent to: the requests carry codes, verifiers
// and tokens, and no redirect may hand them to anyone else. A redirect to
// another origin is the answer.
class Client {
public:
    // Failures to set up libcurl count as unavailable: they say nothing about whether the sign-in
    // still holds.
    static AuthResult<Client> make() {
        if (!curl_global_init_once()) {
            return tl::unexpected(AuthError::unavailable(std::string(text::HTTP_CLIENT)));
        }
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) {
            return tl::unexpected(AuthError::unavailable(std::string(text::HTTP_CLIENT)));
        }
        Client client(std::move(curl));
        if (!client.fixed_settings()) {
            return tl::unexpected(AuthError::unavailable(std::string(text::HTTP_CLIENT)));
        }
        // Converting to the result type moves the client, after fixed_settings has already given
        // libcurl pointers into it. The move constructor has to set those again.
        return client;
    }

    // The final answer, or the client's description of why there is none.
    tl::expected<Answer, std::string> send(Request request) {
        // The deadline is fixed before the first request: if that one takes 20 s, a redirect that
        // follows has 10 s left.
        auto deadline = std::chrono::steady_clock::now() + TIME_OUT;
        auto first = origin_of_url(request.url);
        if (!first) {
            return tl::unexpected(std::string("not an address the client can take"));
        }
        for (int redirects = 0;; ++redirects) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Zero must not reach once, because libcurl takes a timeout of 0 as no limit. The cast
            // rounds down, so less than a millisecond left ends here too.
            if (left.count() <= 0) {
                return tl::unexpected(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
            }
            auto answer = once(request, left);
            if (!answer) {
                return answer;
            }
            int status = answer->status;
            bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
            char* location = nullptr;
            // With following turned off, libcurl still works out where the redirect leads and
            // makes a relative location absolute. A redirect status without a location is returned
            // as an ordinary answer.
            if (!redirect || curl_easy_getinfo(curl_.get(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
                location == nullptr) {
                return answer;
            }
            // The string belongs to the handle, so it is copied before the next transfer.
            std::string next(location);
            // A target that can't be parsed yields an empty optional, which differs from first and
            // so also makes the redirect the answer. The bearer needs no clearing further down
            // because the request stays within its origin.
            if (origin_of_url(next) != first) {
                return answer;
            }
            // Reached on the eleventh redirect, after ten have been followed. Because the origin
            // is checked first, a redirect elsewhere is still returned as the answer at this
            // point.
            if (redirects == MAX_REDIRECTS) {
                return tl::unexpected(std::string(text::TOO_MANY_REDIRECTS));
            }
            request.url = std::move(next);
            // 307 and 308 ask for the same method and body again, so the request is left as it is.
            if (status != 307 && status != 308) {
                request.post = false;
                request.form.reset();
            }
        }
    }

private:
    explicit Client(std::unique_ptr<CURL, CurlDeleter> curl) : curl_(std::move(curl)) {}

    // Settings that don't depend on the request. No user agent is set, and
    // verbose output stays off: it would print the authorization header.
    bool fixed_settings() {
        CURL* c = curl_.get();
        // NOSIGNAL keeps libcurl from using signals for timeouts, which matters in a program with
        // threads. Following is off because send checks the origin before it follows. The chain
        // stops at the first setting that fails, and make then gives up on the client.
        return curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Client::on_body) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEDATA, this) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Client::on_start) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_PREREQDATA, this) == CURLE_OK;
    }

    // Nothing may unwind through libcurl: running out of memory stops the
    // transfer and becomes the call's failure.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept {
        // Returning less than was offered makes libcurl end the transfer with a general write
        // error, so the flags set here tell once what really happened.
        auto* client = static_cast<Client*>(self);
        std::size_t n = size * count;
        // Checked before appending, so the body never grows past the limit: exactly 1048576 bytes
        // are accepted, one more is refused.
        if (client->body_.size() + n > MAX_BODY) {
            client->too_large_ = true;
            return 0;
        }
        try {
            client->body_.append(data, n);
        } catch (const std::exception& e) {
            client->failed_ = true;
            // Copied into a fixed array because building a string could run out of memory again.
            // Longer descriptions are cut to 199 characters.
            std::snprintf(client->failure_, sizeof client->failure_, "%s", e.what());
            return 0;
        }
        return n;
    }

    // libcurl would send the request again on a new connection when a
    // kept-alive one closes before any answer; the workspace may have
    // carried it out already (a one-use token spent), so it goes out once.
    static int on_start(void* self, char*, char*, int, int) noexcept {
        auto* client = static_cast<Client*>(self);
        // libcurl calls this when a connection is ready and before the request is sent on it. The
        // count starts from zero in each call of once, so a followed redirect isn't taken for a
        // repeat.
        if (++client->starts_ > 1) {
            client->sent_again_ = true;
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    // Performs one request without following redirects. Any HTTP status counts as success here; an
    // error means that no complete answer was received.
    tl::expected<Answer, std::string> once(const Request& request, std::chrono::milliseconds time_out) {
        CURL* c = curl_.get();
        Slist headers;
        auto add = [&](const std::string& line) {
            // On failure the old list is still valid and stays with headers, which frees it. On
            // success the result usually has the same head as before, so ownership is released
            // first; otherwise reset would free the list just extended.
            curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
            if (grown == nullptr) {
                return false;
            }
            (void)headers.release();
            headers.reset(grown);
            return true;
        };
        // An empty Expect: curl would otherwise wait for "100 Continue".
        bool ok = add("Expect:");
        if (!request.bearer.empty()) {
            ok = ok && add("Authorization: Bearer " + request.bearer);
        }
        if (request.form) {
            ok = ok && add("Content-Type: application/x-www-form-urlencoded");
        }
        if (!ok) {
            return tl::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
        }
        // The client is reused across redirects and calls, so whatever the previous transfer left
        // must go. That includes the body, which was moved out with the last answer.
        body_.clear();
        too_large_ = false;
        failed_ = false;
        starts_ = 0;
        sent_again_ = false;
        error_[0] = '\0';
        // A reference and not a copy: libcurl keeps the pointer set below, so the bytes must live
        // until the transfer is done.
        const std::string& body = request.form ? *request.form : EMPTY;
        CURLcode set = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
        if (set == CURLE_OK) set = curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        if (set == CURLE_OK) set = curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(time_out.count()));
        if (request.post) {
            if (set == CURLE_OK) set = curl_easy_setopt(c, CURLOPT_POST, 1L);
            // The size is given explicitly so that libcurl doesn't measure the body itself, and an
            // empty one is announced as 0 bytes.
            if (set == CURLE_OK) set = curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            if (set == CURLE_OK) set = curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        } else {
            // Drops the pointer to the form of an earlier POST, which send has since destroyed.
            // HTTPGET has to come second because setting POSTFIELDS also selects POST.
            if (set == CURLE_OK) set = curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
            if (set == CURLE_OK) set = curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        }
        // A setting that failed takes the same path as a failed transfer, with nothing sent.
        CURLcode done = set == CURLE_OK ? curl_easy_perform(c) : set;
        // The header list holds a bearer credential; curl must not keep a
        // pointer to it once it is freed.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        if (done != CURLE_OK) {
            // The client's own reasons come first, since libcurl's code would say only that a
            // callback stopped the transfer.
            if (too_large_) {
                return tl::unexpected(std::string(text::TOO_LARGE));
            }
            if (failed_) {
                return tl::unexpected(std::string(text::NOT_TAKEN_IN) + failure_);
            }
            if (sent_again_) {
                return tl::unexpected(std::string(text::NOT_SENT_AGAIN));
            }
            std::string description = curl_easy_strerror(done);
            // libcurl may leave the buffer empty, in which case the general description stands
            // alone.
            if (error_[0] != '\0') {
                description += ": ";
                description += error_;
            }
            return tl::unexpected(std::move(description));
        }
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return Answer{static_cast<int>(status), std::move(body_)};
    }

    // Static, so its address stays valid for as long as libcurl may hold it. A POST with a null
    // body pointer would make libcurl ask a read callback for the data instead.
    static inline const std::string EMPTY;

    std::unique_ptr<CURL, CurlDeleter> curl_;
    // Part of the object itself, so its address changes when the client moves.
    char error_[CURL_ERROR_SIZE] = {};
    std::string body_;
    bool too_large_ = false;
    bool failed_ = false;
    char failure_[200] = {};
    int starts_ = 0;
    bool sent_again_ = false;

public:
    // The write callback and error buffer point into the client.
    Client(Client&& other) noexcept : curl_(std::move(other.curl_)) {
        // Only the handle is carried over. The other fields start at their defaults, which is
        // enough because once resets them before they are used. The callbacks are static functions
        // and remain set; just the pointers to the object need renewing.
        if (curl_) {
            curl_easy_setopt(curl_.get(), CURLOPT_ERRORBUFFER, error_);
            curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, this);
            curl_easy_setopt(curl_.get(), CURLOPT_PREREQDATA, this);
        }
    }
    Client& operator=(Client&&) = delete;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() = default;
};

// application/x-www-form-urlencoded: unreserved bytes as they are, every
// other byte as %XX (space included, as "+").
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    auto encode = [&](std::string_view s) {
        // Unsigned, because a byte above 127 as a negative char would give a negative index into
        // HEX. "a b/c" becomes "a+b%2Fc", and a two-byte UTF-8 letter becomes two %XX groups.
        for (unsigned char c : s) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '*') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += HEX[c >> 4];
                out += HEX[c & 15];
            }
        }
    };
    for (const auto& [key, value] : pairs) {
        // A finished pair holds at least "=", so out is empty only before the first one, even if a
        // key is empty.
        if (!out.empty()) {
            out += '&';
        }
        encode(key);
        out += '=';
        encode(value);
    }
    return out;
}

// Sends a form to the token address. The origin is joined directly to a path that starts with "/",
// so it should not end in one. A call that gets no answer is unavailable; only the status, judged
// in tokens, can end the sign-in.
AuthResult<Tokens> token_call(std::string_view origin, std::string form) {
    auto client = Client::make();
    if (!client) {
        return tl::unexpected(std::move(client).error());
    }
    auto answer = client->send(Request{true, std::string(origin) + std::string(text::TOKEN_PATH), {}, std::move(form)});
    if (!answer) {
        return tl::unexpected(AuthError::unavailable(std::move(answer).error()));
    }
    return tokens(*answer);
}

}  // namespace

std::string AuthError::to_string() const {
    switch (kind_) {
    case Kind::SignedOut: return "signed out: " + text_;
    case Kind::Unavailable: return "unavailable: " + text_;
    }
    return text_;
}

json::Read<Tokens> Tokens::read(std::string_view body) {
    // Built once, on the first call. A name has to appear both here and in the list for
    // Fields::of, or its value isn't kept by the parse. The two readers below work the same way.
    static const json::Shape SHAPE = json::Shape::record({"access_token", "refresh_token"});
    auto value = json::parse(body, SHAPE);
    if (!value) return tl::unexpected(std::move(value).error());
    auto fields = json::Fields::of(*value, "token answer", {"access_token", "refresh_token"});
    if (!fields) return tl::unexpected(std::move(fields).error());
    auto access = fields->required_string("access_token");
    if (!access) return tl::unexpected(std::move(access).error());
    auto refresh = fields->required_string("refresh_token");
    if (!refresh) return tl::unexpected(std::move(refresh).error());
    return Tokens{std::move(*access), std::move(*refresh)};
}

json::Read<EngineToken> EngineToken::read(std::string_view body) {
    static const json::Shape SHAPE = json::Shape::record({"token"});
    auto value = json::parse(body, SHAPE);
    if (!value) return tl::unexpected(std::move(value).error());
    auto fields = json::Fields::of(*value, "engine token", {"token"});
    if (!fields) return tl::unexpected(std::move(fields).error());
    auto token = fields->required_string("token");
    if (!token) return tl::unexpected(std::move(token).error());
    return EngineToken{std::move(*token)};
}

json::Read<Exchanged> Exchanged::read(std::string_view body) {
    static const json::Shape SHAPE = json::Shape::record({"session", "user_id"});
    auto value = json::parse(body, SHAPE);
    if (!value) return tl::unexpected(std::move(value).error());
    auto fields = json::Fields::of(*value, "files session", {"session", "user_id"});
    if (!fields) return tl::unexpected(std::move(fields).error());
    auto session = fields->required_string("session");
    if (!session) return tl::unexpected(std::move(session).error());
    auto user_id = fields->required_string("user_id");
    if (!user_id) return tl::unexpected(std::move(user_id).error());
    return Exchanged{std::move(*session), std::move(*user_id)};
}

AuthResult<Tokens> tokens(const Answer& answer) {
    // A success status alone isn't enough: a body that can't be read, or lacks one of the tokens,
    // makes the call unavailable rather than signed out.
    if (answer.status >= 200 && answer.status <= 299) {
        auto read = Tokens::read(answer.body);
        if (!read) {
            return tl::unexpected(AuthError::unavailable(undecodable(read.error())));
        }
        return std::move(*read);
    }
    // A token endpoint reports a spent or expired code or refresh token with 400, so here it means
    // the same as 401. Other statuses, such as 403, 500 or a redirect handed back by send, leave
    // the sign-in standing.
    if (answer.status == 400 || answer.status == 401) {
        return tl::unexpected(AuthError::signed_out(std::string(text::SIGN_IN_ENDED)));
    }
    return tl::unexpected(AuthError::unavailable(std::string(text::WORKSPACE_ANSWERED) + std::to_string(answer.status)));
}

// Trades the authorization code for tokens. The verifier must be the one whose challenge went out
// with the authorization request. A code works once, which is why a lost connection must not
// repeat the call.
AuthResult<Tokens> redeem(std::string_view origin, std::string_view code, std::string_view verifier) {
    return token_call(origin, form_encode({{"grant_type", "authorization_code"},
                                           {"code", code},
                                           {"redirect_uri", text::REDIRECT_URI},
                                           {"code_verifier", verifier},
                                           {"client_id", text::CLIENT_ID}}));
}

// Tokens::read requires both tokens, so an answer with just an access token is reported as
// unavailable. The caller should keep the refresh token returned here in place of the one it
// passed in.
AuthResult<Tokens> refresh(std::string_view origin, std::string_view refresh_token) {
    return token_call(origin, form_encode({{"grant_type", "refresh_token"},
                                           {"refresh_token", refresh_token},
                                           {"client_id", text::CLIENT_ID}}));
}

// The access token buys a short-lived step, the engine token, which the files service then
// exchanges for a session. Both requests use one client, so the second may reuse the first
// connection, and a failure in either ends the call with nothing to undo on this side.
AuthResult<EngineSession> engine_session(std::string_view origin, std::string_view access_token) {
    auto client = Client::make();
    if (!client) {
        return tl::unexpected(std::move(client).error());
    }
    auto failed_status = [](int status) {
        return AuthError::unavailable(std::string(text::FAILED_STATUS) + status_line(status));
    };

    auto first = client->send(Request{true, std::string(origin) + std::string(text::ENGINE_TOKEN_PATH),
                                      std::string(access_token), std::nullopt});
    if (!first) {
        return tl::unexpected(AuthError::unavailable(std::move(first).error()));
    }
    // Either status means that the workspace refuses the access token, so the user has to sign in
    // again.
    if (first->status == 401 || first->status == 403) {
        return tl::unexpected(AuthError::signed_out(std::string(text::WORKSPACE_SAID_NO) + status_line(first->status) + ")"));
    }
    if (first->status >= 400 && first->status <= 599) {
        return tl::unexpected(failed_status(first->status));
    }
    auto engine_token = EngineToken::read(first->body);
    if (!engine_token) {
        return tl::unexpected(AuthError::unavailable(undecodable(engine_token.error())));
    }

    std::string files_url = std::string(origin) + std::string(text::FILES_PATH);
    auto second = client->send(Request{true, files_url + std::string(text::EXCHANGE_PATH),
                                       std::move(engine_token->token), std::nullopt});
    if (!second) {
        return tl::unexpected(AuthError::unavailable(std::move(second).error()));
    }
    // Unlike in the first step, 401 isn't included: it falls through to the next check and becomes
    // unavailable, so that a rejected engine token doesn't end the user's sign-in.
    if (second->status == 403) {
        return tl::unexpected(AuthError::signed_out(std::string(text::DRIVE_SAID_NO) + status_line(403) + ")"));
    }
    if (second->status >= 400 && second->status <= 599) {
        return tl::unexpected(failed_status(second->status));
    }
    auto exchanged = Exchanged::read(second->body);
    if (!exchanged) {
        return tl::unexpected(AuthError::unavailable(undecodable(exchanged.error())));
    }
    // files_url was copied into the request above, so it can be moved out here for the caller to
    // use with the session.
    return EngineSession{std::move(files_url), std::move(exchanged->session), std::move(exchanged->user_id)};
}

}  // namespace korvane_sync_core::auth
