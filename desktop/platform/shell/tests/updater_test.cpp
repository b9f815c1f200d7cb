#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "fixture.h"
#include "korvane_platform/shell/plugins/updater.h"

namespace korvane_platform::shell {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// Serves fixed bodies by path on 127.0.0.1; anything else is a 404.
class TinyServer {
 public:
  explicit TinyServer(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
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
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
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
  std::map<std::string, std::string> bodies_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A minisign key pair and signatures made by the minisign program.
class Signer {
 public:
  Signer() {
    run("minisign -G -W -f -p " + pub() + " -s " + sec() + " >/dev/null 2>&1");
    // The key as the build setting carries it: base64 of the key file.
    key_ = base64(read_text(pub()));
  }
  const std::string& key() const { return key_; }
  std::string pub_file_text() const { return read_text(pub()); }
  // The signature file of `data`, and its base64 as update manifests carry it.
  std::string sign_text(const std::string& data, const std::string& comment = "update", bool legacy = false) {
    auto file = folder_.path() / "data";
    write_text(file, data);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec() + " -t '" + comment + "' -m " +
        file.string() + " -x " + file.string() + ".sig >/dev/null 2>&1");
    return read_text(file.string() + ".sig");
  }
  std::string sign(const std::string& data, bool legacy = false) { return base64(sign_text(data, "update", legacy)); }
  static std::string base64(const std::string& text) {
    static const char* T = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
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
  ASSERT_TRUE(updater::verify("data", text, signer.key()));
  auto at = text.find("trusted comment: release 1");
  ASSERT_NE(at, std::string::npos);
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
  const Case cases[] = {
      {"0.1.9", "0.1.8", 1},       {"0.1.8", "0.1.8", 0},         {"v0.2.0", "0.1.10", 1},
      {"0.1.10", "0.1.9", 1},      {"1.0.0-beta", "1.0.0", -1},   {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  for (const char* bad : {"1.0", "1.0.0.0", "x.1.2", "1.0.0-", ""}) EXPECT_FALSE(updater::compare_versions(bad, "1.0.0")) << bad;
}

TEST(Updater, CheckDownloadVerifyInstall) {
  Signer signer;
  const std::string program = std::string(2000, 'P');
  std::string signature = signer.sign(program);
  TempFolder folder;
  auto target = folder.path() / "korvane-desktop";
  write_text(target, "old program");
  ::chmod(target.c_str(), 0755);

  nlohmann::json newer = {{"version", "0.1.9"}, {"notes", "fixes"}, {"platforms", nullptr}};
  TinyServer server({{"/bin", program}, {"/bad-bin", program + "!"}});
  newer["platforms"] = {{"linux-x86_64", {{"url", server.url("/bin")}, {"signature", signature}}}};
  nlohmann::json tampered = newer;
  tampered["platforms"]["linux-x86_64"]["url"] = server.url("/bad-bin");
  nlohmann::json same = {{"version", "0.1.8"}, {"url", server.url("/bin")}, {"signature", signature}};
  TinyServer manifests({{"/newer.json", newer.dump()}, {"/same.json", same.dump()}, {"/tampered.json", tampered.dump()}});

  updater::Settings settings;
  settings.pubkey = signer.key();
  settings.current_version = "0.1.8";
  settings.target = target.string();
  settings.allow_insecure_loopback = true;

  settings.endpoints = {manifests.url("/same.json")};
  auto none = updater::Updater(settings).check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  settings.endpoints = {manifests.url("/missing.json"), manifests.url("/newer.json")};
  updater::Updater u(settings);
  auto found = u.check();
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.1.9");
  std::size_t seen = 0;
  bool finished = false;
  auto bytes = u.download(**found, [&](std::size_t n, std::uint64_t) { seen += n; }, [&] { finished = true; });
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, program);
  EXPECT_EQ(seen, program.size());
  EXPECT_TRUE(finished);
  ASSERT_TRUE(u.verify(**found, *bytes));
  ASSERT_TRUE(u.install(*bytes));
  EXPECT_EQ(read_text(target), program);
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A file that doesn't match its signature never comes back as an update.
  settings.endpoints = {manifests.url("/tampered.json")};
  auto bad = updater::Updater(settings).check();
  ASSERT_TRUE(bad && *bad);
  auto refused = updater::Updater(settings).download(**bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the update's signature doesn't match");

  // Too large for the limit.
  settings.max_size = 100;
  auto big = updater::Updater(settings).download(**found);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "the download is larger than 100 bytes");

  // Plain http is refused unless it goes to this machine in a test.
  settings.allow_insecure_loopback = false;
  auto plain = updater::Updater(settings).download(**found);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "updates come only over https: " + server.url("/bin"));
  settings.endpoints = {"http://updates.example.test/latest.json"};
  settings.allow_insecure_loopback = true;
  auto elsewhere = updater::Updater(settings).check();
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "updates come only over https: http://updates.example.test/latest.json");
}

TEST(Updater, ManifestForms) {
  auto flat = updater::parse_manifest(R"({"version":"1.2.3","url":"https://u/x","signature":"s"})", "linux-x86_64");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->url, "https://u/x");
  struct Case {
    std::string text, error;
  };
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
