// The files-API client against a scripted server on 127.0.0.1: the bytes it
// sends and how it reads answers a real service rarely gives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "remote.h"
#include "remote_test_support.h"
#include "script_server.h"

using namespace korvane_sync_core;
using korvane_test::MemorySink;
using korvane_test::MemorySource;
using korvane_test::ScriptServer;
using remote::Destination;

namespace {

// A whole node that decodes without error. Its id is n9 while most calls ask for n1, so a test
// comparing ids can tell what was read from the answer from what was put in the request.
const std::string NODE =
    R"({"id":"n9","parent_id":null,"kind":"file","name":"a.txt","owner_id":"u1","scope":"personal","size":3,)"
    R"("current_version_id":"v1","access":"owner","metadata_version":"m1"})";

// Each test gets a server and a client of its own. The server has to be declared before the
// client: members are built in declaration order, and the client's address comes from
// server.origin().
class RemoteHttp : public ::testing::Test {
protected:
    ScriptServer server;
    // The base address ends in three slashes, yet the request tests expect targets like
    // /files/api/v1/nodes/abc, so the client has to drop them before it adds a path.
    remote::Http http = make(server.origin() + "/files///");

    // Static because it runs while the fixture's members are still being built, and because one
    // test needs a second client with another address. The session s1 and the agent text given
    // here are what the header checks look for.
    static remote::Http make(const std::string& url) {
        auto made = remote::Http::make(url, "s1", "Korvane for Mac");
        EXPECT_TRUE(made);
        return std::move(*made);
    }
    std::string node_answer() { return ScriptServer::answer(200, NODE, {{"content-type", "application/json"}}); }
};

// Every operation, reduced to its error (none on success).
using Operation = std::function<std::optional<Error>(remote::Http&)>;

// Drops the value type, so that calls returning items, lists, counts or nothing all fit the one
// Operation signature. The sense turns round with it: an optional that holds something means the
// call failed, so callers write ASSERT_TRUE(got) to demand a failure.
template <typename T>
std::optional<Error> error_of(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error();
}

// Each entry builds its own sink, source and resume inside the lambda, so it can be run again and
// again with nothing carried over. The two uploads start without a kept address, so their first
// request is the creation; a single failing answer therefore ends each entry after one request.
std::vector<std::pair<std::string, Operation>> every_operation() {
    using model::ItemId;
    return {
        {"get", [](remote::Http& h) { return error_of(h.get(ItemId("n1"))); }},
        {"feed", [](remote::Http& h) { return error_of(h.feed(std::nullopt, 500)); }},
        {"list", [](remote::Http& h) { return error_of(h.list(ItemId("root:mine"))); }},
        {"create_folder", [](remote::Http& h) { return error_of(h.create_folder(Destination::personal(), "A")); }},
        {"rename", [](remote::Http& h) { return error_of(h.rename(ItemId("n1"), "B")); }},
        {"move_to", [](remote::Http& h) { return error_of(h.move_to(ItemId("n1"), Destination::folder("f"))); }},
        {"trash", [](remote::Http& h) { return error_of(h.trash(ItemId("n1"))); }},
        {"download",
         [](remote::Http& h) {
             MemorySink sink;
             auto r = h.download(ItemId("n1"), std::nullopt, std::nullopt, sink);
             EXPECT_EQ(sink.bytes, "");  // an error answer's body never reaches the sink
             return error_of(r);
         }},
        {"upload_new",
         [](remote::Http& h) {
             MemorySource source("abc");
             remote::Resume resume;
             return error_of(h.upload_new(Destination::personal(), "a.txt", source, 3, resume));
         }},
        {"upload_over",
         [](remote::Http& h) {
             MemorySource source("abc");
             remote::Resume resume;
             return error_of(h.upload_over(ItemId("n1"), "v1", source, 3, resume));
         }},
    };
}

// The answer to an upload's creation. The node id is given when the upload is a finished file at
// once, as with zero bytes, where no chunk follows that could name it.
std::string created(const std::string& location, std::optional<std::string> node = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers = {{"tus-resumable", "1.0.0"}, {"location", location}};
    if (node) headers.emplace_back("files-node-id", *node);
    return ScriptServer::answer(201, "", headers);
}

// The answer to one chunk. Leaving out the offset sends no upload-offset header at all, which the
// client treats differently from a wrong number. The node id is what tells the client that the
// upload became a file; without it, a fully sent upload is still refused.
std::string patched(std::optional<std::uint64_t> offset, std::optional<std::string> node = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers = {{"tus-resumable", "1.0.0"}};
    if (offset) headers.emplace_back("upload-offset", std::to_string(*offset));
    if (node) headers.emplace_back("files-node-id", *node);
    return ScriptServer::answer(204, "", headers);
}

// Ten operations by sixteen answers: the meaning of a status must not depend on which call
// received it, so a new operation belongs in every_operation() to be held to the same table.
TEST_F(RemoteHttp, StatusTableThroughEveryOperation) {
    // Each answer claims to be JSON, even the empty and the plain-text ones, so what counts is
    // whether the body parses and not what its header says.
    const auto json = std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}};
    // The status picks the kind of error. Only 409 also looks into the message: it must contain
    // "changed elsewhere" in lower case, so "Changed elsewhere" stays a plain refusal that keeps
    // its text. A refusal's text is empty unless the body is one JSON object with a single string
    // message: a number, a repeated key, an array or trailing text all give "". For 500 and 503
    // the message is ignored and the status is named instead.
    struct Case {
        int status;
        std::string body;
        Error expected;
    } cases[] = {
        {401, R"({"message":"who are you"})", Error::signed_out()},
        {403, R"({"message":"no"})", Error::read_only()},
        {404, "", Error::not_found()},
        {409, R"({"message":"the file was changed elsewhere by Bob"})", Error::changed_elsewhere()},
        {409, R"({"message":"Changed elsewhere"})", Error::refused("Changed elsewhere")},
        {409, "changed elsewhere", Error::refused("")},  // not JSON
        {409, R"(["changed elsewhere"])", Error::refused("")},
        {410, R"({"message":"too old"})", Error::start_over()},
        {413, R"({"message":"too big","code":7})", Error::refused("too big")},
        {422, R"({"message":5})", Error::refused("")},
        {418, R"({"message":"a","message":"b"})", Error::refused("")},
        {400, "", Error::refused("")},
        {499, R"({"message":"x"} trailing)", Error::refused("")},
        {500, R"({"message":"boom"})", Error::offline("the server answered 500")},
        {503, "", Error::offline("the server answered 503")},
        {302, "", Error::offline("the server answered 302")},
    };
    for (const auto& [name, operation] : every_operation()) {
        for (const auto& c : cases) {
            // A passing round leaves the second answer untaken and one request recorded. Without a
            // fresh start the next round would be served that leftover node and succeed.
            server.clear();
            std::vector<std::pair<std::string, std::string>> headers = json;
            // The redirect points back at this same server, so a client that followed it would get
            // the node answer and show up as a second request.
            if (c.status == 302) headers.emplace_back("location", server.origin() + "/files/api/v1/nodes/n9");
            server.push(ScriptServer::answer(c.status, c.body, headers));
            server.push(node_answer());  // would be taken by a followed redirect
            auto got = operation(http);
            ASSERT_TRUE(got) << name << " " << c.status;
            EXPECT_EQ(*got, c.expected) << name << " " << c.status << " " << c.body << ": " << got->to_string();
            EXPECT_EQ(server.seen().size(), 1u) << name << " " << c.status;
        }
    }
}

// A message counts when it lies whole within the first 64 KiB, even though the cut leaves the JSON
// around it unfinished. One that starts later, or is itself cut, gives an empty refusal, as do a
// repeated message and a syntax error ahead of the cut.
TEST_F(RemoteHttp, ErrorMessageIsReadFromTheFirst64KiB) {
    constexpr std::size_t KiB = 1024;
    // A JSON object of `size` bytes: `before`, a padding member, `after`.
    auto body_of = [](std::size_t size, const std::string& before, const std::string& after) {
        // The padding fills what the rest leaves over. With both extras empty the head is 8 bytes
        // and the tail 2, so 64 KiB takes 65,526 letters. The size must be at least head plus
        // tail, or the unsigned subtraction wraps round to a huge count.
        std::string head = "{" + before + R"("pad":")";
        std::string tail = "\"" + after + "}";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    // Ends in a comma so that it can stand before the padding member, or be put in twice to make a
    // repeated key in otherwise valid JSON.
    const std::string changed = R"("message":"the file was changed elsewhere",)";
    struct Case {
        std::string what;
        std::string body;
        Error expected;
    } cases[] = {
        {"64 KiB", body_of(64 * KiB, changed, ""), Error::changed_elsewhere()},
        {"a byte more", body_of(64 * KiB + 1, changed, ""), Error::changed_elsewhere()},
        {"10 MiB", body_of(10 * KiB * KiB, changed, ""), Error::changed_elsewhere()},
        {"another message", body_of(100 * KiB, R"("message":"name taken",)", ""), Error::refused("name taken")},
        {"message past the first 64 KiB", body_of(100 * KiB, "", R"(,"message":"changed elsewhere")"),
         Error::refused("")},
        {"message cut at 64 KiB", R"({"message":"changed elsewhere)" + std::string(100 * KiB, 'x') + "\"}",
         Error::refused("")},
        {"message given twice", body_of(100 * KiB, changed + changed, ""), Error::refused("")},
        {"not JSON before the cut", R"({"message":"changed elsewhere"])" + std::string(100 * KiB, ' '),
         Error::refused("")},
    };
    for (const auto& c : cases) {
        server.clear();
        server.push(ScriptServer::answer(409, c.body));
        auto got = http.get(model::ItemId("n1"));
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.expected) << c.what << ": " << got.error().to_string();
    }
    // After the oversized bodies an ordinary answer must still read properly: leftover bytes of an
    // earlier body must not be taken for the start of this one.
    server.clear();
    server.push(node_answer());
    EXPECT_TRUE(http.get(model::ItemId("n1")));
}

// Paths and queries are escaped by different rules. In a path the slash, question mark and hash of
// an id are escaped, so the id stays one segment; an id that is just ".." gets its dots escaped
// too, since a bare dot-dot segment would be resolved away. In a query a space becomes "+", so a
// real plus has to become %2B, and é becomes its two UTF-8 bytes. Root ids match exactly:
// "Root:mine" is an ordinary folder id.
TEST_F(RemoteHttp, RequestsAsTheyArrive) {
    using model::ItemId;
    // The calls return different types, so each is reduced to whether it succeeded. An empty body
    // or content_type is an expectation too: requests that send nothing must not announce a type.
    // In the bodies, a root destination is a null parent plus a scope, while a folder is its
    // parent_id alone.
    struct Case {
        std::string what;
        std::function<bool(remote::Http&)> call;
        std::string method, target, body, content_type;
    } cases[] = {
        {"get", [](auto& h) { return h.get(ItemId("abc")).has_value(); }, "GET", "/files/api/v1/nodes/abc", "", ""},
        {"get odd id", [](auto& h) { return h.get(ItemId("../x?y#z")).has_value(); }, "GET",
         "/files/api/v1/nodes/..%2Fx%3Fy%23z", "", ""},
        {"get dot-dot", [](auto& h) { return h.get(ItemId("..")).has_value(); }, "GET", "/files/api/v1/nodes/%2E%2E",
         "", ""},
        {"feed first", [](auto& h) { return h.feed(std::nullopt, 500).has_value(); }, "GET",
         "/files/api/v1/sync/changes?limit=500", "", ""},
        {"feed since", [](auto& h) { return h.feed(std::string("a b&c=d+é"), 500).has_value(); }, "GET",
         "/files/api/v1/sync/changes?limit=500&since=a+b%26c%3Dd%2B%C3%A9", "", ""},
        {"list mine", [](auto& h) { return h.list(ItemId("root:mine")).has_value(); }, "GET",
         "/files/api/v1/nodes?scope=personal", "", ""},
        {"list company", [](auto& h) { return h.list(ItemId("root:company")).has_value(); }, "GET",
         "/files/api/v1/nodes?scope=shared", "", ""},
        {"list shared", [](auto& h) { return h.list(ItemId("root:shared")).has_value(); }, "GET",
         "/files/api/v1/shared-with-me", "", ""},
        {"list folder", [](auto& h) { return h.list(ItemId("Root:mine")).has_value(); }, "GET",
         "/files/api/v1/nodes?parent_id=Root%3Amine", "", ""},
        {"create personal", [](auto& h) { return h.create_folder(Destination::personal(), "A").has_value(); }, "POST",
         "/files/api/v1/nodes/folders", R"({"name":"A","parent_id":null,"scope":"personal"})", "application/json"},
        {"create company", [](auto& h) { return h.create_folder(Destination::company(), "Ä \"q\"").has_value(); },
         "POST", "/files/api/v1/nodes/folders", R"({"name":"Ä \"q\"","parent_id":null,"scope":"shared"})",
         "application/json"},
        {"create in folder", [](auto& h) { return h.create_folder(Destination::folder("f"), "A").has_value(); },
         "POST", "/files/api/v1/nodes/folders", R"({"name":"A","parent_id":"f"})", "application/json"},
        {"rename", [](auto& h) { return h.rename(ItemId("n1"), "B\n").has_value(); }, "PATCH",
         "/files/api/v1/nodes/n1", R"({"name":"B\n"})", "application/json"},
        {"move to folder", [](auto& h) { return h.move_to(ItemId("n1"), Destination::folder("f")).has_value(); },
         "POST", "/files/api/v1/nodes/n1/move", R"({"parent_id":"f"})", "application/json"},
        {"move to company", [](auto& h) { return h.move_to(ItemId("n1"), Destination::company()).has_value(); },
         "POST", "/files/api/v1/nodes/n1/move", R"({"parent_id":null,"scope":"shared"})", "application/json"},
        {"trash", [](auto& h) { return h.trash(ItemId("n/1")).has_value(); }, "DELETE", "/files/api/v1/nodes/n%2F1",
         "", ""},
        {"download version",
         [](auto& h) {
             MemorySink sink;
             return h.download(ItemId("n1"), std::string("v 1"), std::nullopt, sink).has_value();
         },
         "GET", "/files/api/v1/nodes/n1/download?version=v+1", "", ""},
    };
    for (const auto& c : cases) {
        server.clear();
        std::string answer = NODE;
        // The start of the label chooses the answer, so it is more than a name for failure
        // messages: a new listing case must begin with "list" and a feed case with "feed", or it
        // gets a bare node that doesn't decode as what it asked for.
        if (c.what.starts_with("list")) answer = "{\"items\":[" + NODE + "]}";
        if (c.what.starts_with("feed")) {
            answer = R"({"changed":[],"gone":[],"look_again":[],"resync":false,"anchor":"a","more":false})";
        }
        server.push(ScriptServer::answer(200, answer));
        EXPECT_TRUE(c.call(http)) << c.what;
        auto seen = server.seen();
        ASSERT_EQ(seen.size(), 1u) << c.what;
        EXPECT_EQ(seen[0].method, c.method) << c.what;
        EXPECT_EQ(seen[0].target, c.target) << c.what;
        EXPECT_EQ(seen[0].body, c.body) << c.what;
        EXPECT_EQ(seen[0].header("content-type"), c.content_type) << c.what;
        EXPECT_EQ(seen[0].header("authorization"), "Bearer s1") << c.what;
        EXPECT_EQ(seen[0].header("user-agent"), "Korvane for Mac") << c.what;
        // With an Expect header the client would hold back the body until an interim answer came,
        // and none is scripted. A range belongs only to downloads that ask for one.
        EXPECT_FALSE(seen[0].has("expect")) << c.what;
        EXPECT_FALSE(seen[0].has("range")) << c.what;
    }
}

// A success status isn't enough. Text that isn't JSON, a null list, missing members and an empty
// body all end in the same error. One unreadable entry fails the whole listing instead of being
// left out, so a caller can't mistake a partial list for a full one. Each call takes one answer,
// which keeps the script in step without clearing.
TEST_F(RemoteHttp, AnswersThatDontReadAreOffline) {
    const Error undecodable = Error::offline("error decoding response body");
    server.push(ScriptServer::answer(200, "not json"));
    EXPECT_EQ(http.get(model::ItemId("n1")).error(), undecodable);
    server.push(ScriptServer::answer(200, R"({"items":null})"));
    EXPECT_EQ(http.list(model::ItemId("root:mine")).error(), undecodable);
    server.push(ScriptServer::answer(200, R"({"items":[{"id":"n1"}]})"));
    EXPECT_EQ(http.list(model::ItemId("f")).error(), undecodable);
    server.push(ScriptServer::answer(200, R"({"changed":[],"gone":[]})"));
    EXPECT_EQ(http.feed(std::nullopt, 500).error(), undecodable);
    server.push(ScriptServer::answer(201, ""));
    EXPECT_EQ(http.create_folder(Destination::personal(), "A").error(), undecodable);
    // The listing keeps the service's order.
    std::string second = NODE;
    // Makes a second node with the id n1, listed after n9. The order is against the alphabet, so a
    // client that sorted by id would be noticed.
    second.replace(second.find("n9"), 2, "n1");
    server.push(ScriptServer::answer(200, "{\"items\":[" + NODE + "," + second + "]}"));
    auto listed = http.list(model::ItemId("root:mine"));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id.text(), "n9");
    EXPECT_EQ((*listed)[1].id.text(), "n1");
}

TEST_F(RemoteHttp, NextRequestCarriesTheNewSession) {
    server.push(node_answer());
    server.push(node_answer());
    ASSERT_TRUE(http.get(model::ItemId("n1")));
    // The session is changed on a client that has already sent a request, so the authorization
    // header has to be made anew for each request and not once when the client is built.
    http.set_session("s2");
    ASSERT_TRUE(http.get(model::ItemId("n1")));
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer s1");
    EXPECT_EQ(seen[1].header("authorization"), "Bearer s2");
}

TEST_F(RemoteHttp, Downloads) {
    using model::ItemId;
    // A range answered in part is written.
    server.push(ScriptServer::answer(206, "3456", {{"content-range", "bytes 3-6/10"}}));
    MemorySink part;
    // Both ends of a range are included: 3 to 6 is four bytes, which is the count returned, and it
    // goes out as bytes=3-6.
    auto got = http.download(ItemId("n1"), std::nullopt, remote::ByteRange{3, 6}, part);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 4u);
    EXPECT_EQ(part.bytes, "3456");
    EXPECT_EQ(server.seen().back().header("range"), "bytes=3-6");

    // A range answered with the whole file writes nothing, with or without a body.
    for (std::string body : {"0123456789", ""}) {
        server.push(ScriptServer::answer(200, body));
        MemorySink whole;
        // The 200 itself settles it, since an empty body is refused just like a full one. Had the
        // ten bytes been passed on, a caller filling in from offset 3 would have stored the file's
        // start there.
        EXPECT_EQ(http.download(ItemId("n1"), std::nullopt, remote::ByteRange{3, 6}, whole).error(),
                  Error::refused("the server sent the whole file"));
        EXPECT_EQ(whole.bytes, "");
    }

    // A body cut short: what arrived stays in the sink, the call is Offline.
    server.push("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n0123456789" + ScriptServer::CLOSE);
    MemorySink cut;
    auto dropped = http.download(ItemId("n1"), std::nullopt, std::nullopt, cut);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), Error::Kind::Offline);
    EXPECT_EQ(cut.bytes, "0123456789");

    // A sink that can't take the bytes.
    struct Full : remote::Sink {
        // The sink's own error doesn't come back as it is: the call reports Offline, with the
        // sink's text inside the message. A caller that needs to know the disk was full has to
        // find that out from its sink.
        Result<void> write(const char*, std::size_t) override { return Unexpected(Error::file_from_errno(ENOSPC)); }
    } full;
    server.push(ScriptServer::answer(200, "0123456789"));
    auto refused = http.download(ItemId("n1"), std::nullopt, std::nullopt, full);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::Offline);
    EXPECT_NE(refused.error().text().find(Error::file_from_errno(ENOSPC).text()), std::string::npos);
}

TEST_F(RemoteHttp, AStalledAnswerEndsTheCall) {
    // Contents by the stall rule, every other answer by the floor.
    http.set_stall_limit(std::chrono::seconds(1));
    http.set_answer_floor(1024, std::chrono::seconds(1));
    server.push(ScriptServer::HANG);
    MemorySink sink;
    auto down = http.download(model::ItemId("n1"), std::nullopt, std::nullopt, sink);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind(), Error::Kind::Offline);
    // Gives the get a silent answer of its own and forgets the download's request.
    server.clear();
    server.push(ScriptServer::HANG);
    auto got = http.get(model::ItemId("n1"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::Offline);
}

TEST_F(RemoteHttp, ATricklingJsonAnswerIsOfflineButContentsMayBeSlow) {
    // 50 bytes a second: never a stall, far below the floor for answers.
    http.set_answer_floor(1024, std::chrono::seconds(1));
    // The node alone is over 150 bytes, so at 50 bytes a second it takes more than three seconds,
    // well past the one-second span of the floor. Bytes keep arriving all the while, so only the
    // floor can end this call, and "too slow" in the text shows that it did.
    server.push(ScriptServer::TRICKLE + node_answer());
    auto got = http.get(model::ItemId("n1"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::Offline);
    EXPECT_NE(got.error().text().find("too slow"), std::string::npos) << got.error().to_string();

    // A download only has to keep moving.
    server.clear();
    // The floor set above is still in force on this client, but contents aren't held to it: a
    // large file over a poor connection may take as long as it needs while bytes keep coming.
    server.push(ScriptServer::TRICKLE + ScriptServer::answer(200, "abc"));
    MemorySink sink;
    auto down = http.download(model::ItemId("n1"), std::nullopt, std::nullopt, sink);
    ASSERT_TRUE(down) << down.error().to_string();
    EXPECT_EQ(sink.bytes, "abc");
}

// The limit itself is allowed and one byte more is not. The padding is blanks after the closing
// brace, which JSON permits, so the size can be set exactly without changing what the listing
// means. The 12 bytes of the empty listing are taken off the padding.
TEST_F(RemoteHttp, JsonAnswersAreBounded) {
    // An empty listing padded with blanks to exactly `size` bytes.
    auto listing = [](std::size_t size) {
        std::string head = R"({"items":[]})";
        return head + std::string(size - head.size(), ' ');
    };
    server.push(ScriptServer::answer(200, listing(remote::MAX_JSON_ANSWER)));
    auto whole = http.list(model::ItemId("root:mine"));
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_TRUE(whole->empty());

    // One byte more ends the call there, though twice as much is announced
    // and the rest never comes (the floor would end it later, and otherwise).
    http.set_answer_floor(1, std::chrono::seconds(5));
    server.clear();
    server.push("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(2 * remote::MAX_JSON_ANSWER) + "\r\n\r\n" +
                listing(remote::MAX_JSON_ANSWER + 1));
    auto over = http.list(model::ItemId("root:mine"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), Error::offline("the answer is larger than 64 MiB"));

    server.clear();
    // A connection left in the middle of an answer can't carry another request, as its remaining
    // bytes would be read as the next answer. The client has to get past that by itself and remain
    // usable.
    server.push(node_answer());
    EXPECT_TRUE(http.get(model::ItemId("n1")));
}

TEST_F(RemoteHttp, ARequestIsSentAtMostOnce) {
    // The service takes the request on a kept-alive connection and the
    // connection closes before the answer: the work may be done, so sending
    // it again would create, rename, trash or upload twice.
    const Error lost = Error::offline("the connection closed before the answer came; the request isn't sent again");
    // The leading get matters: HTTP clients commonly resend by themselves when a reused connection
    // closes without an answer, so the loss has to happen on a connection that has already served
    // a request. The third answer is bait: a resend would take it, and the operation would then
    // see a reply instead of the loss.
    for (const auto& [name, operation] : every_operation()) {
        server.clear();
        server.push(node_answer());       // opens the connection that stays alive
        server.push(ScriptServer::DROP);  // takes the request, never answers
        server.push(node_answer());       // what a second sending would get
        ASSERT_TRUE(http.get(model::ItemId("n1"))) << name;
        auto got = operation(http);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(*got, lost) << name << ": " << got->to_string();
        // One for the get and one for the operation; a resend would make it three.
        EXPECT_EQ(server.seen().size(), 2u) << name;

        server.clear();
        server.push(node_answer());
        EXPECT_TRUE(http.get(model::ItemId("n1"))) << name << ": the client goes on";
    }

    // A chunk of an upload likewise.
    server.clear();
    // Here the creation plays the part of the leading get, so the chunk goes out on a connection
    // already in use. The third answer would complete the chunk if it were sent again.
    server.push(created("/u1"));
    server.push(ScriptServer::DROP);
    server.push(patched(3, "n9"));
    MemorySource source("abc");
    remote::Resume resume;
    auto got = http.upload_new(Destination::personal(), "a.txt", source, 3, resume);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), lost);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "PATCH");
}

// The sink is called in the middle of a transfer, so the client has to catch what it throws there
// and turn it into a failed result, with the exception's text at the end. Callers thus have one
// way of failing to handle.
TEST_F(RemoteHttp, AThrowingSinkFailsTheCallAndTheClientGoesOn) {
    struct Throwing : remote::Sink {
        Result<void> write(const char*, std::size_t) override { throw std::runtime_error("the disk went away"); }
    } sink;
    server.push(ScriptServer::answer(200, "0123456789"));
    // Starts out as a success, so the failure checked below can only come from the assignment. It
    // stands outside the macro because the macro puts its statement in a block of its own.
    Result<std::uint64_t> got = 0u;
    EXPECT_NO_THROW(got = http.download(model::ItemId("n1"), std::nullopt, std::nullopt, sink));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::offline("couldn't take in the answer: the disk went away"));

    server.push(node_answer());
    auto next = http.get(model::ItemId("n1"));
    EXPECT_TRUE(next) << next.error().to_string();
}

TEST_F(RemoteHttp, ANeverAnsweringAddressIsOffline) {
    // A listener whose accept queue is full: the kernel drops further
    // connection attempts, so nothing answers and nothing refuses either.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 from the zeroed struct, so the kernel picks a free one; getsockname then
    // writes the chosen port back for the client's address.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The queue is as short as it can be and accept is never called, so the filler's connection
    // stays in it. The filler must therefore connect before the client tries.
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    auto nowhere = make("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/files");
    // Kept short so that the test doesn't sit out the client's usual wait.
    nowhere.set_connect_time_out(std::chrono::milliseconds(200));
    auto got = nowhere.get(model::ItemId("n1"));
    ::close(filler);
    ::close(listener);
    // Checked only after both sockets are closed, because a failing ASSERT leaves the test at once
    // and would skip the closing.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::Offline);
    // Neither answered nor refused: the connection attempt ran out of time.
    EXPECT_NE(got.error().text().find("Timeout was reached"), std::string::npos) << got.error().to_string();
}

// ----------------------------------------------------------------- uploads

TEST_F(RemoteHttp, UploadNewSendsCreationChunksAndReadsTheNode) {
    // The whole path of an upload: a POST creates it, a PATCH sends the bytes, and the id named in
    // the chunk's answer is fetched with a GET to give the returned item. The location is given
    // without a host and has to be resolved against the server's origin.
    server.push(created("/files/api/v1/uploads/u1"));
    server.push(patched(3, "n9"));
    server.push(node_answer());
    MemorySource source("abc");
    std::vector<std::string> tickets;
    // There is no kept address, so the upload starts anew. The callback receives the address of
    // the created upload, which is what a later call needs to resume it.
    remote::Resume resume{std::nullopt, [&](const std::string& t) { tickets.push_back(t); }};
    auto got = http.upload_new(Destination::personal(), "a.txt", source, 3, resume);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->id.text(), "n9");
    // Called once, with the full address and not the bare path that the server sent.
    EXPECT_EQ(tickets, std::vector<std::string>{server.origin() + "/files/api/v1/uploads/u1"});

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/files/api/v1/uploads?scope=personal");
    EXPECT_EQ(seen[0].header("tus-resumable"), "1.0.0");
    EXPECT_EQ(seen[0].header("upload-length"), "3");
    // Metadata values travel in base64, as the tus protocol has it, so any file name fits in a
    // header.
    EXPECT_EQ(seen[0].header("upload-metadata"), "filename YS50eHQ=");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_FALSE(seen[0].has("content-type"));
    EXPECT_EQ(seen[1].method, "PATCH");
    EXPECT_EQ(seen[1].target, "/files/api/v1/uploads/u1");
    EXPECT_EQ(seen[1].header("tus-resumable"), "1.0.0");
    EXPECT_EQ(seen[1].header("upload-offset"), "0");
    EXPECT_EQ(seen[1].header("content-type"), "application/offset+octet-stream");
    EXPECT_EQ(seen[1].header("authorization"), "Bearer s1");
    EXPECT_FALSE(seen[1].has("expect"));
    EXPECT_EQ(seen[1].body, "abc");
    EXPECT_EQ(seen[2].method, "GET");
    EXPECT_EQ(seen[2].target, "/files/api/v1/nodes/n9");
}

// All cases send zero bytes, so the creation's answer has to name the node and the GET follows
// straight away. For a new file the destination goes into the query. For an overwrite the query is
// empty, and the node and the expected version travel in the metadata; an empty version still
// sends its key, followed by a space and no value.
TEST_F(RemoteHttp, UploadQueriesAndMetadata) {
    struct Case {
        std::string what;
        std::function<Result<model::RemoteItem>(remote::Http&, remote::Source&, remote::Resume&)> call;
        std::string target, metadata;
    } cases[] = {
        {"company", [](auto& h, auto& s, auto& r) { return h.upload_new(Destination::company(), "a.txt", s, 0, r); },
         "/files/api/v1/uploads?scope=shared", "filename YS50eHQ="},
        {"folder",
         [](auto& h, auto& s, auto& r) { return h.upload_new(Destination::folder("f 1"), "a.txt", s, 0, r); },
         "/files/api/v1/uploads?parent_id=f+1", "filename YS50eHQ="},
        {"over",
         [](auto& h, auto& s, auto& r) { return h.upload_over(model::ItemId("n1"), "", s, 0, r); },
         "/files/api/v1/uploads", "node bjE=,expect "},
    };
    for (const auto& c : cases) {
        server.clear();
        server.push(created("/files/api/v1/uploads/u1", "n9"));
        server.push(node_answer());
        MemorySource source("");
        remote::Resume resume;
        ASSERT_TRUE(c.call(http, source, resume)) << c.what;
        auto seen = server.seen();
        ASSERT_EQ(seen.size(), 2u) << c.what;  // no PATCH for 0 bytes
        EXPECT_EQ(seen[0].target, c.target) << c.what;
        EXPECT_EQ(seen[0].header("upload-length"), "0") << c.what;
        EXPECT_EQ(seen[0].header("upload-metadata"), c.metadata) << c.what;
        EXPECT_EQ(seen[1].target, "/files/api/v1/nodes/n9") << c.what;
    }
}

TEST_F(RemoteHttp, UploadRefusals) {
    // Same port and path as a good address, so the host is the only thing that can cause the
    // refusal.
    const std::string elsewhere = "http://127.0.0.2:" + std::to_string(server.port()) + "/files/api/v1/uploads/u1";
    // `length` is what the caller promised and `source` what is really there. With "ab" and 3, the
    // chunk carries 2 bytes, the next read finds none, and the upload is refused, even if the
    // answer already named a node. An offset that disagrees with the bytes sent is refused as
    // well, named node or not. `requests` shows where the call stopped: 1 after the creation, 2
    // after a chunk, and in no case does it go on to fetch a node.
    struct Case {
        std::string what;
        std::vector<std::string> answers;
        std::string source;
        std::uint64_t length;
        Error expected;
        std::size_t requests;
    } cases[] = {
        {"location on another host", {created(elsewhere)}, "abc", 3,
         Error::refused("upload address is on a different host"), 1},
        {"location with another scheme", {created("ftp://127.0.0.1/u1")}, "abc", 3,
         Error::refused("invalid upload address"), 1},
        {"no location", {ScriptServer::answer(201)}, "abc", 3, Error::refused("no upload address"), 1},
        {"location not printable", {created("/files/api/v1/uploads/\x7F")}, "abc", 3,
         Error::refused("no upload address"), 1},
        {"zero bytes, never named", {created("/u1")}, "", 0, Error::refused("the upload didn't become a file"), 1},
        {"all sent, never named", {created("/u1"), patched(3)}, "abc", 3,
         Error::refused("the upload didn't become a file"), 2},
        {"source got shorter", {created("/u1"), patched(2)}, "ab", 3,
         Error::refused("the file got shorter while it was being sent"), 2},
        // Without an answered offset a short chunk still isn't counted whole.
        {"source got shorter, no offset answered", {created("/u1"), patched(std::nullopt, "n9")}, "ab", 3,
         Error::refused("the file got shorter while it was being sent"), 2},
        {"answered offset elsewhere", {created("/u1"), patched(2, "n9")}, "abc", 3,
         Error::refused("the server put the upload at offset 2 instead of 3"), 2},
        {"chunk refused", {created("/u1"), ScriptServer::answer(413, R"({"message":"too big"})")}, "abc", 3,
         Error::refused("too big"), 2},
        {"creation fails", {ScriptServer::answer(502)}, "abc", 3, Error::offline("the server answered 502"), 1},
    };
    for (const auto& c : cases) {
        server.clear();
        for (const auto& a : c.answers) server.push(a);
        MemorySource source(c.source);
        int tickets = 0;
        remote::Resume resume{std::nullopt, [&](const std::string&) { ++tickets; }};
        auto got = http.upload_new(Destination::personal(), "a.txt", source, c.length, resume);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.expected) << c.what << ": " << got.error().to_string();
        EXPECT_EQ(server.seen().size(), c.requests) << c.what;
        // An address that was refused must not reach the callback, or the caller would keep it and
        // try to resume from it later.
        if (c.requests == 1 && c.what.starts_with("location")) {
            EXPECT_EQ(tickets, 0) << c.what;
        }
    }
}

TEST_F(RemoteHttp, UploadWithoutAnsweredOffsetAdvancesByWhatWasSent) {
    // Two chunks from a source that hands out a few bytes per read; the
    // first chunk's answer names no offset, so the second starts where the
    // first one's bytes ended.
    constexpr std::size_t CHUNK = 8 * 1024 * 1024;
    struct FewBytesAtATime : remote::Source {
        MemorySource inner;
        explicit FewBytesAtATime(std::string bytes) : inner(std::move(bytes)) {}
        Result<std::size_t> read(char* buffer, std::size_t size) override {
            // A read may return less than was asked for without being at the end. The client must
            // keep reading until the chunk is full, here 2,048 reads of 4,096 bytes, and not send
            // a chunk for each read.
            return inner.read(buffer, std::min<std::size_t>(size, 4096));
        }
    };
    // Five bytes past one chunk, so a second PATCH is needed and its offset, 8,388,608, must come
    // from the client's own count.
    const std::string bytes = korvane_test::pattern(CHUNK + 5);
    server.push(created("/u1"));
    server.push(patched(std::nullopt));
    server.push(patched(std::nullopt, "n9"));
    server.push(node_answer());
    FewBytesAtATime source(bytes);
    remote::Resume resume;
    auto got = http.upload_new(Destination::personal(), "a.txt", source, bytes.size(), resume);
    ASSERT_TRUE(got) << got.error().to_string();
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].header("upload-offset"), "0");
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of 8 MiB each.
    EXPECT_TRUE(seen[1].body == bytes.substr(0, CHUNK));
    EXPECT_EQ(seen[2].header("upload-offset"), std::to_string(CHUNK));
    EXPECT_EQ(seen[2].body, bytes.substr(CHUNK));
}

TEST_F(RemoteHttp, ResumingAKeptUpload) {
    const std::string kept = "/files/api/v1/uploads/u1";
    // The offset is text and not a number, so that malformed values such as "-1" can be sent and
    // the header can be left out.
    auto head = [](std::optional<std::string> offset, int status = 200) {
        std::vector<std::pair<std::string, std::string>> headers = {{"tus-resumable", "1.0.0"}};
        if (offset) headers.emplace_back("upload-offset", *offset);
        return ScriptServer::answer(status, "", headers);
    };
    // A HEAD asks how far the upload got. "+2" is read as 2, so the chunk carries "cde". With 5 of
    // 5 there is nothing left to send and no chunk's answer to name the node, hence the refusal. A
    // 404 or an unusable offset, 6 of 5 included, starts over with a POST and sends everything
    // from the first byte. A 401 or 503 doesn't show that the upload is gone, so the call ends
    // without creating a second one.
    struct Case {
        std::string what;
        std::vector<std::string> answers;
        std::vector<std::string> methods;  // what reached the server
        std::optional<Error> expected;
        std::string last_body;  // of the last PATCH
    } cases[] = {
        {"continues at the service's offset", {head("+2"), patched(5, "n9"), node_answer()}, {"HEAD", "PATCH", "GET"},
         std::nullopt, "cde"},
        {"already complete", {head("5"), node_answer()}, {"HEAD"}, Error::refused("the upload didn't become a file"),
         ""},
        {"gone: created afresh", {head(std::nullopt, 404), created(kept), patched(5, "n9"), node_answer()},
         {"HEAD", "POST", "PATCH", "GET"}, std::nullopt, "abcde"},
        {"no offset: created afresh", {head(std::nullopt), created(kept), patched(5, "n9"), node_answer()},
         {"HEAD", "POST", "PATCH", "GET"}, std::nullopt, "abcde"},
        {"offset past the end: created afresh", {head("6"), created(kept), patched(5, "n9"), node_answer()},
         {"HEAD", "POST", "PATCH", "GET"}, std::nullopt, "abcde"},
        {"bad offset: created afresh", {head("-1"), created(kept), patched(5, "n9"), node_answer()},
         {"HEAD", "POST", "PATCH", "GET"}, std::nullopt, "abcde"},
        {"signed out ends it", {head(std::nullopt, 401)}, {"HEAD"}, Error::signed_out(), ""},
        {"server failure ends it", {head(std::nullopt, 503)}, {"HEAD"}, Error::offline("the server answered 503"),
         ""},
    };
    for (const auto& c : cases) {
        server.clear();
        for (const auto& a : c.answers) server.push(a);
        MemorySource source("abcde");
        // The callback is empty, and several cases create the upload afresh, so the client has to
        // check it before calling: an empty std::function throws when called.
        remote::Resume resume{kept, nullptr};
        auto got = http.upload_new(Destination::personal(), "a.txt", source, 5, resume);
        // The kept address is taken out whether the call succeeds or fails, even after a 503. A
        // caller that wants to try the same upload again needs its own copy.
        EXPECT_FALSE(resume.location) << c.what;
        if (c.expected) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), *c.expected) << c.what;
        } else {
            ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
        }
        auto seen = server.seen();
        std::vector<std::string> methods;
        for (const auto& s : seen) methods.push_back(s.method);
        EXPECT_EQ(methods, c.methods) << c.what;
        EXPECT_EQ(seen[0].header("tus-resumable"), "1.0.0") << c.what;
        EXPECT_EQ(seen[0].target, kept) << c.what;
        for (const auto& s : seen) {
            if (s.method == "PATCH") {
                EXPECT_EQ(s.body, c.last_body) << c.what;
            }
        }
    }
}

TEST_F(RemoteHttp, ResumeFromAnotherHostIsNotTried) {
    server.push(created("/u1", "n9"));
    server.push(node_answer());
    MemorySource source("");
    // An address on another host is passed over without a HEAD and without an error, and the
    // upload is created anew. That differs from a creation answer pointing to another host, which
    // fails the call: here there is still a sound way to go on.
    remote::Resume resume{"http://127.0.0.2:1/u1", nullptr};
    ASSERT_TRUE(http.upload_new(Destination::personal(), "a.txt", source, 0, resume));
    EXPECT_EQ(server.seen().front().method, "POST");
}

}  // namespace
