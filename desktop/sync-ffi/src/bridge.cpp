#include "bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <korvane/settings.h>

#include "auth.h"
#include "names.h"
#include "store.h"
#include "sync.h"

namespace korvane_sync_ffi {

namespace core = korvane_sync_core;
using core::Error;
using core::model::ItemId;
using core::model::Kind;
using Engine = core::sync::Sync<core::remote::Http>;

namespace {

// Set when a change enumeration failed after pages were already applied:
// their changes were never answered and never will be, so the next answer
// must ask for everything to be enumerated again.
constexpr std::string_view META_RESYNC_OWED = "resync_owed";

constexpr std::size_t WRITE_BUFFER = 8192;

// Owns a file descriptor; the destructor closes it when nobody did.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the failure: a failed close can mean the last
    // bytes never reached the disk.
    core::Result<void> close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR) {
            return tl::unexpected(Error::file_from_errno(errno));
        }
        return {};
    }

private:
    int fd_;
};

class FileReader final : public core::remote::Source {
public:
    explicit FileReader(Fd fd) : fd_(std::move(fd)) {}

    core::Result<std::size_t> read(char* buffer, std::size_t size) override {
        while (true) {
            const ssize_t got = ::read(fd_.get(), buffer, size);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) return tl::unexpected(Error::file_from_errno(errno));
        }
    }

private:
    Fd fd_;
};

class EmptyReader final : public core::remote::Source {
public:
    core::Result<std::size_t> read(char*, std::size_t) override { return std::size_t{0}; }
};

core::Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(Error::file_from_errno(errno));
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return {};
}

// The fetch destination: created or truncated, written only, readable by
// the user alone until the caller places it, and never through a symbolic
// link planted at the path.
core::Result<Fd> open_destination(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(Error::file_from_errno(errno));
    return Fd(fd);
}

// A buffered writer in front of the destination. What is still buffered
// when it is dropped without a flush is written out best effort.
class BufferedFile final : public core::remote::Sink {
public:
    explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(WRITE_BUFFER); }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile() override { (void)flush(); }

    core::Result<void> write(const char* data, std::size_t size) override {
        if (buffer_.size() + size > WRITE_BUFFER) {
            KORVANE_TRY(flush());
        }
        if (size >= WRITE_BUFFER) {
            return write_all(fd_, data, size);
        }
        buffer_.insert(buffer_.end(), data, data + size);
        return {};
    }

    core::Result<void> flush() {
        if (buffer_.empty()) return {};
        auto done = write_all(fd_, buffer_.data(), buffer_.size());
        buffer_.clear();
        return done;
    }

private:
    int fd_;
    std::vector<char> buffer_;
};

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += HEX[byte >> 4];
                out += HEX[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
}

// One pull's entries joined so that each id is answered once, as its last
// entry leaves it: the extension applies every update and then every
// deletion, so an id in both lists would end deleted whatever came last, and
// two updates of one id could land oldest last.
//
// An update keeps the place of the id's first update since its last
// deletion and takes the newest state: a folder read again after its page
// (look_again) stays ahead of the children its page listed after it. An id
// that comes back after a deletion is new again and goes to the end, after
// whatever its page listed before it. Deletions keep their first place the
// same way.
class Joined {
public:
    void update(Item item) {
        auto [at, fresh] = where_.try_emplace(item.id, Where{false, updated_.size()});
        if (!fresh && !at->second.deleted) {
            updated_[at->second.index] = std::move(item);
            return;
        }
        if (!fresh) deleted_[at->second.index].reset();
        at->second = Where{false, updated_.size()};
        updated_.emplace_back(std::move(item));
    }

    void remove(const std::string& id) {
        auto [at, fresh] = where_.try_emplace(id, Where{true, deleted_.size()});
        if (!fresh && at->second.deleted) return;
        if (!fresh) updated_[at->second.index].reset();
        at->second = Where{true, deleted_.size()};
        deleted_.emplace_back(id);
    }

    void relist(const std::string& id) {
        if (relisted_.insert(id).second) relist_.push_back(id);
    }

    void into(Changes& changes) && {
        changes.updated.reserve(updated_.size());
        for (auto& item : updated_) {
            if (item) changes.updated.push_back(std::move(*item));
        }
        changes.deleted.reserve(deleted_.size());
        for (auto& id : deleted_) {
            if (id) changes.deleted.push_back(std::move(*id));
        }
        // A folder that ends deleted has nothing to list.
        for (auto& id : relist_) {
            auto at = where_.find(id);
            if (at == where_.end() || !at->second.deleted) changes.relist.push_back(std::move(id));
        }
    }

private:
    struct Where {
        bool deleted;
        std::size_t index;  // into deleted_ or updated_
    };
    std::vector<std::optional<Item>> updated_;
    std::vector<std::optional<std::string>> deleted_;
    std::unordered_map<std::string, Where> where_;
    std::vector<std::string> relist_;
    std::unordered_set<std::string> relisted_;
};

bool is_document(Kind kind) { return kind == Kind::Doc || kind == Kind::Sheet || kind == Kind::Slides; }

template <typename T>
tl::unexpected<SyncError> fail(const core::Result<T>& result) {
    return tl::unexpected(sync_error(result.error()));
}

}  // namespace

class DriveSync::Impl {
public:
    explicit Impl(Engine engine) : engine(std::move(engine)) {}

    std::mutex mutex;
    Engine engine;

    Item convert(const core::store::Known& known) const { return korvane_sync_ffi::item(known, engine.windows_names()); }
    SyncResult<Changes> gather(const std::vector<core::store::Applied>& pages);
};

// ---------------------------------------------------------------------------
// Free functions.

core::Result<Source> open(const std::string& path) {
    // Non-blocking so that a FIFO can't hold the open; only a regular file
    // is read.
    const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return tl::unexpected(Error::file_from_errno(errno));
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(Error::file_from_errno(errno));
    if (S_ISDIR(st.st_mode)) return tl::unexpected(Error::file_from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(Error::file(EINVAL, "not a regular file"));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return tl::unexpected(Error::file_from_errno(errno));
    }
    Source source;
    source.length = static_cast<std::uint64_t>(st.st_size);
    source.reader = std::make_unique<FileReader>(std::move(fd));
    return source;
}

std::string link_file(std::string_view app, Kind kind, std::string_view id, std::string_view workspace_url) {
    const std::string url = core::names::link_url(workspace_url, kind, id);
    std::string out;
    out.reserve(40 + app.size() + id.size() + url.size());
    out += "{\"app\":\"";
    append_json_string(out, app);
    out += "\",\"kind\":\"";
    append_json_string(out, kind.text());
    out += "\",\"id\":\"";
    append_json_string(out, id);
    out += "\",\"url\":\"";
    append_json_string(out, url);
    out += "\"}\n";
    return out;
}

namespace {
AuthError auth_error(const core::auth::AuthError& e) {
    return e.kind() == core::auth::AuthError::Kind::SignedOut ? AuthError::signed_out(e.text())
                                                             : AuthError::unavailable(e.text());
}
}  // namespace

AuthResult<Tokens> refresh_tokens(std::string origin, std::string refresh_token) {
    auto got = core::auth::refresh(origin, refresh_token);
    if (!got) return tl::unexpected(auth_error(got.error()));
    return Tokens{std::move(got->access_token), std::move(got->refresh_token)};
}

AuthResult<EngineSession> engine_session(std::string origin, std::string access_token) {
    auto got = core::auth::engine_session(origin, access_token);
    if (!got) return tl::unexpected(auth_error(got.error()));
    return EngineSession{std::move(got->files_url), std::move(got->session), std::move(got->user_id)};
}

// ---------------------------------------------------------------------------
// The engine object.

DriveSync::DriveSync(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DriveSync::DriveSync(DriveSync&&) noexcept = default;
DriveSync& DriveSync::operator=(DriveSync&&) noexcept = default;
DriveSync::~DriveSync() = default;

SyncResult<DriveSync> DriveSync::make(std::string store_path, std::string files_url, std::string session,
                                      std::string device, std::string me) {
    auto store = core::store::Store::open(store_path);
    if (!store) return fail(store);
    auto http = core::remote::Http::make(files_url, session, USER_AGENT);
    if (!http) return fail(http);
    auto engine = Engine::make(std::move(*store), std::move(*http), false, device, me);
    if (!engine) return fail(engine);
    return DriveSync(std::make_unique<Impl>(std::move(*engine)));
}

void DriveSync::set_session(std::string session) {
    std::lock_guard lock(impl_->mutex);
    impl_->engine.remote().set_session(session);
}

SyncResult<Item> DriveSync::item(std::string id) {
    std::lock_guard lock(impl_->mutex);
    auto& store = impl_->engine.store();
    const ItemId key(std::move(id));
    auto stored = store.get(key);
    if (!stored) return fail(stored);
    if (*stored) return impl_->convert(**stored);

    auto fetched = impl_->engine.remote().get(key);
    if (!fetched) return fail(fetched);
    // Shown under My drive, unless its folder is stored: then in that folder,
    // as the change feed would place it. Under My drive it would look moved,
    // and the next listing would move it back.
    ItemId shown(core::model::ROOT_MINE);
    if (fetched->parent_id && *fetched->parent_id != key.text()) {
        const ItemId parent(*fetched->parent_id);
        auto parent_stored = store.get(parent);
        if (!parent_stored) return fail(parent_stored);
        if (*parent_stored) {
            auto looping = core::store::would_loop(store.connection(), key, parent);
            if (!looping) return fail(looping);
            if (!*looping) shown = parent;
        }
    }
    auto put = store.put(*fetched, shown);
    if (!put) return fail(put);
    auto back = store.get(key);
    if (!back) return fail(back);
    if (!*back) return tl::unexpected(SyncError::not_found());
    return impl_->convert(**back);
}

SyncResult<std::vector<Item>> DriveSync::list(std::string container) {
    std::lock_guard lock(impl_->mutex);
    auto listed = impl_->engine.list(ItemId(std::move(container)));
    if (!listed) return fail(listed);
    std::vector<Item> out;
    out.reserve(listed->size());
    for (const auto& known : *listed) out.push_back(impl_->convert(known));
    return out;
}

SyncResult<std::string> DriveSync::anchor() {
    std::lock_guard lock(impl_->mutex);
    auto& store = impl_->engine.store();
    auto stored = store.anchor();
    if (!stored) return fail(stored);
    if (*stored) return std::move(**stored);
    auto pulled = impl_->engine.pull();
    if (!pulled) return fail(pulled);
    auto again = store.anchor();
    if (!again) return fail(again);
    return again->value_or(std::string());
}

SyncResult<Changes> DriveSync::Impl::gather(const std::vector<core::store::Applied>& pages) {
    Changes changes;
    Joined joined;
    // In the order the store took them: page after page, and within a page
    // its changed items (rows a folder took back among them) before its
    // removals.
    for (const auto& page : pages) {
        for (const auto& known : page.updated) joined.update(convert(known));
        for (const auto& id : page.deleted) joined.remove(id.text());
        if (page.resync) changes.resync = true;
    }
    // Read again only now, after every page: what they find is newer than
    // any page and is what the store ends with, so it comes last.
    for (const auto& page : pages) {
        for (const auto& id : page.look_again) {
            auto looked = engine.look_again(id);
            if (!looked) return fail(looked);
            if (auto* found = std::get_if<core::sync::LookedAgain::Found>(&looked->value)) {
                joined.update(convert(found->item));
                joined.relist(id.text());
            } else {
                for (const auto& gone : std::get<core::sync::LookedAgain::Gone>(looked->value).removed) {
                    joined.remove(gone.text());
                }
            }
        }
    }
    std::move(joined).into(changes);
    auto anchor = engine.store().anchor();
    if (!anchor) return fail(anchor);
    changes.anchor = anchor->value_or(std::string());
    return changes;
}

SyncResult<void> DriveSync::changes_into(const std::function<void(Changes&&)>& make) {
    std::lock_guard lock(impl_->mutex);
    auto& conn = impl_->engine.store().connection();
    auto owed = core::store::meta(conn, META_RESYNC_OWED);
    if (!owed) return fail(owed);
    auto anchor_before = impl_->engine.store().anchor();
    if (!anchor_before) return fail(anchor_before);
    // Marked before anything is applied and cleared only once the answer
    // is made.
    if (!*owed) {
        auto marked = core::store::set_meta(conn, META_RESYNC_OWED, "1");
        if (!marked) return fail(marked);
    }
    auto clear = [&conn] {
        // A failure to clear only costs one more full enumeration later.
        if (auto stmt = core::db::Statement::prepare(conn, "delete from meta where key = ?1")) {
            if (stmt->bind(1, META_RESYNC_OWED)) (void)stmt->run();
        }
    };
    // A call that failed before anything moved owes nothing it didn't owe.
    auto failed = [&](SyncError error) -> SyncResult<void> {
        if (!*owed) {
            auto anchor_now = impl_->engine.store().anchor();
            if (anchor_now && *anchor_now == *anchor_before) clear();
        }
        return tl::unexpected(std::move(error));
    };

    auto pulled = impl_->engine.pull();
    if (!pulled) return failed(sync_error(pulled.error()));
    auto gathered = impl_->gather(*pulled);
    if (!gathered) return failed(std::move(gathered).error());
    if (*owed) gathered->resync = true;
    make(std::move(*gathered));
    clear();
    return {};
}

SyncResult<Changes> DriveSync::changes() {
    Changes answer;
    auto done = changes_into([&answer](Changes&& made) { answer = std::move(made); });
    if (!done) return tl::unexpected(std::move(done).error());
    return answer;
}

SyncResult<Item> DriveSync::fetch(std::string id, std::optional<std::string> version, std::string dest,
                                  std::string workspace_url) {
    std::lock_guard lock(impl_->mutex);
    const ItemId key(std::move(id));
    auto stored = impl_->engine.store().get(key);
    if (!stored) return fail(stored);
    if (!*stored) return tl::unexpected(SyncError::not_found());
    const core::store::Known& known = **stored;
    const Kind kind = known.item.kind;

    auto file = open_destination(dest);
    if (!file) return fail(file);
    std::uint64_t downloaded = 0;

    if (is_document(kind)) {
        const std::string bytes = link_file(korvane::settings::KORVANE_BASE_DOMAIN, kind, key.text(), workspace_url);
        auto written = write_all(file->get(), bytes.data(), bytes.size());
        if (!written) return fail(written);
    } else {
        BufferedFile writer(file->get());
        auto got = impl_->engine.remote().download(key, version, std::nullopt, writer);
        if (!got) return fail(got);
        downloaded = *got;
        auto flushed = writer.flush();
        if (!flushed) return fail(flushed);
    }
    auto closed = file->close();
    if (!closed) return fail(closed);

    Item answer = impl_->convert(known);
    // The bytes written are of the version asked for; labelling them with a
    // newer stored version would let a later save overwrite that version
    // without a conflict, and its size would not be the file's.
    if (version && kind == Kind::File) {
        answer.content_version = std::move(version);
        answer.size = static_cast<std::int64_t>(downloaded);
    }
    return answer;
}

SyncResult<std::optional<Item>> DriveSync::create(std::string parent, std::string name, bool folder,
                                                  std::optional<std::string> src) {
    std::lock_guard lock(impl_->mutex);
    core::sync::Opener opener = [&src]() -> core::Result<core::sync::Opened> {
        if (!src) return core::sync::Opened{std::make_unique<EmptyReader>(), 0};
        auto opened = korvane_sync_ffi::open(*src);
        if (!opened) return tl::unexpected(std::move(opened).error());
        return core::sync::Opened{std::move(opened->reader), opened->length};
    };
    auto made = impl_->engine.create(ItemId(std::move(parent)), name, folder, opener);
    if (!made) return fail(made);
    if (!*made) return std::optional<Item>{};
    return std::optional<Item>(impl_->convert(**made));
}

SyncResult<Saved> DriveSync::save(std::string id, std::optional<std::string> base_version, std::string src,
                                  std::string when) {
    std::lock_guard lock(impl_->mutex);
    core::sync::Opener opener = [&src]() -> core::Result<core::sync::Opened> {
        auto opened = korvane_sync_ffi::open(src);
        if (!opened) return tl::unexpected(std::move(opened).error());
        return core::sync::Opened{std::move(opened->reader), opened->length};
    };
    auto saved = impl_->engine.save_from(ItemId(std::move(id)), base_version, opener, when);
    if (!saved) return fail(saved);
    using Outcome = core::sync::SaveOutcome;
    if (auto* updated = std::get_if<Outcome::Updated>(&saved->value)) {
        return Saved::updated(impl_->convert(updated->item));
    }
    if (auto* copy = std::get_if<Outcome::AsCopy>(&saved->value)) {
        return Saved::as_copy(impl_->convert(copy->theirs), impl_->convert(copy->copy));
    }
    auto& recreated = std::get<Outcome::Recreated>(saved->value);
    return Saved::recreated(recreated.old_id.text(), impl_->convert(recreated.item));
}

SyncResult<Deleted> DriveSync::delete_(std::string id, std::optional<std::string> base_version) {
    std::lock_guard lock(impl_->mutex);
    auto done = impl_->engine.delete_from(ItemId(std::move(id)), base_version);
    if (!done) return fail(done);
    if (!*done) return Deleted::trashed();
    return Deleted::kept(impl_->convert(**done));
}

SyncResult<Item> DriveSync::rename_or_move(std::string id, std::string parent, std::string name) {
    std::lock_guard lock(impl_->mutex);
    auto done = impl_->engine.rename_or_move(ItemId(std::move(id)), ItemId(std::move(parent)), name);
    if (!done) return fail(done);
    return impl_->convert(*done);
}

}  // namespace korvane_sync_ffi
