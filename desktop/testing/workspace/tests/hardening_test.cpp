// Hostile and careless clients against the service started in-process:
// names at every entry, the admin channel's bodies, malformed HTTP, the
// bounded request log, time-outs, the connection cap and upload bounds.
#include "client.h"
#include "workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace korvane_workspace {
namespace {

using namespace korvane_workspace::testing;
using Json = nlohmann::json;

// Three bytes become four letters, and a tail of one or two bytes is padded with '=' to a full
// group of four. The name "u.bin" has five bytes: one full group, then two left over, so the
// result has eight characters and ends in a single '='. Empty input gives an empty string, since
// neither the loop nor a tail branch runs.
std::string b64(const std::string& bytes) {
  static const char* const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because size() is unsigned and the
  // subtraction would wrap round for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The step through std::uint8_t matters where char is signed: a byte such as 0xff would
    // otherwise be widened with its sign, and the extra one bits would spoil the neighbouring
    // groups. The names tested below hold such bytes.
    unsigned v = (unsigned(std::uint8_t(bytes[i])) << 16) | (unsigned(std::uint8_t(bytes[i + 1])) << 8) |
                 std::uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += ALPHABET[(v >> k) & 63];
  }
  // One byte is 8 bits, which needs two letters (12 bits, the last four zero). The two-byte tail
  // below is 16 bits and needs three letters (18 bits, the last two zero).
  if (bytes.size() - i == 1) {
    unsigned v = unsigned(std::uint8_t(bytes[i])) << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = (unsigned(std::uint8_t(bytes[i])) << 16) | (unsigned(std::uint8_t(bytes[i + 1])) << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Starts a new service and a new user for each test, so no test sees another's nodes, log or
// connections. Subclasses differ in the Options they hand up; the tests then talk to the service
// over real sockets through call(), or directly through ws.
class Hardening : public ::testing::Test {
 protected:
  explicit Hardening(Options options = {}) : ws(options) {}
  Workspace ws;
  // Has to stay declared after ws: members are initialised in the order of declaration, and this
  // initialiser already calls the running workspace.
  SeededUser alice = ws.add_user("Alice");
  Headers auth() const { return {{"authorization", "Bearer " + alice.session}}; }
  Headers admin() const { return {{"authorization", "Bearer " + ws.admin_key()}}; }
  // Adds the caller's headers after the session and the protocol version, so an upload request
  // names just what is special to it.
  Headers tus(Headers more = {}) const {
    Headers h = auth();
    h.emplace_back("tus-resumable", "1.0.0");
    h.insert(h.end(), more.begin(), more.end());
    return h;
  }
  // Opens a connection of its own for every call and drops it afterwards. A service that closes
  // the connection after refusing one request therefore can't disturb the next call; tests about
  // the connection itself hold a Client instead.
  Answer call(const std::string& method, const std::string& target, const Headers& headers = {},
              const std::string& body = {}) {
    return Client(ws.port()).call(method, target, headers, body);
  }
};

// A name that can't be written back as JSON text used to be taken through
// upload metadata and then break every listing that held it.
TEST_F(Hardening, NamesAreCheckedAtEveryEntry) {
  struct Case {
    const char* what;
    std::string name;
    const char* message;  // empty: taken
  };
  // Three bytes before normalisation and two after it, so repeating it shows on which side of NFC
  // the length is measured: 127 copies are 381 bytes but become 254 and are taken, while 128
  // copies become 256 and are refused, one byte over the limit of 255.
  const std::string nfd_e = "e\xcc\x81";  // "e" and a combining acute: one "é" (2 bytes) after NFC
  const Case cases[] = {
      {"a byte that starts nothing", "bad\xff", "a name must be valid UTF-8"},
      {"an overlong slash", "a\xc0\xaf", "a name must be valid UTF-8"},
      {"a cut sequence", "caf\xc3", "a name must be valid UTF-8"},
      {"a surrogate", "x\xed\xa0\x80", "a name must be valid UTF-8"},
      {"a line feed", "two\nlines", "a name can't contain control characters"},
      {"DEL", "a\x7f", "a name can't contain control characters"},
      {"a C1 control", "a\xc2\x85", "a name can't contain control characters"},
      {"256 bytes", std::string(256, 'n'), "a name can't be longer than 255 bytes"},
      {"300 bytes that NFC makes 256", repeat(nfd_e, 128), "a name can't be longer than 255 bytes"},
      {"255 bytes", std::string(255, 'n'), ""},
      {"381 bytes that NFC makes 254", repeat(nfd_e, 127), ""},
      {"non-ASCII text", "Grüße 你好 🎉", ""},
  };
  // One folder is renamed again in every round. A refused rename has to leave it usable, as the
  // next round patches the same id.
  auto folder = *ws.add_folder(alice.id, Place::personal(), "Inbox");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected outcome of all four entries below follows from this one flag, so a new case
    // needs just a name and a message, empty if the name is good.
    bool taken = std::string(c.message).empty();
    // upload metadata
    Answer upload = call("POST", "/files/api/v1/uploads?scope=personal",
                         tus({{"upload-length", "0"}, {"upload-metadata", "filename " + b64(c.name)}}));
    // An upload of length 0 has no bytes to wait for, so the name is judged and the file made in
    // this single request, without a PATCH. For a good name, the file, the renamed folder and the
    // folder added in-process end up with equal names in the same drive, so equal names have to be
    // accepted there.
    EXPECT_EQ(upload.status, taken ? 201 : 400);
    if (!taken) {
      EXPECT_EQ(Json::parse(upload.body)["message"], c.message);
    }
    // rename (JSON body); JSON can't carry invalid UTF-8, so the escapes are kept raw
    std::string raw_json = "{\"name\":\"" + (c.name.find('\n') != std::string::npos ? "two\\nlines" : c.name) + "\"}";
    // The body was put together by hand: just the line feed is written as an escape, since a raw
    // one isn't legal inside a JSON string. The other bytes go out as they are, broken UTF-8
    // included, and the parser or the name check has to turn them away.
    Answer renamed = call("PATCH", "/files/api/v1/nodes/" + folder, auth(), raw_json);
    EXPECT_EQ(renamed.status, taken ? 200 : 400);
    // admin seeding
    Json seed = {{"kind", "folder"}, {"as", alice.id}, {"name", "seed"}};
    // The body is serialised with a harmless name first, because dump() throws on a string that
    // isn't valid UTF-8. The bad name is put in afterwards, as text.
    std::string seed_text = seed.dump();
    // The six characters replaced are the word and both its quotes, which is why the new text
    // brings quotes of its own.
    seed_text.replace(seed_text.find("\"seed\""), 6, "\"" + (c.name.find('\n') != std::string::npos ? "two\\nlines" : c.name) + "\"");
    Answer seeded = call("POST", "/__admin/nodes", admin(), seed_text);
    EXPECT_EQ(seeded.status, taken ? 200 : 400);
    // the in-process form too
    EXPECT_EQ(bool(ws.add_folder(alice.id, Place::personal(), c.name)), taken);
  }
  // Nothing that got in breaks a listing or the feed.
  Answer listed = call("GET", "/files/api/v1/nodes?scope=personal", auth());
  EXPECT_EQ(listed.status, 200);
  // Parsing is itself part of the check: a stored name that couldn't be written as JSON text would
  // show up here as a failed status or a body that doesn't parse.
  EXPECT_FALSE(Json::parse(listed.body)["items"].empty());
}

// Every admin body of the wrong shape is a 400 with a message; the process
// stays up to answer the next call.
TEST_F(Hardening, AdminBodiesOfTheWrongTypeAreRefused) {
  struct Case {
    const char* path;
    const char* body;
    int status;
  };
  // Ids such as "u" and "n" are made up and nothing in this test creates them, so a 400 here has
  // to come from the body's shape and not from a lookup, which would be a 404. The last entry,
  // 18446744073709551615, is 2^64 - 1: a legal JSON number that doesn't fit a signed 64-bit
  // integer.
  const Case cases[] = {
      {"/__admin/users", R"({"name":5})", 400},
      {"/__admin/users", R"([1,2])", 400},
      {"/__admin/users", R"(not json)", 400},
      {"/__admin/sessions", R"({"user_id":{"a":1}})", 400},
      {"/__admin/sign-in", R"({"deny":"yes"})", 400},
      {"/__admin/sign-in", R"({"approve":1})", 400},
      {"/__admin/nodes", R"({"kind":"folder","as":[],"name":"x"})", 400},
      {"/__admin/nodes", R"({"kind":"file","as":"u","name":"x","content_base64":7})", 400},
      {"/__admin/nodes", R"({"kind":"folder","as":"u","name":"x","company":"yes"})", 400},
      {"/__admin/shares", R"({"node_id":1,"user_id":"u","access":"viewer"})", 400},
      {"/__admin/shares", R"({"node_id":"n","user_id":"u","access":7})", 400},
      {"/__admin/act", R"({"op":"save","as":"u","node_id":"n","content_base64":"***"})", 400},
      {"/__admin/act", R"({"op":"rename","as":"u","node_id":"n","name":false})", 400},
      {"/__admin/expire", R"({"what":"sessions","user_id":3})", 400},
      {"/__admin/feed", R"({"resync":"true","user_id":"u"})", 400},
      {"/__admin/feed", R"({"repeat":"n","user_id":"u"})", 400},
      {"/__admin/feed", R"({"page_limit":-1})", 400},
      {"/__admin/faults", R"({"times":"twice"})", 400},
      {"/__admin/faults", R"({"delay_ms":-5})", 400},
      {"/__admin/faults", R"({"status":1.5})", 400},
      {"/__admin/faults", R"({"drop_after_bytes":"x"})", 400},
      {"/__admin/faults", R"({"headers":3})", 400},
      {"/__admin/faults", R"({"headers":{"x":1}})", 400},
      {"/__admin/faults", R"({"times":18446744073709551615})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    Answer a = call("POST", c.path, admin(), c.body);
    EXPECT_EQ(a.status, c.status);
    // With exceptions switched off, a body that isn't JSON gives a discarded value, which is not
    // an object. The ASSERT below then ends the test cleanly, before body["message"] is used on
    // something that can't be indexed by name.
    auto body = Json::parse(a.body, nullptr, false);
    ASSERT_TRUE(body.is_object());
    EXPECT_TRUE(body["message"].is_string());
  }
  EXPECT_EQ(call("POST", "/__admin/users", admin(), R"({"name":"Still here"})").status, 200);
}

// Sends bytes that a proper HTTP client wouldn't produce, so they go through raw() and not call().
// Two things are expected in this order: a readable status, then the end of the connection, since
// after a malformed head the service can't tell where the next request would begin.
TEST_F(Hardening, MalformedRequestsAreAnsweredBeforeTheConnectionCloses) {
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  // Both content-length cases are refused at the head, without any body being sent. The two
  // differing lengths matter because picking either one would leave it unclear which bytes belong
  // to the body.
  const Case cases[] = {
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"a bad version", "GET / HTTP/x.y\r\nhost: a\r\n\r\n", 400},
      {"a header without a colon", "GET / HTTP/1.1\r\nhost a\r\n\r\n", 400},
      {"a content-length that is no number", "POST /oauth/token HTTP/1.1\r\nhost: a\r\ncontent-length: ten\r\n\r\n", 400},
      {"two content-lengths", "POST /oauth/token HTTP/1.1\r\nhost: a\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\n", 400},
      {"a header over the limit", "GET / HTTP/1.1\r\nhost: a\r\nx-big: " + std::string(70000, 'b') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(ws.port());
    Answer a = client.raw(c.bytes);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(client.closed_by_peer());
  }
}

// Keeps ten log entries with targets of about 64 bytes, small enough for one test to overflow both
// limits.
class SmallLog : public Hardening {
 protected:
  // Static because it runs while the base class is still being constructed, when no member of this
  // object exists yet. The other fixtures with options of their own do the same.
  static Options options() {
    Options o;
    o.log_entries = 10;
    o.log_target_bytes = 64;
    return o;
  }
  SmallLog() : Hardening(options()) {}
};

TEST_F(SmallLog, TheRequestLogKeepsTheNewestEntriesCutShort) {
  Client client(ws.port());
  // All 30 requests go over one connection, one after another, so their order in the log is
  // certain. With room for ten, numbers 0 to 19 must have dropped out and 20 to 29 remain.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(client.call("GET", "/nowhere/" + std::to_string(i) + "?q=" + std::string(5000, 'x')).status, 404);
  }
  auto log = ws.request_log();
  // An ASSERT, because front() and back() below are undefined on an empty log.
  ASSERT_EQ(log.size(), 10u);
  // rfind with position 0 asks whether the target starts with this text. The prefix has 12
  // characters, well inside the 64 kept, so cutting the target can't remove it.
  EXPECT_EQ(log.front().target.rfind("/nowhere/20?", 0), 0u);
  EXPECT_EQ(log.back().target.rfind("/nowhere/29?", 0), 0u);
  // The targets sent were over 5,000 bytes long; the log may keep 64 and the test allows three
  // bytes beyond that.
  for (const auto& entry : log) EXPECT_LE(entry.target.size(), 64u + 3u);
}

// Time-outs of 200 ms keep the tests quick, and a cap of four connections can be reached with a
// handful of clients.
class ShortTimes : public Hardening {
 protected:
  static Options options() {
    Options o;
    o.header_timeout = std::chrono::milliseconds(200);
    o.idle_timeout = std::chrono::milliseconds(200);
    o.max_connections = 4;
    return o;
  }
  ShortTimes() : Hardening(options()) {}
};

TEST_F(ShortTimes, SlowHeadersAndIdleConnectionsAreClosed) {
  Client slow(ws.port());
  // The head stops after a complete header line, without the empty line that would end it, so the
  // service is still waiting for more headers when the time runs out.
  asio::write(slow.socket(), asio::buffer(std::string("GET / HTTP/1.1\r\nhost: a\r\n")));  // never finished
  EXPECT_TRUE(slow.closed_by_peer());

  // This connection has been used properly once. The first answer must arrive, and the close comes
  // from the quiet afterwards.
  Client idle(ws.port());
  EXPECT_EQ(idle.call("GET", "/nowhere").status, 404);
  EXPECT_TRUE(idle.closed_by_peer());

  Client silent(ws.port());  // connects, says nothing
  EXPECT_TRUE(silent.closed_by_peer());
}

TEST_F(ShortTimes, ConnectionsOverTheCapAreTurnedAway) {
  std::vector<std::unique_ptr<Client>> held;
  // Fills the cap exactly. The four must still be open when the fifth arrives, so this loop has to
  // finish well within the 200 ms idle time; slower work added here would let a slot become free
  // and the fifth client would get its 404.
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(ws.port()));
    // An answer proves the service counted this one before the next arrives.
    EXPECT_EQ(held.back()->call("GET", "/nowhere").status, 404);
  }
  Client extra(ws.port());
  Answer refused = extra.raw("GET /nowhere HTTP/1.1\r\nhost: a\r\n\r\n");
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(extra.closed_by_peer());
  // The four are held until here on purpose: letting go of one earlier would make room for the
  // extra client.
  held.clear();
}

class UploadBounds : public Hardening {
 protected:
  // The lifetime is a parameter so that a derived fixture can shorten it and keep the same length
  // limit. That limit, 1 << 20, is 1,048,576 bytes.
  static Options options(std::chrono::seconds life = std::chrono::seconds(3600)) {
    Options o;
    o.max_upload_length = 1 << 20;
    o.upload_life = life;
    return o;
  }
  UploadBounds() : Hardening(options()) {}
  explicit UploadBounds(Options o) : Hardening(o) {}

  // Hands back the location header, which the tests use directly as the target of later PATCH and
  // HEAD calls. The status is checked with EXPECT, as ASSERT can't be used in a function that
  // returns a value.
  std::string create(std::uint64_t length) {
    Answer a = call("POST", "/files/api/v1/uploads?scope=personal",
                    tus({{"upload-length", std::to_string(length)}, {"upload-metadata", "filename " + b64("u.bin")}}));
    EXPECT_EQ(a.status, 201);
    return a.header("location");
  }
  Answer patch(const std::string& location, std::uint64_t offset, const std::string& bytes) {
    return call("PATCH", location,
                tus({{"upload-offset", std::to_string(offset)}, {"content-type", "application/offset+octet-stream"}}),
                bytes);
  }
};

TEST_F(UploadBounds, LengthsOverTheLimitAreRefused) {
  // The first length is one byte over the limit, the second is the largest value an unsigned
  // 64-bit integer holds. Both can be read as numbers and so are refused as too large, with 413.
  for (const char* length : {"1048577", "18446744073709551615"}) {
    Answer a = call("POST", "/files/api/v1/uploads?scope=personal",
                    tus({{"upload-length", length}, {"upload-metadata", "filename " + b64("big.bin")}}));
    EXPECT_EQ(a.status, 413) << length;
    EXPECT_EQ(Json::parse(a.body)["message"], "upload-length is over the service's limit");
  }
  // 2^64 no longer fits 64 bits, so it counts as an unreadable header and gets 400. Were it
  // allowed to wrap round, it would turn into 0 and pass the limit.
  Answer a = call("POST", "/files/api/v1/uploads?scope=personal",
                  tus({{"upload-length", "18446744073709551616"}, {"upload-metadata", "filename " + b64("big.bin")}}));
  EXPECT_EQ(a.status, 400);
}

TEST_F(UploadBounds, TheFinalPatchSentAgainGetsTheSameAnswer) {
  std::string location = create(5);
  Answer first = patch(location, 0, "hello");
  ASSERT_EQ(first.status, 204);
  std::string node = first.header("files-node-id");
  ASSERT_FALSE(node.empty());
  // Stands for a client that lost the first answer and asks again: offset 5 equals the full length
  // and there is nothing left to send. It must be given the same node id, and no second file may
  // come of it.
  Answer again = patch(location, 5, "");
  EXPECT_EQ(again.status, 204);
  EXPECT_EQ(again.header("files-node-id"), node);
  EXPECT_EQ(again.header("upload-offset"), "5");
  EXPECT_EQ(*ws.content(node), "hello");
}

class QuickExpiry : public UploadBounds {
 protected:
  // Every upload left alone is abandoned at once.
  QuickExpiry() : UploadBounds(options(std::chrono::seconds(0))) {}
};

TEST_F(QuickExpiry, AbandonedUploadsGoWithTheirBytes) {
  std::string abandoned = create(10);
  ASSERT_EQ(patch(abandoned, 0, "abc").status, 204);
  // Counts what lies in the upload directory on disk, so the test sees whether the bytes are gone
  // and not just the service's record of them.
  auto files = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(ws.data_dir() / "uploads")) ++n;
    return n;
  };
  // A lifetime of zero doesn't remove the upload by itself, so its file is still there after the
  // PATCH; it goes when another upload is created.
  EXPECT_EQ(files(), 1u);
  create(10);  // the next call sweeps
  EXPECT_EQ(files(), 1u);  // only the new one's
  EXPECT_EQ(call("HEAD", abandoned, tus()).status, 404);
}

// Bytes that arrived before the client went away are kept.
TEST_F(UploadBounds, BytesBeforeABrokenConnectionAreKept) {
  std::string location = create(4000);
  {
    Client client(ws.port());
    std::string head = "PATCH " + location +
                       " HTTP/1.1\r\nhost: a\r\nauthorization: Bearer " + alice.session +
                       "\r\ntus-resumable: 1.0.0\r\nupload-offset: 0\r\n"
                       "content-type: application/offset+octet-stream\r\ncontent-length: 4000\r\n\r\n";
    // Announces 4,000 bytes and sends 1,500, so the PATCH can't finish normally. The temporary
    // string is fine as a buffer because asio::write returns after everything is written; an
    // asynchronous write would need it to live longer.
    asio::write(client.socket(), asio::buffer(head + std::string(1500, 'q')));
    // A fault-free way to know the bytes were read: an upload's offset moves
    // only when its PATCH ends, and a second PATCH meanwhile is refused busy.
  }
  // The connection closed: the service ends the PATCH and keeps the 1,500 bytes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string offset;
  // The service notices the closed connection in its own time, so the offset is polled until it
  // reads 1500. The deadline of ten seconds turns a service that lost the bytes into a failed
  // expectation instead of an endless loop.
  while (std::chrono::steady_clock::now() < deadline) {
    offset = call("HEAD", location, tus()).header("upload-offset");
    if (offset == "1500") break;
    std::this_thread::yield();
  }
  EXPECT_EQ(offset, "1500");
  // Goes on at the kept offset: 1,500 + 2,500 makes the announced 4,000 and completes the file.
  Answer rest = patch(location, 1500, std::string(2500, 'q'));
  EXPECT_EQ(rest.status, 204);
  EXPECT_EQ(*ws.content(rest.header("files-node-id")), std::string(4000, 'q'));
}

// Runs two workspaces one after the other on one directory and uses no fixture, because the first
// must be destroyed before the second opens the same data. Ids, the session and the upload's
// location are kept outside both blocks, so the second is asked about exactly what the first
// handed out.
TEST(Persistence, EverythingCommittedComesBackOnTheSameData) {
  auto dir = std::filesystem::temp_directory_path() / ("korvane-persist-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left; otherwise the check that there
  // are no users yet could fail.
  std::filesystem::remove_all(dir);
  Options options;
  options.data_dir = dir;
  std::string file, folder, session, upload;
  SeededUser alice;
  std::string version;
  {
    Workspace ws(options);
    EXPECT_FALSE(ws.has_users());
    alice = ws.add_user("Alice");
    folder = *ws.add_folder(alice.id, Place::personal(), "Plans");
    file = *ws.add_file(alice.id, Place::folder(folder), "a.txt", "one");
    version = *ws.save_as(alice.id, file, "two");
    ASSERT_TRUE(ws.rename_as(alice.id, folder, "Plans 2026"));
    Client client(ws.port());
    Answer created = client.call("POST", "/files/api/v1/uploads?scope=personal",
                                 {{"authorization", "Bearer " + alice.session}, {"tus-resumable", "1.0.0"},
                                  {"upload-length", "6"}, {"upload-metadata", "filename " + b64("b.txt")}});
    upload = created.header("location");
    // Sends three of the six bytes, so an unfinished upload is among the things that must outlive
    // the first workspace.
    Answer sent = client.call("PATCH", upload,
                              {{"authorization", "Bearer " + alice.session}, {"tus-resumable", "1.0.0"},
                               {"upload-offset", "0"}, {"content-type", "application/offset+octet-stream"}},
                              "abc");
    EXPECT_EQ(sent.status, 204);
  }
  {
    Workspace ws(options);
    EXPECT_TRUE(ws.has_users());
    EXPECT_EQ((*ws.node_as(alice.id, folder))["name"], "Plans 2026");
    EXPECT_EQ(*ws.content(file), "two");
    EXPECT_EQ((*ws.node_as(alice.id, file))["current_version_id"], version);
    Client client(ws.port());
    Headers auth = {{"authorization", "Bearer " + alice.session}, {"tus-resumable", "1.0.0"}};
    // The session comes from the first workspace and nobody signs in again, so a 200 shows that
    // sessions are stored too.
    EXPECT_EQ(client.call("GET", "/files/api/v1/nodes?parent_id=" + folder, auth).status, 200);
    EXPECT_EQ(client.call("HEAD", upload, auth).header("upload-offset"), "3");
    auto patch = auth;
    patch.emplace_back("upload-offset", "3");
    patch.emplace_back("content-type", "application/offset+octet-stream");
    // "abc" was sent to the first workspace and "def" goes to the second. The content is right
    // just when the bytes, the offset and the file's name were all kept.
    Answer done = client.call("PATCH", upload, patch, "def");
    ASSERT_EQ(done.status, 204);
    EXPECT_EQ(*ws.content(done.header("files-node-id")), "abcdef");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane_workspace
