// An in-process service for the engine's decision tables: nodes and
// contents in memory, version checks like the real service, faults queued
// per operation, and a log of the calls that matter.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote.h"
#include "sync.h"

namespace korvane_test {

using korvane_sync_core::Error;
using korvane_sync_core::Result;
using korvane_sync_core::Unexpected;
namespace model = korvane_sync_core::model;
namespace remote = korvane_sync_core::remote;
namespace sync = korvane_sync_core::sync;

// Hands out a string in pieces as large as the caller asks for. Five bytes read with a buffer of 3
// come as 3, 2 and then 0, and 0 marks the end.
class StringSource : public remote::Source {
public:
    explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
    Result<std::size_t> read(char* buffer, std::size_t size) override {
        // `at_` never passes the size, so the unsigned subtraction can't wrap.
        std::size_t n = std::min(size, bytes_.size() - at_);
        std::copy_n(bytes_.data() + at_, n, buffer);
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// An opener over fixed bytes that counts its calls and can fail one of them.
struct CountingOpener {
    std::string bytes;
    int fail_on_call = 0;  // 0: never
    // Shared, so the count goes on through every copy of the opener, and the test can read it from
    // this struct after handing the opener away.
    std::shared_ptr<int> calls = std::make_shared<int>(0);

    // Bytes and failing call are copied into the lambda, so the opener may outlive this struct,
    // and changing those fields afterwards has no effect on it.
    sync::Opener opener() const {
        return [bytes = bytes, fail = fail_on_call, calls = calls]() -> Result<sync::Opened> {
            // Counted before the comparison, so calls are numbered from 1 and 0 matches none. With
            // fail_on_call = 2 the first call opens, the second fails and the third opens again.
            ++*calls;
            if (*calls == fail) {
                return Unexpected(Error::file(2, "No such file or directory"));
            }
            return sync::Opened{std::make_unique<StringSource>(bytes), bytes.size()};
        };
    }
};

// Tests fill the public fields directly and then let the engine run against them. Most operations
// work in the same order: log the call, take a queued fault, look up the node, then change it. A
// faulted call is therefore logged but changes nothing.
class FakeRemote {
public:
    std::vector<model::RemoteItem> nodes;     // in listing order
    // download() looks only here, so a file that a test puts into `nodes` by hand needs an entry
    // here as well before it can be fetched.
    std::map<std::string, std::string> bytes;  // contents by node id
    // Only ids: list() still takes the items from `nodes`, and an id without a node there doesn't
    // show up.
    std::vector<std::string> shared;           // ids listed under "Shared with me"
    // Keyed by operation name, such as "get", "feed", "move" or "upload_over". download() doesn't
    // consult this queue.
    std::map<std::string, std::deque<Error>> faults;
    // One line per attempt, including those that fail. get(), feed() and download() write nothing
    // here.
    std::vector<std::string> calls;
    std::string me = "me";
    int next_id = 1;
    // Shared by all files, and raised for both new and replaced contents, so two uploads never get
    // the same version.
    int next_version = 1;
    // The change feed: answers a fetch from an anchor (none on a first read).
    std::function<Result<model::FeedPage>(const std::optional<std::string>&)> feed_from;
    std::vector<std::optional<std::string>> feeds_asked;

    // Faults for one operation queue up: two calls here make the next two such operations fail in
    // that order, and the third goes through.
    void fail(const std::string& op, Error error) { faults[op].push_back(std::move(error)); }

    // The pointer goes into the vector, so it is good only until a node is added or erased. Null
    // when there is no such id.
    model::RemoteItem* find(const std::string& id) {
        for (auto& n : nodes) {
            if (n.id.text() == id) return &n;
        }
        return nullptr;
    }

    Result<model::RemoteItem> get(const model::ItemId& id) {
        if (auto e = fault("get")) return Unexpected(*e);
        auto* n = find(id.text());
        if (n == nullptr) return Unexpected(Error::not_found());
        return *n;
    }

    Result<model::FeedPage> feed(const std::optional<std::string>& since, std::uint32_t limit) {
        feeds_asked.push_back(since);
        // Pins the page size the engine must ask for. This check comes before the fault queue, so
        // a wrong limit leaves a queued fault in place.
        if (limit != 500) return Unexpected(Error::refused("limit"));
        if (auto e = fault("feed")) return Unexpected(*e);
        if (!feed_from) return Unexpected(Error::offline("no feed"));
        return feed_from(since);
    }

    Result<std::vector<model::RemoteItem>> list(const model::ItemId& shown) {
        calls.push_back("list " + shown.text());
        if (auto e = fault("list")) return Unexpected(*e);
        std::vector<model::RemoteItem> out;
        for (const auto& n : nodes) {
            bool in = false;
            // An item at the top belongs to one of two roots: company items under the company root
            // whoever owns them, the others under "mine" only if `me` owns them. Someone else's
            // personal item shows up by its parent or through `shared`.
            if (shown.text() == model::ROOT_MINE) {
                in = !n.parent_id && !n.company && n.owner_id == me;
            } else if (shown.text() == model::ROOT_COMPANY) {
                in = !n.parent_id && n.company;
            } else if (shown.text() == model::ROOT_SHARED) {
                in = std::find(shared.begin(), shared.end(), n.id.text()) != shared.end();
            } else {
                in = n.parent_id == shown.text();
            }
            if (in) out.push_back(n);
        }
        return out;
    }

    Result<model::RemoteItem> create_folder(const remote::Destination& dest, std::string_view name) {
        calls.push_back("create_folder " + where(dest) + " " + std::string(name));
        if (auto e = fault("create_folder")) return Unexpected(*e);
        model::RemoteItem n = fresh(dest, name, model::Kind::Folder);
        nodes.push_back(n);
        return n;
    }

    Result<model::RemoteItem> rename(const model::ItemId& id, std::string_view name) {
        calls.push_back("rename " + id.text() + " " + std::string(name));
        if (auto e = fault("rename")) return Unexpected(*e);
        auto* n = find(id.text());
        if (n == nullptr) return Unexpected(Error::not_found());
        // Only the name changes; the versions stay as they were.
        n->name = name;
        return *n;
    }

    Result<model::RemoteItem> move_to(const model::ItemId& id, const remote::Destination& dest) {
        calls.push_back("move " + id.text() + " " + where(dest));
        if (auto e = fault("move")) return Unexpected(*e);
        auto* n = find(id.text());
        if (n == nullptr) return Unexpected(Error::not_found());
        place(*n, dest);
        return *n;
    }

    Result<void> trash(const model::ItemId& id) {
        calls.push_back("trash " + id.text());
        if (auto e = fault("trash")) return Unexpected(*e);
        auto it = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.id == id; });
        if (it == nodes.end()) return Unexpected(Error::not_found());
        // Takes out this one node. Nodes that name it as parent stay in the list.
        nodes.erase(it);
        return {};
    }

    // Ignores the version and the range, and sends the whole content in a single write. A failing
    // sink ends the download with the sink's own error.
    Result<std::uint64_t> download(const model::ItemId& id, const std::optional<std::string>&,
                                   std::optional<remote::ByteRange>, remote::Sink& sink) {
        auto it = bytes.find(id.text());
        if (it == bytes.end()) return Unexpected(Error::not_found());
        if (auto w = sink.write(it->second.data(), it->second.size()); !w) return Unexpected(w.error());
        return it->second.size();
    }

    Result<model::RemoteItem> upload_new(const remote::Destination& dest, std::string_view name,
                                         remote::Source& source, std::uint64_t length, remote::Resume& resume) {
        calls.push_back("upload_new " + where(dest) + " " + std::string(name));
        if (auto e = fault("upload_new")) return Unexpected(*e);
        // Read in full before anything is stored, so a source that fails or runs short leaves no
        // node behind.
        auto body = read_all(source, length);
        if (!body) return Unexpected(body.error());
        // Reported once the body is in and before the node exists. The callback is optional.
        if (resume.on_ticket) resume.on_ticket("http://127.0.0.1/uploads/1");
        model::RemoteItem n = fresh(dest, name, model::Kind::File);
        n.size = static_cast<std::int64_t>(body->size());
        nodes.push_back(n);
        bytes[n.id.text()] = std::move(*body);
        return n;
    }

    Result<model::RemoteItem> upload_over(const model::ItemId& id, std::string_view expect, remote::Source& source,
                                          std::uint64_t length, remote::Resume&) {
        calls.push_back("upload_over " + id.text() + " expect=" + std::string(expect));
        if (auto e = fault("upload_over")) return Unexpected(*e);
        auto* n = find(id.text());
        if (n == nullptr) return Unexpected(Error::not_found());
        // A node without a version counts as "", so only an empty `expect` matches it. If "v1" is
        // replaced and becomes "v2", a second upload that still expects "v1" is refused, before
        // its source is read.
        if (n->content_version.value_or("") != expect) return Unexpected(Error::changed_elsewhere());
        auto body = read_all(source, length);
        if (!body) return Unexpected(body.error());
        n->content_version = "v" + std::to_string(next_version++);
        n->size = static_cast<std::int64_t>(body->size());
        bytes[id.text()] = std::move(*body);
        return *n;
    }

private:
    std::optional<Error> fault(const std::string& op) {
        auto it = faults.find(op);
        if (it == faults.end() || it->second.empty()) return std::nullopt;
        // Copied out first, because pop_front destroys the element that front() refers to.
        Error e = it->second.front();
        it->second.pop_front();
        return e;
    }

    static std::string where(const remote::Destination& dest) {
        switch (dest.type) {
        case remote::Destination::Type::Personal: return "personal";
        case remote::Destination::Type::Company: return "company";
        case remote::Destination::Type::Folder: return "folder:" + dest.folder_id;
        }
        return "?";
    }

    // Sets both fields every time, so a move leaves nothing of the old place: from the company
    // root into a folder, `company` turns false and the parent is set.
    static void place(model::RemoteItem& n, const remote::Destination& dest) {
        n.company = dest.type == remote::Destination::Type::Company;
        n.parent_id = dest.type == remote::Destination::Type::Folder ? std::optional(dest.folder_id) : std::nullopt;
    }

    model::RemoteItem fresh(const remote::Destination& dest, std::string_view name, model::Kind kind) {
        model::RemoteItem n;
        n.id = model::ItemId("n" + std::to_string(next_id++));
        n.name = name;
        n.kind = kind;
        // Folders have no content version and don't use up a number.
        if (kind == model::Kind::File) n.content_version = "v" + std::to_string(next_version++);
        n.metadata_version = "m1";
        n.access = model::Access::Owner;
        n.owner_id = me;
        place(n, dest);
        return n;
    }

    static Result<std::string> read_all(remote::Source& source, std::uint64_t length) {
        std::string out(length, '\0');
        std::size_t got = 0;
        // A source may return less than asked for, so reading goes on until `length` bytes are in.
        // Bytes beyond that are never asked for.
        while (got < length) {
            auto n = source.read(out.data() + got, length - got);
            if (!n) return Unexpected(n.error());
            // Without this check a short source would loop forever. With length 10 and 7 bytes
            // available, the second read returns 0 and the upload is refused.
            if (*n == 0) return Unexpected(Error::refused("the file got shorter while it was being sent"));
            got += *n;
        }
        return out;
    }
};

// Stops the build here when a signature no longer fits the concept the engine is written against.
static_assert(remote::Remote<FakeRemote>);

}  // namespace korvane_test
