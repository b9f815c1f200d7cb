/*
 * Turns calls for listing, reading, changing, downloading and uploading files into HTTP requests
 * on one libcurl handle, and turns the answers into model values or an Error. A public method
 * fills a Request and hands it to Impl::send, whose callbacks sort the incoming headers and body
 * into an Answer and note in a Transfer why they stopped. Uploads follow the tus protocol: a POST
 * or a HEAD finds the address and offset, PATCH requests carry the content, and a GET fetches the
 * finished node. One lock covers the handle and its time limits, another the session, so the
 * session can be replaced while a transfer runs.
 */
#include "remote.h"

#include "curl_global.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

namespace korvane_sync_core::remote {

// Parses the text, picks the field, requires an array and reads the nodes, in that order, and
// returns the first error met. Http::list puts a fixed text in place of that error.
json::Read<Items> Items::read(std::string_view body) {
    static const json::Shape SHAPE = json::Shape::record_with({{"items", json::Shape::array_of(model::NodeJson::shape())}});
    auto value = json::parse(body, SHAPE);
    if (!value) {
        return tl::unexpected(std::move(value).error());
    }
    auto fields = json::Fields::of(*value, "listing", {"items"});
    if (!fields) {
        return tl::unexpected(std::move(fields).error());
    }
    auto array = fields->required_array("items");
    if (!array) {
        return tl::unexpected(std::move(array).error());
    }
    // The first star unwraps the result, the second follows what it holds to the array.
    auto nodes = model::NodeJson::read_list(**array);
    if (!nodes) {
        return tl::unexpected(std::move(nodes).error());
    }
    return Items{std::move(*nodes)};
}

}  // namespace korvane_sync_core::remote

// ---------------------------------------------------------------------------
// The client over libcurl.

namespace korvane_sync_core::remote {

namespace {

// The most one PATCH carries, and so the most of a file that send_chunks holds in memory at a
// time.
constexpr std::size_t CHUNK = 8 * 1024 * 1024;
// An error answer's body is kept this far; its "message" is read from that.
constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;
// What a callback keeps of a failure's description.
constexpr std::size_t FAILURE_TEXT = 200;
// What a write callback returns to end the transfer.
constexpr std::size_t STOP = 0;

namespace text {
// Followed by the status number, as in "the server answered 503".
constexpr const char* SERVER_ANSWERED = "the server answered ";
// Compared, not shown: from_status looks for these words in a 409's message to tell a conflict
// from other refusals. They have to match what the service writes.
constexpr const char* CHANGED_ELSEWHERE = "changed elsewhere";
constexpr const char* WHOLE_FILE = "the server sent the whole file";
constexpr const char* GOT_SHORTER = "the file got shorter while it was being sent";
constexpr const char* NO_UPLOAD_ADDRESS = "no upload address";
constexpr const char* OTHER_HOST = "upload address is on a different host";
constexpr const char* INVALID_ADDRESS = "invalid upload address";
constexpr const char* NOT_A_FILE = "the upload didn't become a file";
constexpr const char* UNDECODABLE = "error decoding response body";
// The limit applied is MAX_JSON_ANSWER; when that changes, this text has to change with it.
constexpr const char* TOO_LARGE = "the answer is larger than 64 MiB";
constexpr const char* NOT_SENT_AGAIN = "the connection closed before the answer came; the request isn't sent again";
constexpr const char* NOT_TAKEN_IN = "couldn't take in the answer: ";
// Sent as tus-resumable with the HEAD, POST and PATCH requests of an upload.
constexpr const char* TUS_VERSION = "1.0.0";
}  // namespace text

// Independent of the locale, and bytes outside A to Z stay as they are, so names compare alike on
// every system.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Header values are used only when they are printable ASCII.
bool visible_ascii(std::string_view value) {
    // Tab is the one control character let through. An empty value passes too, so a caller that
    // needs content has to check for it.
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b < 0x7F) || b == '\t';
    });
}

// Decimal that fits 64 bits; one leading "+" is allowed.
std::optional<std::uint64_t> parse_offset(std::string_view text) {
    // std::from_chars takes no "+", so it is removed first. The digit check then refuses a lone
    // "+", "++5" and "-1".
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow ends here: 18446744073709551616, one more than 64 bits hold, gives no value instead
    // of a wrapped one.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The characters path_segment leaves alone. form_encode has its own set: it encodes "~", which is
// kept here, and keeps "*", which isn't.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Writes the high four bits first, in capitals: a slash, 0x2F, becomes "%2F". The parameter is
// unsigned because a negative char would index outside HEX.
void percent(std::string& out, unsigned char c) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0x0F];
}

// application/x-www-form-urlencoded, as browsers and the URL standard write it.
std::string form_encode(std::string_view value) {
    // Works byte by byte, so a UTF-8 letter of two bytes becomes two escapes. "a b&c" becomes
    // "a+b%26c".
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            percent(out, c);
        }
    }
    return out;
}

using Query = std::vector<std::pair<std::string, std::string>>;

// The URL passed in must not have a query yet, because the first pair is joined with "?". An empty
// query leaves it unchanged; limit 50 and since "a b" add "?limit=50&since=a+b".
std::string with_query(std::string url, const Query& query) {
    char joiner = '?';
    for (const auto& [key, value] : query) {
        url += joiner;
        url += form_encode(key);
        url += '=';
        url += form_encode(value);
        joiner = '&';
    }
    return url;
}

// Request bodies: compact, keys sorted (nlohmann's objects are sorted maps).
Result<std::string> json_body(const nlohmann::json& body) {
    // dump() checks the encoding while it writes and throws on a bad byte. The exception is turned
    // into a Result here, before anything is sent.
    try {
        return body.dump();
    } catch (const nlohmann::json::exception&) {
        // Only invalid UTF-8 in a text gets here.
        return Unexpected(Error::refused("a text to send is not valid UTF-8"));
    }
}

// A drive's top level is named by its scope with an explicit null parent, a folder by its id alone
// without a scope.
nlohmann::json destination_fields(const Destination& dest) {
    nlohmann::json body = nlohmann::json::object();
    switch (dest.type) {
    case Destination::Type::Personal:
        body["parent_id"] = nullptr;
        body["scope"] = "personal";
        break;
    case Destination::Type::Company:
        body["parent_id"] = nullptr;
        body["scope"] = "shared";
        break;
    case Destination::Type::Folder: body["parent_id"] = dest.folder_id; break;
    }
    return body;
}

// The same choice for a URL, where there is no null: at the top level the parent is left out and
// only the scope is sent.
Query destination_query(const Destination& dest) {
    switch (dest.type) {
    case Destination::Type::Personal: return {{"scope", "personal"}};
    case Destination::Type::Company: return {{"scope", "shared"}};
    case Destination::Type::Folder: return {{"parent_id", dest.folder_id}};
    }
    // Reached only if the type holds a value outside its enumerators.
    return {};
}

}  // namespace

// Finding no message isn't a failure: a body that isn't JSON, lacks the field or has something
// other than text there gives an empty string. The status still decides the kind of error.
std::string error_message(std::string_view body, bool cut) {
    static const json::Shape SHAPE = json::Shape::record({"message"});
    // A cut body ends in the middle of its JSON, which a parser of whole documents can't accept,
    // so it is read as a prefix.
    auto value = cut ? json::parse_prefix(body, SHAPE) : json::parse(body, SHAPE);
    if (!value) return {};
    auto fields = json::Fields::of(*value, "error answer", {"message"});
    if (!fields) return {};
    const json::Value* message = fields->find("message");
    if (message == nullptr || message->type != json::Value::Type::String) return {};
    return message->string;
}

namespace {

// The status picks the kind of error, and callers act on the kind: resume() starts a new upload
// after some kinds and gives up after others. The message is kept only for refusals.
Error from_status(long status, std::string message) {
    switch (status) {
    case 401: return Error::signed_out();
    case 403: return Error::read_only();
    case 404: return Error::not_found();
    case 409:
        if (message.find(text::CHANGED_ELSEWHERE) != std::string::npos) return Error::changed_elsewhere();
        return Error::refused(std::move(message));
    case 410: return Error::start_over();
    default: break;
    }
    // A 429 is a refusal with its message. What is left, such as 503, or 302 because redirects
    // aren't followed, counts as offline.
    if (status >= 400 && status <= 499) return Error::refused(std::move(message));
    return Error::offline(text::SERVER_ANSWERED + std::to_string(status));
}

// Frees the list from its head, along with the copies of the lines that curl_slist_append made.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Cleaning up the handle also closes the connections it kept alive.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// What to do with a 2xx answer's body.
enum class Keep : std::uint8_t { Body, Nothing, Stream };

// Describes one call to Impl::send. It owns the URL and the headers but not the body or the sink,
// which have to live until send returns.
struct Request {
    const char* method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "name: value"
    // No value means no body was given; a POST then goes out with an empty one.
    std::optional<std::string_view> body;
    Keep keep = Keep::Body;
    // For Keep::Stream.
    Sink* sink = nullptr;
    bool must_be_partial = false;  // a range was asked: only 206 may write
    // File contents go up or down: the stall rule applies instead of the
    // floor for JSON answers.
    bool content = false;
};

// What send() hands back after a 2xx. The headers are those of the last answer, since interim ones
// are dropped.
struct Answer {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, trimmed values
    // Bytes the sink accepted; stays 0 unless the request used Keep::Stream.
    std::uint64_t streamed = 0;

    // The header's value when present and printable ASCII.
    std::optional<std::string> header(std::string_view name) const {
        // The name has to be given in lower case, as take_header stored it. With duplicates the
        // first one counts, and if that one isn't printable the search ends without a value.
        for (const auto& [key, value] : headers) {
            if (key == name) {
                if (!visible_ascii(value)) return std::nullopt;
                return value;
            }
        }
        return std::nullopt;
    }
};

// State of one transfer, seen by the callbacks.
struct Transfer {
    CURL* easy = nullptr;
    const Request* request = nullptr;
    Answer* answer = nullptr;
    long status = 0;  // of the answer whose body is arriving
    int starts = 0;   // how often libcurl began to send the request
    // The flags from here on hold the actual reason for a stop. libcurl reports only that a
    // callback aborted or a write failed, so send() looks at them before the result code.
    bool sent_again_refused = false;
    bool error_body_cut = false;
    bool too_large = false;
    bool whole_file = false;
    std::optional<Error> sink_error;
    // An exception caught in a callback, by its description.
    bool callback_failed = false;
    // A fixed buffer, so a failure can be noted without allocating, even when the failure is that
    // memory ran out.
    char failure[FAILURE_TEXT] = {};

    void note_failure(const char* what) noexcept {
        callback_failed = true;
        // Longer texts are cut to 199 characters, which leaves room for the final zero byte.
        std::snprintf(failure, sizeof failure, "%s", what);
    }
};

// Nothing may unwind through libcurl: a throwing callback (a caller's sink,
// or memory running out) records the failure and stops the transfer, and
// the handle stays usable.
template <typename F>
std::size_t guarded(Transfer* t, F&& f) noexcept {
    // Passes on the byte count that f returns. libcurl takes any other count than the one it
    // delivered as an error, which is how STOP ends the transfer.
    try {
        return f();
    } catch (const std::exception& e) {
        t->note_failure(e.what());
    } catch (...) {
        t->note_failure("an unknown failure");
    }
    return STOP;
}

std::size_t take_header(Transfer* t, std::string_view line);
std::size_t take_body(Transfer* t, const char* data, std::size_t n);

// libcurl sends a request again on a new connection when a kept-alive one
// closes before any answer. The service may have carried it out already,
// so a request goes out at most once.
int on_start(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    // The count belongs to one Transfer, so each send() starts from 0. The first start is let
    // through, and a second one within the same call is aborted before the request goes out.
    if (++t->starts > 1) {
        t->sent_again_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The line has no final zero byte, so its length has to come from the two factors. The view is
    // valid only during the callback.
    return guarded(t, [&] { return take_header(t, std::string_view(data, size * count)); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return guarded(t, [&] { return take_body(t, data, size * count); });
}

// Returns the full length in every case, so a line it can't use is skipped and doesn't end the
// transfer.
std::size_t take_header(Transfer* t, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // A new status line: interim answers' headers are dropped.
        t->answer->headers.clear();
        // A status line without readable digits leaves 0 here, and take_body then treats the body
        // as that of an error.
        t->status = 0;
        auto space = line.find(' ');
        // In "HTTP/1.1 200 OK" the space is at 8 and the digits at 9 to 11, so the line needs at
        // least 12 characters. Searching for the space also covers "HTTP/2 200", where it is at 6.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            std::from_chars(line.data() + space + 1, line.data() + space + 4, t->status);
        }
        return line.size();
    }
    auto colon = line.find(':');
    // The blank line that ends the headers leaves here.
    if (colon == std::string_view::npos) return line.size();
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    // Only the first colon separates, so a location keeps the colons of its own address.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // The line arrives with its CR and LF, which would otherwise end up in the value and fail the
    // check for printable text.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n')) {
        value.remove_suffix(1);
    }
    // Repeated headers are all kept, in the order they came.
    t->answer->headers.emplace_back(std::move(name), std::string(value));
    return line.size();
}

// Goes by the status of the answer now arriving: outside 2xx the bytes are kept as error text
// whatever the request asked for, so an error page never reaches the sink.
std::size_t take_body(Transfer* t, const char* data, std::size_t n) {
    const long status = t->status;
    if (status < 200 || status > 299) {
        // What is kept never passes the limit, so this can't wrap. With 60 KiB kept and 16 KiB
        // arriving, room is 4 KiB: those are added and the transfer stops.
        const std::size_t room = ERROR_BODY_LIMIT - t->answer->body.size();
        if (n > room) {
            // The message is read from what was kept; the rest isn't needed.
            t->answer->body.append(data, room);
            t->error_body_cut = true;
            return STOP;
        }
        t->answer->body.append(data, n);
        return n;
    }
    switch (t->request->keep) {
    case Keep::Body:
        // Compares with the room left instead of adding the two sizes, so the sum can't overflow.
        // This bounds the memory an answer can take.
        if (n > MAX_JSON_ANSWER - t->answer->body.size()) {
            t->too_large = true;
            return STOP;
        }
        t->answer->body.append(data, n);
        return n;
    // The bytes are dropped but reported as taken; a smaller count would end the transfer as an
    // error.
    case Keep::Nothing: return n;
    case Keep::Stream:
        // Any other 2xx may carry the file from its first byte, which would be written as if it
        // were the range. Checked before the sink sees anything.
        if (t->request->must_be_partial && status != 206) {
            t->whole_file = true;
            return STOP;
        }
        // Pieces written before a failure stay in the sink, and streamed counts only the writes
        // that succeeded.
        if (auto written = t->request->sink->write(data, n); !written) {
            t->sink_error = std::move(written).error();
            return STOP;
        }
        t->answer->streamed += n;
        return n;
    }
    return STOP;
}

// Gives libcurl's general text for the code, and adds the detail from the error buffer in brackets
// when there is one.
std::string curl_failure(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail != nullptr && detail[0] != '\0') {
        std::string_view d(detail);
        while (!d.empty() && d.back() == '\n') d.remove_suffix(1);
        text += " (";
        text += d;
        text += ")";
    }
    return text;
}

}  // namespace

// Holds the state behind Http. Mutexes can't be moved, so they live here behind a pointer and Http
// itself stays movable. send() takes client_lock first and session_lock inside it; code that needs
// both has to keep that order.
class Http::Impl {
public:
    // Has no slash at the end: make() strips it, and api() relies on that.
    std::string files_url;
    std::string user_agent;

    std::mutex client_lock;  // one transfer at a time on the one handle
    Easy easy;
    // This and the limits below are read by send() under client_lock, and the setters take the
    // same lock.
    long stall_seconds = 120;
    long connect_ms = 120'000;
    // A JSON answer slower than this, averaged over the window, ends the call.
    long floor_bytes_per_second = 1024;
    long floor_seconds = 60;

    // Held only while the session is copied or replaced, never during a transfer.
    std::mutex session_lock;
    std::string session;

    // Overwrites the session before its memory is given back. A plain memset just before a free
    // may be optimised away, OPENSSL_cleanse isn't.
    ~Impl() { OPENSSL_cleanse(session.data(), session.size()); }

    // The path has to begin with a slash and be encoded already; it is appended as it stands.
    std::string api(std::string_view path) const { return files_url + "/api/v1" + std::string(path); }

    // Sends one request with the current session and maps the answer.
    Result<Answer> send(const Request& request);
    // Sends and reads the answer as one node.
    Result<model::RemoteItem> node(const Request& request);
    Result<model::RemoteItem> tus(const Query& query, const std::vector<std::pair<std::string, std::string>>& metadata,
                                  Source& source, std::uint64_t length, Resume& resume);
    Result<model::RemoteItem> send_chunks(const std::string& address, std::uint64_t offset,
                                          std::optional<std::string> node_id, Source& source, std::uint64_t length);
    // Resumes a kept upload; none when resuming gives up.
    std::optional<Result<model::RemoteItem>> resume(const std::string& location, Source& source, std::uint64_t length);
    Result<model::RemoteItem> get(const model::ItemId& id);
};

// Holds client_lock until the answer is complete, so calls from several threads wait for each
// other. The sink is called inside that time: one that made a request on the same client would
// wait for itself.
Result<Answer> Http::Impl::send(const Request& request) {
    std::lock_guard client(client_lock);
    std::string authorization = "authorization: Bearer ";
    {
        // Copied under its own lock, which is released before any network work. A session set
        // later applies from the next request.
        std::lock_guard guard(session_lock);
        authorization += session;
    }

    CURL* handle = easy.get();
    // Resetting keeps the live connections, so keep-alive survives.
    curl_easy_reset(handle);

    // libcurl keeps only a pointer to the list, so it has to live until the transfer is over.
    Slist headers;
    auto add = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        // On failure the old list is untouched and still owned. On success the old head is part of
        // the new list, so it is released, not freed, before the new one is taken.
        if (grown != nullptr) {
            (void)headers.release();
            headers.reset(grown);
        }
        return grown != nullptr;
    };
    bool added = add(authorization);
    // The list has its own copy of the line by now, so this one can be overwritten.
    OPENSSL_cleanse(authorization.data(), authorization.size());
    // Without this libcurl waits a second before every body over 1 MiB.
    added = added && add("Expect:");
    // After a first failure nothing more is added, so one check after the loop is enough.
    for (const auto& line : request.headers) added = added && add(line);
    if (!added) return Unexpected(Error::offline("out of memory building the request"));

    // The callbacks reach both of these through pointers to this stack frame, which is why the
    // handle's pointers are cleared after the call.
    Answer answer;
    Transfer transfer;
    transfer.easy = handle;
    transfer.request = &request;
    transfer.answer = &answer;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    // libcurl knows other schemes too, such as file; an address using one of them is refused.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx comes back as an ordinary answer and ends as an error in from_status. A followed
    // redirect would also count as a second start in on_start.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this libcurl may use signals for its time limits, which doesn't suit a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    if (request.content) {
        // A stall, not a long transfer, ends the call.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // With a limit of 1 byte per second, the call ends once practically nothing has moved for
        // this long, however long the whole transfer takes.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    } else {
        // A JSON answer that trickles in would hold the engine for ever.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, floor_bytes_per_second);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, floor_seconds);
    }
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_start);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

    const std::string_view method = request.method;
    if (method == "HEAD") {
        // A HEAD made by changing only the method name would wait for the body that content-length
        // announces.
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        // CURLOPT_POST picks POST by itself. For PATCH and DELETE only the method name on the wire
        // is replaced.
        if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method);
        if (request.body || method == "POST") {
            // The POST that creates an upload has no body and goes out with length 0. The pointer
            // must not be null, or libcurl would ask its read callback for the body.
            std::string_view body = request.body.value_or(std::string_view{});
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            // Not copied: the caller's buffer lives until the call returns.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data() != nullptr ? body.data() : "");
            // The explicit size lets file contents include zero bytes; without it libcurl would
            // measure the body as a C string.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
    }
    // libcurl would label a body form data otherwise.
    bool has_type = std::any_of(request.headers.begin(), request.headers.end(),
                                [](const std::string& h) { return equal_ignoring_case(h.substr(0, 13), "content-type:"); });
    // A name with nothing after the colon tells libcurl to leave that header out.
    if (!has_type && (request.body || method == "POST")) added = add("content-type:");
    if (!added) return Unexpected(Error::offline("out of memory building the request"));
    // Handed over only now, when the last line has been added.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    CURLcode code = curl_easy_perform(handle);
    // Read after a stopped transfer too, since a cut error body still needs its status below.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    // Nothing of this request may stay behind in the handle.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, nullptr);

    // A stop by a callback also makes the result code an error, so the noted reasons come first;
    // otherwise the caller would see only a general write failure.
    if (transfer.callback_failed) return Unexpected(Error::offline(text::NOT_TAKEN_IN + std::string(transfer.failure)));
    if (transfer.sent_again_refused) return Unexpected(Error::offline(text::NOT_SENT_AGAIN));
    if (transfer.too_large) return Unexpected(Error::offline(text::TOO_LARGE));
    if (transfer.error_body_cut) return Unexpected(from_status(answer.status, error_message(answer.body, true)));
    if (transfer.whole_file) return Unexpected(Error::refused(text::WHOLE_FILE));
    if (transfer.sink_error) {
        return Unexpected(Error::offline("couldn't keep the downloaded bytes: " + transfer.sink_error->to_string()));
    }
    // None of the callbacks stopped the transfer, so the code and libcurl's own detail are the
    // best description left.
    if (code != CURLE_OK) return Unexpected(Error::offline(curl_failure(code, error_buffer)));
    if (answer.status >= 200 && answer.status <= 299) return answer;
    return Unexpected(from_status(answer.status, error_message(answer.body, false)));
}

// An answer that can't be read as a node counts as offline, and the parser's detail is dropped.
Result<model::RemoteItem> Http::Impl::node(const Request& request) {
    KORVANE_TRY_ASSIGN(answer, send(request));
    auto read = model::NodeJson::read(answer.body);
    if (!read) return Unexpected(Error::offline(text::UNDECODABLE));
    return model::RemoteItem::from(std::move(*read));
}

// Also the last step of an upload: send_chunks uses it to return the finished node.
Result<model::RemoteItem> Http::Impl::get(const model::ItemId& id) {
    Request request;
    request.url = api("/nodes/" + path_segment(id.text()));
    return node(request);
}

// Has three outcomes: no value tells tus() to start a new upload, an error inside the value ends
// the call, and an item means the upload is finished.
std::optional<Result<model::RemoteItem>> Http::Impl::resume(const std::string& location, Source& source,
                                                            std::uint64_t length) {
    // The kept location is checked again, because send() puts the session on every request,
    // whatever its address.
    auto address = absolute(files_url, location);
    if (!address) return std::nullopt;
    Request head;
    head.method = "HEAD";
    head.url = *address;
    head.headers = {std::string("tus-resumable: ") + text::TUS_VERSION};
    head.keep = Keep::Nothing;
    auto answer = send(head);
    if (!answer) {
        auto kind = answer.error().kind();
        // Being signed out or offline would stop a new upload as well, so these two are returned.
        // After any other error, such as a 404, the kept upload is given up.
        if (kind == Error::Kind::SignedOut || kind == Error::Kind::Offline) return Unexpected(std::move(answer).error());
        return std::nullopt;
    }
    auto offset_text = answer->header("upload-offset");
    if (!offset_text) return std::nullopt;
    auto offset = parse_offset(*offset_text);
    // An offset past the end can't belong to this source, so the kept upload isn't continued.
    if (!offset || *offset > length) return std::nullopt;
    // If the service has every byte already, send_chunks sends nothing and this id is the only one
    // it gets.
    std::optional<std::string> node_id = answer->header("files-node-id");

    // The source only reads forward: skip what the service already has.
    std::vector<char> skip(static_cast<std::size_t>(std::min<std::uint64_t>(*offset, 64 * 1024)));
    std::uint64_t skipped = 0;
    while (skipped < *offset) {
        // For an offset of 100 KiB this asks for 64 KiB and then 36 KiB. The source may return
        // less, so the loop counts what came. Offset 0 skips the loop and its empty buffer.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*offset - skipped, skip.size()));
        auto got = source.read(skip.data(), want);
        // From here on failures are returned instead of leading to a new upload: the source may
        // have moved on and can't go back to its first byte.
        if (!got) return Unexpected(std::move(got).error());
        if (*got == 0) return Unexpected(Error::refused(text::GOT_SHORTER));
        skipped += *got;
    }
    return send_chunks(*address, *offset, std::move(node_id), source, length);
}

// Tries the kept address first and creates a new upload only when resume() gives no value, at
// which point nothing has been read from the source.
Result<model::RemoteItem> Http::Impl::tus(const Query& query,
                                          const std::vector<std::pair<std::string, std::string>>& metadata,
                                          Source& source, std::uint64_t length, Resume& resume_state) {
    std::optional<std::string> kept = std::move(resume_state.location);
    // Moving from an optional leaves it holding an emptied string, so it has to be cleared
    // explicitly. The caller's Resume no longer holds the old address, whatever happens next.
    resume_state.location.reset();
    if (kept) {
        if (auto resumed = resume(*kept, source, length)) return std::move(*resumed);
    }

    Request create;
    create.method = "POST";
    create.url = with_query(api("/uploads"), query);
    create.headers = {std::string("tus-resumable: ") + text::TUS_VERSION,
                      "upload-length: " + std::to_string(length), "upload-metadata: " + upload_metadata(metadata)};
    create.keep = Keep::Nothing;
    KORVANE_TRY_ASSIGN(answer, send(create));
    // An empty file needs no PATCH, so its node id can come only from this answer.
    std::optional<std::string> node_id = answer.header("files-node-id");
    auto location = answer.header("location");
    if (!location) return Unexpected(Error::refused(text::NO_UPLOAD_ADDRESS));
    // The service may answer with a path alone; that is completed here, and an address on another
    // host is refused.
    KORVANE_TRY_ASSIGN(address, absolute(files_url, *location));
    // Called before the first byte is sent, so the caller has an address to resume from if the
    // transfer breaks off. The callback may be unset.
    if (resume_state.on_ticket) resume_state.on_ticket(address);
    return send_chunks(address, 0, std::move(node_id), source, length);
}

// The source has to stand at `offset` already. A file of 20 MiB goes out as 8, 8 and 4 MiB, at
// offsets 0, 8 and 16 MiB. If `offset` equals `length`, only the final GET is made.
Result<model::RemoteItem> Http::Impl::send_chunks(const std::string& address, std::uint64_t offset,
                                                  std::optional<std::string> node_id, Source& source,
                                                  std::uint64_t length) {
    std::vector<char> buffer;
    while (offset < length) {
        const auto planned = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, CHUNK));
        // The first chunk is the largest, so the buffer is allocated once and reused.
        if (buffer.size() < planned) buffer.resize(planned);
        std::size_t filled = 0;
        // A read may return less than asked for; the chunk is filled up before it is sent. 0 means
        // the source has ended.
        while (filled < planned) {
            auto got = source.read(buffer.data() + filled, planned - filled);
            if (!got) return Unexpected(std::move(got).error());
            if (*got == 0) break;
            filled += *got;
        }
        // A partly filled chunk is still sent, and the next round ends here. If 10 MiB were
        // announced and the source has 9, then 8 and 1 MiB are sent before the refusal.
        if (filled == 0) return Unexpected(Error::refused(text::GOT_SHORTER));

        Request patch;
        patch.method = "PATCH";
        patch.url = address;
        patch.headers = {std::string("tus-resumable: ") + text::TUS_VERSION, "upload-offset: " + std::to_string(offset),
                         "content-type: application/offset+octet-stream"};
        // Points into the buffer, which isn't touched again until send() has returned.
        patch.body = std::string_view(buffer.data(), filled);
        patch.keep = Keep::Nothing;
        patch.content = true;
        KORVANE_TRY_ASSIGN(answer, send(patch));

        // Advance by what was sent: a source that got shorter must never
        // count as uploaded. An answer that puts the upload elsewhere would
        // make the next bytes land at the wrong place.
        const std::uint64_t expected = offset + filled;
        // A missing or unreadable offset is let pass; only a readable one that differs stops the
        // upload. If 8388608 was expected and 4194304 is answered, the call is refused.
        if (auto answered_text = answer.header("upload-offset")) {
            auto answered = parse_offset(*answered_text);
            if (answered && *answered != expected) {
                return Unexpected(Error::refused("the server put the upload at offset " + std::to_string(*answered) +
                                                 " instead of " + std::to_string(expected)));
            }
        }
        offset = expected;
        // The newest id replaces an earlier one, and an answer without an id leaves it as it was.
        if (auto named = answer.header("files-node-id")) node_id = std::move(named);
    }
    // All bytes were taken, but no answer named a node, so there is nothing to fetch.
    if (!node_id) return Unexpected(Error::refused(text::NOT_A_FILE));
    return get(model::ItemId(std::move(*node_id)));
}

// ---------------------------------------------------------------------------

Result<Http> Http::make(std::string_view files_url, std::string_view session, std::string_view user_agent) {
    // Has to come before curl_easy_init, which would otherwise do the global set-up itself.
    if (!curl_global_init_once()) return Unexpected(Error::offline("libcurl couldn't be set up"));
    Easy easy(curl_easy_init());
    if (!easy) return Unexpected(Error::offline("couldn't start the HTTP client"));
    auto impl = std::make_unique<Impl>();
    while (files_url.ends_with('/')) files_url.remove_suffix(1);
    // The slashes at the end were removed above, so api() doesn't produce a double one.
    impl->files_url = std::string(files_url);
    impl->user_agent = std::string(user_agent);
    impl->easy = std::move(easy);
    impl->session = std::string(session);
    return Http(std::move(impl));
}

Http::Http(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from Http has no Impl, so it may only be destroyed or assigned to.
Http::Http(Http&&) noexcept = default;
Http& Http::operator=(Http&&) noexcept = default;
// Defined here because destroying the pointer needs the complete Impl.
Http::~Http() = default;

// Doesn't wait for a running transfer, which goes on with the session it copied at its start.
void Http::set_session(std::string_view session) {
    std::lock_guard guard(impl_->session_lock);
    // Overwritten before the assignment, which may move to a new buffer and free this one.
    OPENSSL_cleanse(impl_->session.data(), impl_->session.size());
    impl_->session.assign(session);
}

// Waits for a running transfer, since client_lock is held throughout one. At least 1 second is
// set, because 0 would turn libcurl's stall check off.
void Http::set_stall_limit(std::chrono::seconds limit) {
    std::lock_guard guard(impl_->client_lock);
    impl_->stall_seconds = static_cast<long>(std::max<std::chrono::seconds::rep>(limit.count(), 1));
}

void Http::set_answer_floor(std::size_t bytes_per_second, std::chrono::seconds window) {
    std::lock_guard guard(impl_->client_lock);
    // Kept between 1 and LONG_MAX: 0 would turn the check off, and libcurl takes the value as a
    // long.
    impl_->floor_bytes_per_second = static_cast<long>(std::clamp<std::size_t>(bytes_per_second, 1, LONG_MAX));
    impl_->floor_seconds = static_cast<long>(std::max<std::chrono::seconds::rep>(window.count(), 1));
}

void Http::set_connect_time_out(std::chrono::milliseconds limit) {
    std::lock_guard guard(impl_->client_lock);
    // At least 1 ms, since libcurl reads 0 as its own default time-out.
    impl_->connect_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(limit.count(), 1));
}

const std::string& Http::files_url() const { return impl_->files_url; }

Result<model::RemoteItem> Http::get(const model::ItemId& id) { return impl_->get(id); }

Result<model::FeedPage> Http::feed(const std::optional<std::string>& since, std::uint32_t limit) {
    Query query{{"limit", std::to_string(limit)}};
    // Without a value the parameter is left out altogether, not sent empty.
    if (since) query.emplace_back("since", *since);
    Request request;
    request.url = with_query(impl_->api("/sync/changes"), query);
    KORVANE_TRY_ASSIGN(answer, impl_->send(request));
    auto read = model::FeedJson::read(answer.body);
    if (!read) return Unexpected(Error::offline(text::UNDECODABLE));
    return model::FeedPage::from(std::move(*read));
}

// The three roots are ids of this program, so each is translated to a request of its own. Any
// other id is sent as a folder's parent_id, encoded by with_query.
Result<std::vector<model::RemoteItem>> Http::list(const model::ItemId& shown) {
    Request request;
    const std::string& id = shown.text();
    if (id == model::ROOT_MINE) {
        request.url = with_query(impl_->api("/nodes"), {{"scope", "personal"}});
    } else if (id == model::ROOT_COMPANY) {
        request.url = with_query(impl_->api("/nodes"), {{"scope", "shared"}});
    } else if (id == model::ROOT_SHARED) {
        request.url = impl_->api("/shared-with-me");
    } else {
        request.url = with_query(impl_->api("/nodes"), {{"parent_id", id}});
    }
    KORVANE_TRY_ASSIGN(answer, impl_->send(request));
    auto read = Items::read(answer.body);
    if (!read) return Unexpected(Error::offline(text::UNDECODABLE));
    std::vector<model::RemoteItem> items;
    items.reserve(read->items.size());
    for (auto& node : read->items) items.push_back(model::RemoteItem::from(std::move(node)));
    return items;
}

Result<model::RemoteItem> Http::create_folder(const Destination& dest, std::string_view name) {
    nlohmann::json fields = destination_fields(dest);
    fields["name"] = std::string(name);
    KORVANE_TRY_ASSIGN(body, json_body(fields));
    Request request;
    request.method = "POST";
    request.url = impl_->api("/nodes/folders");
    request.headers = {"content-type: application/json"};
    // Only a view; `body` stays in scope until node() has returned.
    request.body = body;
    return impl_->node(request);
}

Result<model::RemoteItem> Http::rename(const model::ItemId& id, std::string_view name) {
    nlohmann::json fields = nlohmann::json::object();
    fields["name"] = std::string(name);
    // A name that isn't valid UTF-8 fails here, before a request is made.
    KORVANE_TRY_ASSIGN(body, json_body(fields));
    Request request;
    request.method = "PATCH";
    request.url = impl_->api("/nodes/" + path_segment(id.text()));
    request.headers = {"content-type: application/json"};
    request.body = body;
    return impl_->node(request);
}

Result<model::RemoteItem> Http::move_to(const model::ItemId& id, const Destination& dest) {
    // For the personal drive the body is {"parent_id":null,"scope":"personal"}.
    KORVANE_TRY_ASSIGN(body, json_body(destination_fields(dest)));
    Request request;
    request.method = "POST";
    request.url = impl_->api("/nodes/" + path_segment(id.text()) + "/move");
    request.headers = {"content-type: application/json"};
    request.body = body;
    return impl_->node(request);
}

Result<void> Http::trash(const model::ItemId& id) {
    Request request;
    request.method = "DELETE";
    request.url = impl_->api("/nodes/" + path_segment(id.text()));
    // Any 2xx is success, and what the body says isn't looked at.
    request.keep = Keep::Nothing;
    KORVANE_TRY(impl_->send(request));
    return {};
}

// Writes to the sink while the bytes arrive and returns how many it took. After an error the sink
// may hold the beginning of the content, and the caller has to deal with that.
Result<std::uint64_t> Http::download(const model::ItemId& id, const std::optional<std::string>& version,
                                     std::optional<ByteRange> range, Sink& sink) {
    Query query;
    if (version) query.emplace_back("version", *version);
    Request request;
    request.url = with_query(impl_->api("/nodes/" + path_segment(id.text()) + "/download"), query);
    if (range) {
        // Both ends are included: first 0 and last 99 ask for 100 bytes.
        request.headers.push_back("range: bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last));
    }
    request.keep = Keep::Stream;
    request.content = true;
    request.sink = &sink;
    request.must_be_partial = range.has_value();
    KORVANE_TRY_ASSIGN(answer, impl_->send(request));
    // A 2xx other than 206 with an empty body never reached the sink.
    if (range && answer.status != 206) return Unexpected(Error::refused(text::WHOLE_FILE));
    // For a range that runs past the end of the file this can be less than was asked for.
    return answer.streamed;
}

// The place goes into the URL and the name into the metadata. `length` is announced before the
// source is read, so it has to match what the source will give.
Result<model::RemoteItem> Http::upload_new(const Destination& dest, std::string_view name, Source& source,
                                           std::uint64_t length, Resume& resume) {
    return impl_->tus(destination_query(dest), {{"filename", std::string(name)}}, source, length, resume);
}

// Sends no destination: the metadata names the node to replace and passes `expect` on unchanged. A
// 409 that says "changed elsewhere" comes back as that error.
Result<model::RemoteItem> Http::upload_over(const model::ItemId& id, std::string_view expect, Source& source,
                                            std::uint64_t length, Resume& resume) {
    return impl_->tus({}, {{"node", id.text()}, {"expect", std::string(expect)}}, source, length, resume);
}

// ---------------------------------------------------------------------------

Result<Destination> Destination::from_shown(const model::ItemId& shown) {
    // The shared root takes no new items, so it is refused here without a request. An id that
    // isn't a root is taken for a folder unchecked.
    const std::string& id = shown.text();
    if (id == model::ROOT_SHARED) return Unexpected(Error::read_only());
    if (id == model::ROOT_MINE) return personal();
    if (id == model::ROOT_COMPANY) return company();
    return folder(id);
}

std::string path_segment(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    // Dots are normally left alone, but these two ids would then read as steps within the path, so
    // their dots are written as "%2E".
    if (id == "." || id == "..") {
        for (char c : id) percent(out, static_cast<unsigned char>(c));
        return out;
    }
    // A slash is encoded too, so an id such as "a/b" stays one segment, "a%2Fb".
    for (char ch : id) {
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            percent(out, c);
        }
    }
    return out;
}

// Builds the tus upload-metadata value: key, space and Base64 text, with commas between pairs. A
// filename of "a.txt" gives "filename YS50eHQ=". Keys are written as they are, so they must not
// contain spaces or commas.
std::string upload_metadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += ',';
        out += key;
        out += ' ';
        // In whole groups of three bytes, so only the last block is padded.
        constexpr std::size_t BLOCK = 3 * 16 * 1024;
        for (std::size_t at = 0; at < value.size(); at += BLOCK) {
            const std::size_t n = std::min(BLOCK, value.size() - at);
            // Four characters for each group of three bytes, rounded up, plus the zero byte
            // EVP_EncodeBlock appends. Five bytes need 4 * 2 + 1 = 9.
            std::string encoded(4 * ((n + 2) / 3) + 1, '\0');
            int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                          reinterpret_cast<const unsigned char*>(value.data() + at), static_cast<int>(n));
            // The returned count leaves out the zero byte, so this cuts it off before the next
            // block is joined on.
            encoded.resize(static_cast<std::size_t>(written));
            out += encoded;
        }
    }
    return out;
}

// Cuts at the first slash after "://", keeping scheme, host and port. Text without a scheme or
// without such a slash comes back whole. A default port isn't filled in, so with and without it
// count as different.
std::string origin_of(std::string_view address) {
    auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) return std::string(address);
    auto slash = address.find('/', scheme_end + 3);
    if (slash == std::string_view::npos) return std::string(address);
    return std::string(address.substr(0, slash));
}

// Keeps requests that carry the session on the host of files_url. An absolute address has to have
// the same scheme, host and port, compared without regard to case.
Result<std::string> absolute(std::string_view files_url, std::string_view location) {
    if (location.starts_with("http://") || location.starts_with("https://")) {
        if (equal_ignoring_case(origin_of(location), origin_of(files_url))) return std::string(location);
        return Unexpected(Error::refused(text::OTHER_HOST));
    }
    // A path replaces any path in files_url, since only its origin is kept. Two slashes at the
    // start would name another host, so that form is refused, as is a path without a leading
    // slash.
    if (location.starts_with('/') && !location.starts_with("//")) return origin_of(files_url) + std::string(location);
    return Unexpected(Error::refused(text::INVALID_ADDRESS));
}

}  // namespace korvane_sync_core::remote
