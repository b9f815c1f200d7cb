#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "json.h"
#include "model.h"

namespace korvane_sync_core::remote {

// The largest JSON answer read; far above the largest page the service sends.
inline constexpr std::size_t MAX_JSON_ANSWER = 64 * 1024 * 1024;

// A listing as the service answers it: {"items": [node, ...]}.
struct Items {
    std::vector<model::NodeJson> items;

    static json::Read<Items> read(std::string_view body);
};

// Upload contents, read strictly front to back.
class Source {
public:
    virtual ~Source() = default;
    // Up to `size` bytes into `buffer`; 0 means the source has ended.
    // A failure is Error::File.
    virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

// Where downloaded bytes go.
class Sink {
public:
    virtual ~Sink() = default;
    virtual Result<void> write(const char* data, std::size_t size) = 0;
};

// Where a new folder, a moved item or a new upload goes.
struct Destination {
    enum class Type : std::uint8_t { Personal, Company, Folder };

    Type type = Type::Personal;
    std::string folder_id;  // only for Folder

    static Destination personal() { return {Type::Personal, {}}; }
    static Destination company() { return {Type::Company, {}}; }
    static Destination folder(std::string id) { return {Type::Folder, std::move(id)}; }
    // "root:shared" is ReadOnly; the roots match by exact bytes.
    static Result<Destination> from_shown(const model::ItemId& shown);

    bool operator==(const Destination&) const = default;
};

// Resume state handed to an upload.
struct Resume {
    std::optional<std::string> location;
    std::function<void(const std::string&)> on_ticket;
};

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// The service operations the engine needs; Http is the real one, tests
// bring fakes.
template <typename R>
concept Remote = requires(R& r, const model::ItemId& id, const std::optional<std::string>& text,
                          std::string_view name, const Destination& dest, Source& source, Sink& sink,
                          Resume& resume, std::optional<ByteRange> range) {
    { r.get(id) } -> std::same_as<Result<model::RemoteItem>>;
    { r.feed(text, std::uint32_t{500}) } -> std::same_as<Result<model::FeedPage>>;
    { r.list(id) } -> std::same_as<Result<std::vector<model::RemoteItem>>>;
    { r.create_folder(dest, name) } -> std::same_as<Result<model::RemoteItem>>;
    { r.rename(id, name) } -> std::same_as<Result<model::RemoteItem>>;
    { r.move_to(id, dest) } -> std::same_as<Result<model::RemoteItem>>;
    { r.trash(id) } -> std::same_as<Result<void>>;
    { r.download(id, text, range, sink) } -> std::same_as<Result<std::uint64_t>>;
    { r.upload_new(dest, name, source, std::uint64_t{0}, resume) } -> std::same_as<Result<model::RemoteItem>>;
    { r.upload_over(id, name, source, std::uint64_t{0}, resume) } -> std::same_as<Result<model::RemoteItem>>;
};

// The files-API client over HTTP.
class Http {
public:
    // `new` in the service's terms: builds the HTTP client.
    static Result<Http> make(std::string_view files_url, std::string_view session, std::string_view user_agent);

    Http(Http&&) noexcept;
    Http& operator=(Http&&) noexcept;
    ~Http();

    // Later requests carry the new session.
    void set_session(std::string_view session);
    // How long no byte of a download or upload may move before the call
    // gives up as Offline (120 s unless a test shortens it).
    void set_stall_limit(std::chrono::seconds limit);
    // Every other answer is Offline when it arrives slower than this,
    // averaged over the window (1 KiB/s over 60 s unless a test changes it).
    void set_answer_floor(std::size_t bytes_per_second, std::chrono::seconds window);
    // How long a connection may take to open (120 s unless a test shortens it).
    void set_connect_time_out(std::chrono::milliseconds limit);

    Result<model::RemoteItem> get(const model::ItemId& id);
    Result<model::FeedPage> feed(const std::optional<std::string>& since, std::uint32_t limit);
    Result<std::vector<model::RemoteItem>> list(const model::ItemId& shown);
    Result<model::RemoteItem> create_folder(const Destination& dest, std::string_view name);
    Result<model::RemoteItem> rename(const model::ItemId& id, std::string_view name);
    Result<model::RemoteItem> move_to(const model::ItemId& id, const Destination& dest);
    Result<void> trash(const model::ItemId& id);
    Result<std::uint64_t> download(const model::ItemId& id, const std::optional<std::string>& version,
                                   std::optional<ByteRange> range, Sink& sink);
    Result<model::RemoteItem> upload_new(const Destination& dest, std::string_view name, Source& source,
                                         std::uint64_t length, Resume& resume);
    Result<model::RemoteItem> upload_over(const model::ItemId& id, std::string_view expect, Source& source,
                                          std::uint64_t length, Resume& resume);

    const std::string& files_url() const;

    class Impl;

private:
    explicit Http(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The "message" of an error answer's body, or empty. `cut`: the body is the
// start of a longer one, and the message is read from what is complete.
std::string error_message(std::string_view body, bool cut);

// One id as one percent-encoded path segment: only A-Z a-z 0-9 - . _ ~
// stay as they are, and "." or ".." are encoded so they can't climb.
std::string path_segment(std::string_view id);
// The "upload-metadata" header: "key base64(value)" pairs joined by ",".
std::string upload_metadata(const std::vector<std::pair<std::string, std::string>>& pairs);

// The scheme, "://", host and port of an address.
std::string origin_of(std::string_view address);
// The address to send an upload's later requests to, from what the service named.
Result<std::string> absolute(std::string_view files_url, std::string_view location);

}  // namespace korvane_sync_core::remote
