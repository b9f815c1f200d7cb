/*
 * Takes the updater from reading a manifest to replacing the program file. Small servers on the
 * loopback address hand out manifests and files, one over plain http and one over TLS, while the
 * minisign and openssl programs make the real keys, signatures and certificates and so have to be
 * installed. An update is found by check, fetched and verified by download, verified again on its
 * own and then installed. Each server answers one connection at a time on its own thread, which
 * its destructor ends by shutting the listening socket down.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <openssl/ssl.h>
#include <map>
#include <mutex>

#include "fixture.h"
#include "korvane_platform/shell/plugins/updater.h"

namespace korvane_platform::shell {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// A socket listening on 127.0.0.1 at a port the system picks, which it sets.
int listen_on_loopback(int& port) {
  // Close-on-exec keeps the socket out of the openssl and minisign processes that the tests start.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero, which asks bind for any free one, so tests running side by side don't
  // collide; getsockname then fills in the port that was given.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 8);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

// Serves fixed bodies by path on 127.0.0.1; anything else is a 404.
class TinyServer {
 public:
  // The port is known and the socket listens before the thread starts, so url can be used as soon
  // as the constructor returns.
  explicit TinyServer(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux the shutdown wakes the blocked accept with an error, which ends serve. The descriptor
  // is closed only after the join, so its number can't be reused while the thread still works with
  // it.
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (true) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      // A request may arrive in pieces; the blank line ends its headers, and these requests have
      // no body to wait for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // For "GET /bin HTTP/1.1" the first space is at 3 and the next at 8, so start is 4 and the
      // path is the four characters from there, /bin.
      auto start = request.find(' ') + 1;
      std::string path = request.substr(start, request.find(' ', start) - start);
      auto it = bodies_.find(path);
      std::string status = it == bodies_.end() ? "404 Not Found" : "200 OK";
      std::string body = it == bodies_.end() ? "" : it->second;
      std::string response = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(client, response.data(), response.size());
      ::close(client);
    }
  }
  // Not changed after construction, so the serving thread reads it without a lock.
  std::map<std::string, std::string> bodies_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Serves fixed answers over TLS on 127.0.0.1 with a certificate for
// "localhost" issued by a test authority made with the openssl program.
class TlsServer {
 public:
  struct Answer {
    // Must not hold Content-Length or the closing blank line, since serve adds both after it.
    std::string head;  // status line and header lines, each ending in \r\n
    std::string body;
  };
  // Leaves its keys and certificates in the given folder, where tests take ca.pem or other-ca.pem
  // as the authority to trust.
  explicit TlsServer(const std::filesystem::path& folder) {
    make_authority(folder, "ca");
    // This authority signs nothing; trusting it alone has to make the client refuse the server.
    make_authority(folder, "other-ca");
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " +
        (folder / "server.key").string() + " -out " + (folder / "server.csr").string());
    // Clients compare the host with these alternative names; localhost is the one that url uses.
    write_text(folder / "san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run("openssl x509 -req -days 2 -in " + (folder / "server.csr").string() + " -CA " + (folder / "ca.pem").string() +
        " -CAkey " + (folder / "ca.key").string() + " -CAcreateserial -extfile " + (folder / "san.ext").string() +
        " -out " + (folder / "server.pem").string());
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, (folder / "server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (folder / "server.key").c_str(), SSL_FILETYPE_PEM) != 1)
      ADD_FAILURE() << "the test server's certificate didn't load";
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The context is freed last, since the serving thread makes a connection object from it for each
  // client until the join.
  ~TlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
  // May be called while the server runs. It has to be, because manifests hold addresses with the
  // port, which is known only after construction.
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }

 private:
  // The ASSERT macros need a function returning void, so constructors can't use them directly. A
  // failure here ends only this function, and the caller goes on.
  static void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  static void make_authority(const std::filesystem::path& folder, const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Korvane test " +
        name + "' -keyout " + (folder / (name + ".key")).string() + " -out " + (folder / (name + ".pem")).string());
  }
  void serve() {
    while (true) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) {  // a client that refuses the certificate ends here
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        auto start = request.find(' ') + 1;
        std::string path = request.substr(start, request.find(' ', start) - start);
        Answer answer{"HTTP/1.1 404 Not Found\r\n", ""};
        {
          // The answer is copied out under the lock, so a slow client can't hold up a test that is
          // adding answers.
          std::lock_guard lock(mutex_);
          if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
        }
        std::string response = answer.head + "Content-Length: " + std::to_string(answer.body.size()) +
                               "\r\nConnection: close\r\n\r\n" + answer.body;
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
        // Sends the TLS closing message, which lets the client tell a complete response from one
        // cut off.
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(client);
    }
  }
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A minisign key pair and signatures made by the minisign program.
class Signer {
 public:
  // The -W option makes a key without a password, so neither this call nor the signing ones stop
  // to ask for one.
  Signer() {
    run("minisign -G -W -f -p " + pub() + " -s " + sec() + " >/dev/null 2>&1");
    // The key as the build setting carries it: base64 of the key file.
    key_ = base64(read_text(pub()));
  }
  const std::string& key() const { return key_; }
  std::string pub_file_text() const { return read_text(pub()); }
  // The signature file of `data`, and its base64 as update manifests carry it.
  std::string sign_text(const std::string& data, const std::string& comment = "update", bool legacy = false) {
    // One file is used for every signature, so each call overwrites the last data; the signature
    // text is read back before that can happen.
    auto file = folder_.path() / "data";
    write_text(file, data);
    // The -t text is the trusted comment, which minisign signs too, and -l asks for the older form
    // that signs the data itself instead of its hash. The comment stands in single quotes for the
    // shell, so it must not contain one; tabs pass through.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec() + " -t '" + comment + "' -m " +
        file.string() + " -x " + file.string() + ".sig >/dev/null 2>&1");
    return read_text(file.string() + ".sig");
  }
  // The last two parameters are in the opposite order from sign_text, with legacy before the
  // comment.
  std::string sign(const std::string& data, bool legacy = false, const std::string& comment = "update") {
    return base64(sign_text(data, comment, legacy));
  }
  // Three bytes become four characters of six bits each: "Man" gives TWFu. What remains is padded,
  // so "Ma" gives TWE= and "M" gives TQ==.
  static std::string base64(const std::string& text) {
    static const char* T = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Writing i + 2 < size, not i < size - 2, keeps the unsigned arithmetic from wrapping on texts
    // shorter than two bytes. The casts to unsigned char stop bytes above 127 from spreading their
    // sign bit over the others.
    for (; i + 2 < text.size(); i += 3) {
      unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                   static_cast<unsigned char>(text[i + 2]);
      out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], T[v & 63]};
    }
    if (i + 1 == text.size()) {
      unsigned v = static_cast<unsigned char>(text[i]) << 16;
      out += {T[v >> 18], T[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == text.size()) {
      unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
      out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], '='};
    }
    return out;
  }

 private:
  static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  std::string pub() const { return (folder_.path() / "key.pub").string(); }
  std::string sec() const { return (folder_.path() / "key.sec").string(); }
  TempFolder folder_;
  std::string key_;
};

TEST(Updater, SignatureChecks) {
  Signer signer, other;
  const std::string data = "new program\n";
  std::string good = signer.sign(data);
  std::string legacy = signer.sign(data, true);
  std::string by_other = other.sign(data);
  struct Case {
    std::string name, data, signature, key;
    std::string error;  // empty: verifies
  };
  // Both signature forms and both ways of giving the key have to work. The failures must also be
  // told apart: changed data, a signature by another key, an unreadable signature and an
  // unreadable key each have their own message.
  const Case cases[] = {
      {"prehashed", data, good, signer.key(), ""},
      {"legacy", data, legacy, signer.key(), ""},
      {"key as file text", data, good, signer.pub_file_text(), ""},
      {"changed data", data + "x", good, signer.key(), "the update's signature doesn't match"},
      {"changed legacy data", "x", legacy, signer.key(), "the update's signature doesn't match"},
      {"another key", data, by_other, signer.key(), "the update is signed with another key"},
      {"garbage signature", data, "bm90IGEgc2lnbmF0dXJl", signer.key(), "the update signature is unreadable"},
      {"garbage key", data, good, "AAAA", "the update key is unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = updater::verify(c.data, c.signature, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << (checked ? "" : checked.error().text());
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

TEST(Updater, TrustedCommentIsSigned) {
  Signer signer;
  std::string text = signer.sign_text("data", "release 1");
  // The signature is given here as the plain text of the file and not as base64, so verify accepts
  // either.
  ASSERT_TRUE(updater::verify("data", text, signer.key()));
  auto at = text.find("trusted comment: release 1");
  ASSERT_NE(at, std::string::npos);
  // "trusted comment: release 1" is 26 characters long, and the replacement is equally long. The
  // signature over the data still holds, so only the second signature, which covers the comment,
  // can catch the change.
  text.replace(at, 26, "trusted comment: release 2");
  auto checked = updater::verify("data", text, signer.key());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "the update signature's trusted comment doesn't match");
}

TEST(Updater, VersionsCompareBySemanticRules) {
  struct Case {
    std::string a, b;
    int order;
  };
  // Parts compare as numbers, so 0.1.10 is above 0.1.9 and beta.11 above beta.2. A pre-release
  // ranks below its release, a word above a number (alpha over 1), build data after the plus sign
  // doesn't count, and a leading v is allowed.
  const Case cases[] = {
      {"0.1.9", "0.1.8", 1},       {"0.1.8", "0.1.8", 0},         {"v0.2.0", "0.1.10", 1},
      {"0.1.10", "0.1.9", 1},      {"1.0.0-beta", "1.0.0", -1},   {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  // Three numbers are required, no more and no fewer, and a dash must be followed by something.
  for (const char* bad : {"1.0", "1.0.0.0", "x.1.2", "1.0.0-", ""}) EXPECT_FALSE(updater::compare_versions(bad, "1.0.0")) << bad;
}

TEST(Updater, CheckDownloadVerifyInstall) {
  Signer signer;
  const std::string program = std::string(2000, 'P');
  // The trusted comment has to name the version that the manifest offers, or download refuses the
  // file.
  std::string signature = signer.sign(program, false, "version:0.1.9");
  TempFolder folder;
  auto target = folder.path() / "korvane-desktop";
  write_text(target, "old program");
  ::chmod(target.c_str(), 0755);

  // The platforms entry is filled in below, once the server is running and its port is known.
  nlohmann::json newer = {{"version", "0.1.9"}, {"notes", "fixes"}, {"platforms", nullptr}};
  TinyServer server({{"/bin", program}, {"/bad-bin", program + "!"}});
  newer["platforms"] = {{"linux-x86_64", {{"url", server.url("/bin")}, {"signature", signature}}}};
  // Points to a file one character longer while keeping the signature of the good one.
  nlohmann::json tampered = newer;
  tampered["platforms"]["linux-x86_64"]["url"] = server.url("/bad-bin");
  nlohmann::json same = {{"version", "0.1.8"}, {"url", server.url("/bin")}, {"signature", signature}};
  // A second server is needed because these texts hold addresses of the first, whose port is known
  // only once it runs.
  TinyServer manifests({{"/newer.json", newer.dump()}, {"/same.json", same.dump()}, {"/tampered.json", tampered.dump()}});

  updater::Settings settings;
  settings.pubkey = signer.key();
  settings.current_version = "0.1.8";
  settings.target = target.string();
  settings.allow_insecure_loopback = true;

  settings.endpoints = {manifests.url("/same.json")};
  auto none = updater::Updater(settings).check();
  // The result has two layers: the outer one says whether the check worked, the inner one whether
  // there is something newer. An equal version is a success that offers nothing.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The first address answers 404, so this also shows that check goes on to the next endpoint.
  settings.endpoints = {manifests.url("/missing.json"), manifests.url("/newer.json")};
  updater::Updater u(settings);
  auto found = u.check();
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.1.9");
  std::size_t seen = 0;
  bool finished = false;
  // The progress callback gets the size of each piece, not a running total, so the pieces must add
  // up to the 2000 bytes of the program.
  auto bytes = u.download(**found, [&](std::size_t n, std::uint64_t) { seen += n; }, [&] { finished = true; });
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, program);
  EXPECT_EQ(seen, program.size());
  EXPECT_TRUE(finished);
  ASSERT_TRUE(u.verify(**found, *bytes));
  // Install takes only bytes and no update, so the check against the signature has to come before
  // it.
  ASSERT_TRUE(u.install(*bytes));
  EXPECT_EQ(read_text(target), program);
  struct stat st {};
  ::stat(target.c_str(), &st);
  // The new file takes over mode 0755 from the old one; without the execute bits the program
  // wouldn't start again.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A file that doesn't match its signature never comes back as an update.
  settings.endpoints = {manifests.url("/tampered.json")};
  auto bad = updater::Updater(settings).check();
  // Checking reads only the manifest, so the changed file is still offered here; it is refused
  // once its bytes have arrived.
  ASSERT_TRUE(bad && *bad);
  auto refused = updater::Updater(settings).download(**bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the update's signature doesn't match");

  // Too large for the limit.
  settings.max_size = 100;
  // Uses the good offer found earlier, so its 2000 bytes against a limit of 100 are the only thing
  // wrong with it.
  auto big = updater::Updater(settings).download(**found);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "the download is larger than 100 bytes");

  // Plain http is refused unless it goes to this machine in a test.
  settings.allow_insecure_loopback = false;
  auto plain = updater::Updater(settings).download(**found);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "updates come only over https: " + server.url("/bin"));
  // The allowance covers only addresses on this machine: with it switched on, another host over
  // http is still refused.
  settings.endpoints = {"http://updates.example.test/latest.json"};
  settings.allow_insecure_loopback = true;
  auto elsewhere = updater::Updater(settings).check();
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "updates come only over https: http://updates.example.test/latest.json");
}

// The manifest isn't signed; the trusted comment is. An older signed build
// served under a newer version number never passes, at download or at the
// check before installing.
TEST(Updater, SignedVersionMustBeTheOffered) {
  Signer signer;
  const std::string program = "program 0.1.9";
  TinyServer server({{"/bin", program}});
  updater::Settings settings;
  settings.pubkey = signer.key();
  settings.current_version = "0.1.8";
  settings.allow_insecure_loopback = true;
  // No endpoints and no target are set, since this test calls neither check nor install.
  updater::Updater u(settings);
  struct Case {
    std::string comment;
    std::string error;  // empty: verifies
  };
  // The version may stand among other fields parted by tabs. It is compared whole, so 0.1.90
  // doesn't pass for 0.1.9, and an empty value or two entries with a space between them count as
  // naming none.
  const Case cases[] = {
      {"version:0.1.9", ""},
      {"timestamp:1765000000\tfile:korvane-desktop\tversion:0.1.9", ""},
      {"version:0.1.7", "the update is signed as version 0.1.7, not 0.1.9"},
      {"version:0.1.90", "the update is signed as version 0.1.90, not 0.1.9"},
      {"update", "the update's signature names no version"},
      {"version:", "the update's signature names no version"},
      {"version:0.1.9 version:0.1.7", "the update's signature names no version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    // Program, address and offered version stay the same in each case, and the signature over the
    // program is valid, so the outcome hangs on the trusted comment alone.
    updater::Update offered{"0.1.9", server.url("/bin"), signer.sign(program, false, c.comment), ""};
    auto bytes = u.download(offered);
    auto checked = u.verify(offered, program);
    if (c.error.empty()) {
      ASSERT_TRUE(bytes) << bytes.error().text();
      EXPECT_EQ(*bytes, program);
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().text(), c.error);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

// The real path: https only, checked against the authorities trusted, and
// never led off https by a redirect.
TEST(Updater, HttpsIsCheckedAndRedirectsStayOnIt) {
  TempFolder folder;
  Signer signer;
  const std::string program = "program 0.1.9";
  // Holds the very program that the redirects point to. If the client followed the file's
  // redirect, the download would succeed, so the expected error shows that it stopped.
  TinyServer plain({{"/bin", program}, {"/latest.json", "{}"}});
  TlsServer tls(folder.path());
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  nlohmann::json manifest = {
      {"version", "0.1.9"}, {"url", tls.url("/bin")}, {"signature", signer.sign(program, false, "version:0.1.9")}};
  nlohmann::json file_to_plain = manifest;
  file_to_plain["url"] = tls.url("/redirected-bin");
  tls.answer("/latest.json", {ok, manifest.dump()});
  tls.answer("/file-to-plain.json", {ok, file_to_plain.dump()});
  tls.answer("/bin", {ok, program});
  tls.answer("/redirected.json", {"HTTP/1.1 302 Found\r\nLocation: " + plain.url("/latest.json") + "\r\n", ""});
  tls.answer("/redirected-bin", {"HTTP/1.1 302 Found\r\nLocation: " + plain.url("/bin") + "\r\n", ""});

  // The words after the colon are libcurl's own error texts, for a certificate that fails its
  // check and for a scheme that isn't allowed.
  const std::string untrusted = "download failed: SSL peer certificate or SSH remote key was not OK";
  const std::string off_https = "download failed: Unsupported protocol";
  struct Case {
    std::string name, authority, endpoint;
    std::string error;  // empty: the program arrives
  } cases[] = {
      {"a certificate of the trusted authority", "ca.pem", "/latest.json", ""},
      {"a certificate of another authority", "other-ca.pem", "/latest.json", untrusted},
      {"the system's authorities only", "", "/latest.json", untrusted},
      {"the manifest redirected to http", "ca.pem", "/redirected.json", off_https},
      {"the file redirected to http", "ca.pem", "/file-to-plain.json", off_https},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The allowance for plain http on this machine isn't switched on here, unlike in the tests
    // above.
    updater::Settings settings;
    settings.endpoints = {tls.url(c.endpoint)};
    settings.pubkey = signer.key();
    settings.current_version = "0.1.8";
    // An empty name leaves the choice to the system's authorities, which don't include the one
    // made for this test.
    settings.ca_file = c.authority.empty() ? "" : (folder.path() / c.authority).string();
    updater::Updater u(settings);
    // Starts as a failure, so a check that finds nothing to offer shows up under this text and
    // isn't mistaken for one of the expected results.
    tl::expected<std::string, Error> outcome = tl::unexpected(Error(Error::Kind::Plugin, "nothing offered"));
    if (auto found = u.check(); !found) {
      outcome = tl::unexpected(found.error());
    } else if (*found) {
      outcome = u.download(**found);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().text();
      EXPECT_EQ(*outcome, program);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), c.error);
    }
  }
}

TEST(Updater, ManifestForms) {
  // The flat form has url and signature at the top level and needs no platforms. The platform is
  // passed in as text, so the result doesn't depend on the machine running the test.
  auto flat = updater::parse_manifest(R"({"version":"1.2.3","url":"https://u/x","signature":"s"})", "linux-x86_64");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->url, "https://u/x");
  struct Case {
    std::string text, error;
  };
  // The third manifest is well formed but covers only another system, which is reported
  // differently from the last one, where the entry exists and its signature is absent.
  const Case cases[] = {
      {"[]", "the update manifest is no JSON object"},
      {R"({"url":"https://u","signature":"s"})", "the update manifest has no version"},
      {R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
       "the update manifest has nothing for linux-x86_64"},
      {R"({"version":"1.0.0","url":"u"})", "the update manifest lacks a url or a signature"},
  };
  for (const auto& c : cases) {
    auto m = updater::parse_manifest(c.text, "linux-x86_64");
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().text(), c.error);
  }
}

}  // namespace
}  // namespace korvane_platform::shell
