// The service over real HTTP on 127.0.0.1, started in-process.
#include "workspace.h"

#include <gtest/gtest.h>

#include <string>

#include "client.h"

namespace korvane_workspace {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

using testing::Answer;
using testing::Client;
using testing::Headers;

// Header names are compared without regard to case, as HTTP requires. The first match wins, and a
// missing header gives an empty string, which the tests use to check for absence.
std::string header_of(const Answer& a, const std::string& name) {
  for (const auto& [k, v] : a.headers) {
    if (beast::iequals(k, name)) return v;
  }
  return {};
}

// Each test gets its own service and user. ws must stay declared before alice, whose initializer
// calls it.
class WorkspaceTest : public ::testing::Test {
 protected:
  Workspace ws;
  SeededUser alice = ws.add_user("Alice");
  Headers auth() const { return {{"authorization", "Bearer " + alice.session}}; }
  // Adds the tus protocol version to the session header, then the headers of the particular call;
  // tus({}) is enough for a HEAD.
  Headers tus(std::initializer_list<std::pair<std::string, std::string>> more) const {
    Headers h = auth();
    h.emplace_back("tus-resumable", "1.0.0");
    h.insert(h.end(), more.begin(), more.end());
    return h;
  }
  // Opens a new connection each time, so a call still works after a fault has cut the one before.
  Answer call(const std::string& method, const std::string& target, const Headers& headers = {},
              const std::string& body = {}) {
    return Client(ws.port()).call(method, target, headers, body);
  }
  // Creates an upload of `length` bytes into the user's drive; returns its path.
  std::string create_upload(std::uint64_t length, const std::string& name_b64 = "YS50eHQ=") {
    Answer a = call("POST", "/files/api/v1/uploads?scope=personal",
                    tus({{"upload-length", std::to_string(length)}, {"upload-metadata", "filename " + name_b64}}));
    EXPECT_EQ(a.status, 201);
    return header_of(a, "location");
  }
  // The offset must equal the number of bytes the service already holds; any other value is tested
  // below as a conflict.
  Answer send_chunk(const std::string& location, std::uint64_t offset, const std::string& bytes) {
    return call("PATCH", location,
                tus({{"upload-offset", std::to_string(offset)}, {"content-type", "application/offset+octet-stream"}}),
                bytes);
  }
};

TEST_F(WorkspaceTest, SessionsAreCheckedOnEveryFilesCall) {
  EXPECT_EQ(ws.origin(), "http://127.0.0.1:" + std::to_string(ws.port()));
  EXPECT_EQ(ws.files_url(), ws.origin() + "/files");
  Answer none = call("GET", "/files/api/v1/nodes?scope=personal");
  EXPECT_EQ(none.status, 401);
  EXPECT_TRUE(Json::parse(none.body)["message"].is_string());
  auto folder = *ws.add_folder(alice.id, Place::personal(), "Plans");
  Answer listed = call("GET", "/files/api/v1/nodes?scope=personal", auth());
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(Json::parse(listed.body)["items"][0]["id"], folder);
  // The session that worked a moment ago must now be refused, so the check can't rest on an
  // earlier success.
  ws.expire_sessions(alice.id);
  EXPECT_EQ(call("GET", "/files/api/v1/nodes?scope=personal", auth()).status, 401);
}

TEST_F(WorkspaceTest, ChunkedUploadThenRangedDownload) {
  std::string bytes;
  // The pattern repeats every 26 bytes and 100000 isn't a multiple of 26, so a second chunk stored
  // at the wrong place would show in the comparison.
  for (int i = 0; i < 300000; ++i) bytes += char('a' + i % 26);
  std::string location = create_upload(bytes.size());
  ASSERT_EQ(location.rfind("/files/api/v1/uploads/", 0), 0u);
  Answer first = send_chunk(location, 0, bytes.substr(0, 100000));
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(header_of(first, "upload-offset"), "100000");
  // The file has no node id until its last byte is in.
  EXPECT_EQ(header_of(first, "files-node-id"), "");
  // Offset 0 is out of date once 100000 bytes are stored. The HEAD that follows shows that the
  // refused byte changed nothing.
  EXPECT_EQ(send_chunk(location, 0, "x").status, 409);
  Answer head = call("HEAD", location, tus({}));
  EXPECT_EQ(header_of(head, "upload-offset"), "100000");
  Answer last = send_chunk(location, 100000, bytes.substr(100000));
  ASSERT_EQ(last.status, 204);
  std::string id = header_of(last, "files-node-id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(*ws.content(id), bytes);

  std::string download = "/files/api/v1/nodes/" + id + "/download";
  Answer whole = call("GET", download, auth());
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  Headers ranged = auth();
  // Both ends of a range count, so 1000-1009 is 10 bytes.
  ranged.emplace_back("range", "bytes=1000-1009");
  Answer part = call("GET", download, ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(1000, 10));
  EXPECT_EQ(header_of(part, "content-range"), "bytes 1000-1009/300000");
  // Replaces the range header added last. The final byte is number 299999, so a range from 300000
  // starts past the end and can't be met.
  ranged.back().second = "bytes=300000-";
  EXPECT_EQ(call("GET", download, ranged).status, 416);
  Answer old_version = call("GET", download + "?version=v_none", auth());
  EXPECT_EQ(old_version.status, 404);
}

// Covers four kinds of fault: an error status, a cut download, a cut upload and changed answer
// headers. Each is added just before the request it should hit, since it is used up by one match.
TEST_F(WorkspaceTest, FaultsApplyToTheNextMatchingRequest) {
  auto file = *ws.add_file(alice.id, Place::personal(), "big.bin", std::string(50000, 'z'));
  std::string download = "/files/api/v1/nodes/" + file + "/download";

  Fault status;
  // Only part of the path is given and no method, and the fault still matches the GET.
  status.path = "/download";
  status.status = 503;
  status.message = "down for a moment";
  ws.add_fault(status);
  Answer refused = call("GET", download, auth());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(Json::parse(refused.body)["message"], "down for a moment");
  EXPECT_EQ(call("GET", download, auth()).status, 200);  // used up

  Fault cut;
  cut.method = "GET";
  cut.path = "/download";
  cut.drop = true;
  cut.drop_after_bytes = 1000;
  ws.add_fault(cut);
  Answer partial = call("GET", download, auth());
  // The headers and 1000 of the 50000 bytes arrive, then the connection ends, which the client
  // reports as incomplete.
  EXPECT_FALSE(partial.complete);
  EXPECT_EQ(partial.body.size(), 1000u);

  // Cut during an upload chunk: the bytes that arrived are kept.
  std::string location = create_upload(4000);
  Fault mid;
  mid.method = "PATCH";
  mid.drop = true;
  mid.drop_after_bytes = 1500;
  ws.add_fault(mid);
  EXPECT_FALSE(send_chunk(location, 0, std::string(4000, 'q')).complete);
  // A client can ask for the offset after a cut and go on from there: 1500 of the 4000 bytes are
  // kept.
  EXPECT_EQ(header_of(call("HEAD", location, tus({})), "upload-offset"), "1500");

  Fault header;
  header.method = "PATCH";
  // A nullopt takes the header out of the answer, while a string replaces its value.
  header.headers["files-node-id"] = std::nullopt;
  header.headers["upload-offset"] = "7";
  ws.add_fault(header);
  // 1500 + 2500 makes the full 4000, so this chunk finishes the upload.
  Answer changed = send_chunk(location, 1500, std::string(2500, 'q'));
  EXPECT_EQ(changed.status, 204);
  EXPECT_EQ(header_of(changed, "files-node-id"), "");
  EXPECT_EQ(header_of(changed, "upload-offset"), "7");
  // The fault altered just the answer. The upload itself is finished, and a later HEAD still gives
  // the node id.
  EXPECT_NE(header_of(call("HEAD", location, tus({})), "files-node-id"), "");
}

TEST_F(WorkspaceTest, RequestLogKeepsNoSecrets) {
  // Starts from an empty log so that the two calls below are its only entries, in the order they
  // were made.
  ws.clear_request_log();
  // Ids travel as one percent-encoded path segment.
  auto id = *ws.add_folder(alice.id, Place::personal(), "x");
  EXPECT_EQ(call("GET", "/files/api/v1/nodes/" + id, auth()).status, 200);
  const std::string form = "grant_type=refresh_token&client_id=korvane-desktop&refresh_token=" + alice.refresh_token;
  // The secrets sit in three places: the session in a header of the first call, a code in this
  // query, and the refresh token in this body.
  EXPECT_EQ(call("POST", "/oauth/token?code=secretcode", {{"content-type", "application/x-www-form-urlencoded"}}, form)
                .status,
            200);
  auto log = ws.request_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].status, 200);
  // The size of the body is logged, which is enough to tell requests apart without its text.
  EXPECT_EQ(log[1].body_size, form.size());
  for (const auto& entry : log) {
    EXPECT_EQ(entry.target.find("secretcode"), std::string::npos);
    EXPECT_EQ(entry.target.find(alice.refresh_token), std::string::npos);
    for (const auto& [name, value] : entry.headers) {
      EXPECT_EQ(value.find(alice.session), std::string::npos) << name;
    }
  }
}

TEST_F(WorkspaceTest, PercentEncodedIdsAndTheAdminKey) {
  auto folder = *ws.add_folder(alice.id, Place::personal(), "F");
  std::string encoded;
  // Every character is escaped, even those that needn't be: "n" (0x6E) becomes %6E. The cast comes
  // before the shift because a negative char would give a negative index.
  for (char c : folder) encoded += "%" + std::string(1, "0123456789ABCDEF"[(unsigned char)c >> 4]) +
                                   std::string(1, "0123456789ABCDEF"[c & 15]);
  Answer got = call("GET", "/files/api/v1/nodes/" + encoded, auth());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(Json::parse(got.body)["name"], "F");
  EXPECT_EQ(call("GET", "/files/api/v1/nodes/n_missing", auth()).status, 404);

  // Without the admin key no user is made; with it, the answer holds a session that works for
  // files at once.
  EXPECT_EQ(call("POST", "/__admin/users", {}, R"({"name":"Eve"})").status, 401);
  Answer bob = call("POST", "/__admin/users", {{"authorization", "Bearer " + ws.admin_key()}}, R"({"name":"Bob"})");
  ASSERT_EQ(bob.status, 200);
  std::string session = Json::parse(bob.body)["session"];
  EXPECT_EQ(call("GET", "/files/api/v1/nodes?scope=personal", {{"authorization", "Bearer " + session}}).status, 200);
}

// Uses no fixture because the test itself must destroy the workspace while connections are open.
TEST(WorkspaceLifetime, StopsWithConnectionsOpen) {
  auto ws = std::make_unique<Workspace>();
  // Copied now, as ws is gone by the time the folder is looked for.
  std::string dir = ws->data_dir().string();
  Client idle(ws->port());
  EXPECT_EQ(idle.call("GET", "/nowhere").status, 404);  // keep-alive: the connection stays open
  Fault slow;
  slow.path = "/slow";
  slow.delay = std::chrono::hours(1);
  ws->add_fault(slow);
  // A request that the fault holds (or that is still unread) when the stop comes.
  asio::io_context io;
  // A plain socket lets the test send a request without waiting for the answer, which the fault
  // would hold for an hour.
  tcp::socket held(io);
  held.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ws->port()));
  asio::write(held, asio::buffer(std::string("GET /slow HTTP/1.1\r\nhost: x\r\n\r\n")));
  ws.reset();  // must not wait for the hour-long delay or the idle connection
  char byte = 0;
  beast::error_code ec;
  // Blocks until the service closes the connection. The error_code form reports that as a value
  // instead of throwing.
  held.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);  // closed without an answer
  // Destroying the workspace also removes its data folder.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace korvane_workspace
