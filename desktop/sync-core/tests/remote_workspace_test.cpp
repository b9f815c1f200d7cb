// The files-API client against the local workspace service on 127.0.0.1.
#include <gtest/gtest.h>

#include <functional>

#include "remote.h"
#include "remote_test_support.h"
#include "workspace.h"

using namespace korvane_sync_core;
using korvane_test::MemorySink;
using korvane_test::MemorySource;
using korvane_test::pattern;
using model::ItemId;
using remote::Destination;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t CHUNK = 8 * MiB;

class RemoteWorkspace : public ::testing::Test {
protected:
    korvane_workspace::Workspace ws;
    korvane_workspace::SeededUser alice = ws.add_user("Alice");
    remote::Http http = make();

    remote::Http make() {
        auto made = remote::Http::make(ws.files_url(), alice.session, "Korvane for Mac");
        EXPECT_TRUE(made);
        return std::move(*made);
    }
    std::string file(const std::string& name, std::string_view bytes) {
        return ws.add_file(alice.id, korvane_workspace::Place::personal(), name, bytes).value();
    }
    std::vector<korvane_workspace::LogEntry> files_log() {
        std::vector<korvane_workspace::LogEntry> out;
        for (auto& e : ws.request_log()) {
            if (e.target.starts_with("/files/")) out.push_back(std::move(e));
        }
        return out;
    }
    static std::string header(const korvane_workspace::LogEntry& e, const std::string& name) {
        for (const auto& [key, value] : e.headers) {
            if (key == name) return value;
        }
        return {};
    }
    static std::vector<std::string> names(const std::vector<model::RemoteItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.name);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(RemoteWorkspace, FolderOperationsAndListings) {
    auto plans = http.create_folder(Destination::personal(), "Plans");
    ASSERT_TRUE(plans) << plans.error().to_string();
    EXPECT_EQ(plans->kind, model::Kind::Folder);
    EXPECT_FALSE(plans->parent_id);
    EXPECT_FALSE(plans->company);
    EXPECT_EQ(plans->owner_id, alice.id);

    auto team = http.create_folder(Destination::company(), "Team");
    ASSERT_TRUE(team) << team.error().to_string();
    EXPECT_TRUE(team->company);

    auto sub = http.create_folder(Destination::folder(plans->id.text()), "Sub");
    ASSERT_TRUE(sub) << sub.error().to_string();
    EXPECT_EQ(sub->parent_id, plans->id.text());

    auto renamed = http.rename(sub->id, "Sub \"2\" é");
    ASSERT_TRUE(renamed) << renamed.error().to_string();
    EXPECT_EQ(renamed->name, "Sub \"2\" é");
    EXPECT_EQ(http.get(sub->id)->name, "Sub \"2\" é");

    auto bob = ws.add_user("Bob");
    auto shared = ws.add_folder(bob.id, korvane_workspace::Place::personal(), "From Bob").value();
    ASSERT_TRUE(ws.share(shared, alice.id, korvane_workspace::Access::viewer));

    EXPECT_EQ(names(http.list(ItemId("root:mine")).value()), std::vector<std::string>{"Plans"});
    EXPECT_EQ(names(http.list(plans->id).value()), std::vector<std::string>{"Sub \"2\" é"});
    EXPECT_EQ(names(http.list(ItemId("root:company")).value()), std::vector<std::string>{"Team"});
    EXPECT_EQ(names(http.list(ItemId("root:shared")).value()), std::vector<std::string>{"From Bob"});

    auto moved = http.move_to(sub->id, Destination::personal());
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_FALSE(moved->parent_id);
    EXPECT_EQ(names(http.list(ItemId("root:mine")).value()), (std::vector<std::string>{"Plans", "Sub \"2\" é"}));
    ASSERT_TRUE(http.move_to(sub->id, Destination::folder(team->id.text())));
    EXPECT_TRUE(http.get(sub->id)->company);

    ASSERT_TRUE(http.trash(sub->id));
    EXPECT_EQ(names(http.list(team->id).value()), std::vector<std::string>{});

    auto log = files_log();
    auto target_of = [&](const std::string& method, const std::string& prefix) {
        for (const auto& e : log) {
            if (e.method == method && e.target.starts_with(prefix)) return e.target;
        }
        return std::string();
    };
    EXPECT_EQ(target_of("GET", "/files/api/v1/nodes?scope"), "/files/api/v1/nodes?scope=personal");
    EXPECT_EQ(target_of("GET", "/files/api/v1/nodes?parent"), "/files/api/v1/nodes?parent_id=" + plans->id.text());
    EXPECT_EQ(target_of("PATCH", "/files/api/v1/nodes/"), "/files/api/v1/nodes/" + sub->id.text());
}

TEST_F(RemoteWorkspace, FeedPagesAndTheirQuery) {
    auto first = http.feed(std::nullopt, 500);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_FALSE(first->anchor.empty());
    ASSERT_TRUE(http.create_folder(Destination::personal(), "B"));
    auto next = http.feed(first->anchor, 500);
    ASSERT_TRUE(next) << next.error().to_string();
    ASSERT_EQ(next->changed.size(), 1u);
    EXPECT_EQ(next->changed[0].name, "B");

    std::vector<std::string> targets;
    for (const auto& e : files_log()) {
        if (e.target.starts_with("/files/api/v1/sync/changes")) targets.push_back(e.target);
    }
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], "/files/api/v1/sync/changes?limit=500");
    EXPECT_TRUE(targets[1].starts_with("/files/api/v1/sync/changes?limit=500&since=")) << targets[1];

    ws.expire_anchors(alice.id);
    EXPECT_EQ(http.feed(next->anchor, 500).error(), Error::start_over());
}

TEST_F(RemoteWorkspace, IdsNeverAddressAnotherNode) {
    auto a = file("a.txt", "A");
    // An id that would climb or add a query if it went into the path raw.
    for (std::string id : {a + "/../" + a, "../nodes/" + a, a + "?x=1", a + "#f", std::string(".."), std::string(".")}) {
        auto got = http.get(ItemId(id));
        ASSERT_FALSE(got) << id;
        EXPECT_EQ(got.error().kind(), Error::Kind::NotFound) << id << ": " << got.error().to_string();
    }
    EXPECT_EQ(http.trash(ItemId(a + "/..")).error().kind(), Error::Kind::NotFound);
    EXPECT_TRUE(http.get(ItemId(a)));
}

TEST_F(RemoteWorkspace, StatusTableThroughEveryOperation) {
    auto folder = ws.add_folder(alice.id, korvane_workspace::Place::personal(), "F").value();
    auto doc = file("d.txt", "abc");
    using Operation = std::function<std::optional<Error>(remote::Http&)>;
    auto err = [](const auto& r) -> std::optional<Error> {
        if (r) return std::nullopt;
        return r.error();
    };
    std::vector<std::pair<std::string, Operation>> operations = {
        {"get", [&](auto& h) { return err(h.get(ItemId(doc))); }},
        {"feed", [&](auto& h) { return err(h.feed(std::nullopt, 500)); }},
        {"list", [&](auto& h) { return err(h.list(ItemId(folder))); }},
        {"create_folder", [&](auto& h) { return err(h.create_folder(Destination::folder(folder), "N")); }},
        {"rename", [&](auto& h) { return err(h.rename(ItemId(doc), "e.txt")); }},
        {"move_to", [&](auto& h) { return err(h.move_to(ItemId(doc), Destination::personal())); }},
        {"trash", [&](auto& h) { return err(h.trash(ItemId(doc))); }},
        {"download",
         [&](auto& h) {
             MemorySink sink;
             auto r = h.download(ItemId(doc), std::nullopt, std::nullopt, sink);
             if (!r) {
                 EXPECT_EQ(sink.bytes, "");
             }
             return err(r);
         }},
        {"upload_new",
         [&](auto& h) {
             MemorySource source("xyz");
             remote::Resume resume;
             return err(h.upload_new(Destination::personal(), "u.txt", source, 3, resume));
         }},
        {"upload_over",
         [&](auto& h) {
             MemorySource source("xyz");
             remote::Resume resume;
             auto version = ws.node_as(alice.id, doc).value()["current_version_id"].get<std::string>();
             return err(h.upload_over(ItemId(doc), version, source, 3, resume));
         }},
    };
    struct Case {
        int status;
        std::string message;
        Error expected;
    } cases[] = {
        {401, "who", Error::signed_out()},
        {403, "no", Error::read_only()},
        {404, "gone", Error::not_found()},
        {409, "it was changed elsewhere meanwhile", Error::changed_elsewhere()},
        {409, "Changed elsewhere", Error::refused("Changed elsewhere")},
        {410, "old", Error::start_over()},
        {422, "", Error::refused("")},
        {429, "slow down", Error::refused("slow down")},
        {302, "", Error::offline("the server answered 302")},
        {500, "boom", Error::offline("the server answered 500")},
    };
    for (const auto& [name, operation] : operations) {
        for (const auto& c : cases) {
            ws.clear_request_log();
            korvane_workspace::Fault fault;
            fault.path = "/files/";
            fault.status = c.status;
            fault.message = c.message;
            ws.add_fault(fault);
            auto got = operation(http);
            ASSERT_TRUE(got) << name << " " << c.status;
            EXPECT_EQ(*got, c.expected) << name << " " << c.status << ": " << got->to_string();
            EXPECT_EQ(files_log().size(), 1u) << name << " " << c.status;
        }
        // A dropped connection. On a fresh client: libcurl sends a request
        // again once when a kept-alive connection turns out closed.
        korvane_workspace::Fault drop;
        drop.path = "/files/";
        drop.drop = true;
        ws.add_fault(drop);
        auto fresh = make();
        auto dropped = operation(fresh);
        ASSERT_TRUE(dropped) << name;
        EXPECT_EQ(dropped->kind(), Error::Kind::Offline) << name << ": " << dropped->to_string();
    }
    // Without faults everything goes through.
    ws.clear_faults();
    for (const auto& [name, operation] : operations) {
        if (name == "trash") continue;
        EXPECT_EQ(operation(http), std::nullopt) << name;
    }
}

TEST_F(RemoteWorkspace, AStalledAnswerIsOffline) {
    // A listing is a JSON answer: the floor for answers ends it.
    http.set_answer_floor(1024, std::chrono::seconds(1));
    korvane_workspace::Fault slow;
    slow.path = "/files/";
    slow.delay = std::chrono::milliseconds(30000);
    ws.add_fault(slow);
    auto got = http.list(ItemId("root:mine"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::Offline);
}

TEST_F(RemoteWorkspace, NextRequestCarriesTheNewSession) {
    ASSERT_TRUE(http.list(ItemId("root:mine")));
    ws.expire_sessions(alice.id);
    EXPECT_EQ(http.list(ItemId("root:mine")).error(), Error::signed_out());
    http.set_session(ws.new_session(alice.id).value());
    EXPECT_TRUE(http.list(ItemId("root:mine")));
}

TEST_F(RemoteWorkspace, UploadsArriveByteIdenticalInOneRequestPerChunk) {
    const std::uint64_t sizes[] = {0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK + 4 * MiB + 3};
    for (std::uint64_t size : sizes) {
        ws.clear_request_log();
        std::string bytes = pattern(size, static_cast<std::uint32_t>(size));
        MemorySource source(bytes);
        std::string ticket;
        remote::Resume resume{std::nullopt, [&](const std::string& t) { ticket = t; }};
        const std::string name = "f" + std::to_string(size) + ".bin";
        auto got = http.upload_new(Destination::personal(), name, source, size, resume);
        ASSERT_TRUE(got) << size << ": " << got.error().to_string();
        EXPECT_EQ(got->name, name);
        EXPECT_EQ(static_cast<std::uint64_t>(got->size), size);
        EXPECT_TRUE(got->content_version);
        EXPECT_TRUE(ticket.starts_with(ws.origin() + "/files/")) << ticket;
        auto stored = ws.content(got->id.text());
        ASSERT_TRUE(stored) << size;
        EXPECT_TRUE(*stored == bytes) << size;

        std::size_t posts = 0, patches = 0, gets = 0;
        std::uint64_t offset = 0;
        for (const auto& e : files_log()) {
            if (e.method == "POST") ++posts;
            if (e.method == "GET") ++gets;
            if (e.method == "PATCH") {
                ++patches;
                EXPECT_EQ(header(e, "upload-offset"), std::to_string(offset)) << size;
                EXPECT_FALSE(header(e, "expect").size()) << size;
                offset += e.body_size;
            }
        }
        EXPECT_EQ(posts, 1u) << size;
        EXPECT_EQ(patches, (size + CHUNK - 1) / CHUNK) << size;
        EXPECT_EQ(gets, 1u) << size;
        EXPECT_EQ(offset, size);
    }
}

TEST_F(RemoteWorkspace, UploadOverReplacesContentOnlyOnTheExpectedVersion) {
    auto id = file("a.txt", "one");
    auto version = ws.node_as(alice.id, id).value()["current_version_id"].get<std::string>();
    MemorySource two("two");
    remote::Resume resume;
    auto saved = http.upload_over(ItemId(id), version, two, 3, resume);
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_NE(saved->content_version, version);
    EXPECT_EQ(ws.content(id).value(), "two");

    MemorySource stale("three");
    EXPECT_EQ(http.upload_over(ItemId(id), version, stale, 5, resume).error(), Error::changed_elsewhere());
    EXPECT_EQ(ws.content(id).value(), "two");
}

TEST_F(RemoteWorkspace, ResumesThroughHeadAfterADroppedConnection) {
    const std::uint64_t size = CHUNK + 3 * MiB;
    std::string bytes = pattern(size, 7);
    korvane_workspace::Fault drop;
    drop.method = "PATCH";
    drop.path = "/uploads/";
    drop.drop = true;
    drop.drop_after_bytes = MiB;
    ws.add_fault(drop);

    std::string ticket;
    remote::Resume first{std::nullopt, [&](const std::string& t) { ticket = t; }};
    MemorySource source(bytes);
    auto failed = http.upload_new(Destination::personal(), "big.bin", source, size, first);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::Offline);
    ASSERT_FALSE(ticket.empty());

    ws.clear_request_log();
    remote::Resume again{ticket, nullptr};
    MemorySource fresh(bytes);
    auto done = http.upload_new(Destination::personal(), "big.bin", fresh, size, again);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(ws.content(done->id.text()).value() == bytes);

    auto log = files_log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].method, "HEAD");
    EXPECT_EQ(log[1].method, "PATCH");
    EXPECT_EQ(header(log[1], "upload-offset"), std::to_string(MiB));
    for (const auto& e : log) EXPECT_NE(e.method, "POST");
}

TEST_F(RemoteWorkspace, UploadLocationOnAnotherHostIsRefusedBeforeAnyByte) {
    korvane_workspace::Fault moved;
    moved.method = "POST";
    moved.path = "/uploads";
    moved.headers["location"] = "http://127.0.0.2:" + std::to_string(ws.port()) + "/files/api/v1/uploads/x";
    ws.add_fault(moved);
    bool ticketed = false;
    remote::Resume resume{std::nullopt, [&](const std::string&) { ticketed = true; }};
    MemorySource source("abc");
    auto got = http.upload_new(Destination::personal(), "a.txt", source, 3, resume);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::refused("upload address is on a different host"));
    EXPECT_FALSE(ticketed);
    auto log = files_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
}

TEST_F(RemoteWorkspace, ASourceThatGetsShorterFails) {
    const std::uint64_t size = CHUNK + 100;
    for (std::size_t available : {std::size_t{0}, std::size_t{50}, std::size_t{CHUNK}, std::size_t{CHUNK + 99}}) {
        MemorySource source(pattern(size), available);
        remote::Resume resume;
        auto got = http.upload_new(Destination::personal(), "s.bin", source, size, resume);
        ASSERT_FALSE(got) << available;
        EXPECT_EQ(got.error(), Error::refused("the file got shorter while it was being sent")) << available;
    }
    EXPECT_TRUE(http.list(ItemId("root:mine")).value().empty());
}

TEST_F(RemoteWorkspace, Downloads) {
    auto id = file("a.txt", "first version");
    auto v1 = ws.node_as(alice.id, id).value()["current_version_id"].get<std::string>();
    ASSERT_TRUE(ws.save_as(alice.id, id, "second"));

    MemorySink now;
    EXPECT_EQ(http.download(ItemId(id), std::nullopt, std::nullopt, now).value(), 6u);
    EXPECT_EQ(now.bytes, "second");
    MemorySink old;
    EXPECT_EQ(http.download(ItemId(id), v1, std::nullopt, old).value(), 13u);
    EXPECT_EQ(old.bytes, "first version");
    MemorySink part;
    EXPECT_EQ(http.download(ItemId(id), v1, remote::ByteRange{6, 12}, part).value(), 7u);
    EXPECT_EQ(part.bytes, "version");
    MemorySink none;
    EXPECT_EQ(http.download(ItemId("nope"), std::nullopt, std::nullopt, none).error(), Error::not_found());

    // A connection dropped in the middle of the body.
    auto big = file("big.bin", pattern(4 * MiB));
    korvane_workspace::Fault drop;
    drop.method = "GET";
    drop.path = "/download";
    drop.drop = true;
    drop.drop_after_bytes = MiB;
    ws.add_fault(drop);
    MemorySink cut;
    auto got = http.download(ItemId(big), std::nullopt, std::nullopt, cut);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::Offline);
    EXPECT_EQ(cut.bytes.size(), MiB);
    EXPECT_TRUE(cut.bytes == pattern(4 * MiB).substr(0, MiB));
}

}  // namespace
