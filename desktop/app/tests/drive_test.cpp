// The Drive connection's rules and files: domain names, mirror folders, the
// settings file, the keychain item, the sign-in address and the answer
// checks that need no network.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <korvane_platform/fileprovider/manager.h>
#include <korvane_platform/keychain/keychain.h>

#include "drive.h"
#include "drive_mac.h"
#include "drive_runner.h"
#include "fixture.h"

namespace korvane_desktop_lib {
namespace {

using testing::TempFolder;
using testing::write_file;
namespace fileprovider = korvane_platform::fileprovider;
namespace keychain = korvane_platform::keychain;

// Binary mode keeps the bytes exactly as stored, which the written-bytes tests compare. A file
// that can't be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// RFC 7636, appendix B: these octets give its example verifier and challenge.
constexpr std::array<std::uint8_t, 32> RFC_VERIFIER_OCTETS = {
    116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186,
    22, 212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121};
// 32 octets are 256 bits, at 6 bits a letter 43 letters, with no "=" padding.
constexpr std::string_view RFC_VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view RFC_CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// The state from 32 bytes of 0xFB (so Base64 shows both URL-safe letters),
// then the verifier of RFC 7636.
void fix_random() {
  // The count sits behind a shared_ptr, so copies of the lambda go on counting together. A new
  // call of fix_random() starts again at 0, whatever an earlier test drew.
  auto calls = std::make_shared<int>(0);
  drive::set_random_source([calls](std::span<std::uint8_t> out) {
    // drive::begin() draws twice, first the state and then the verifier. Even calls therefore
    // serve the state, odd calls the verifier, and a second begin() gets the same pair. Swapping
    // the draws in begin() would swap the two values here.
    if ((*calls)++ % 2 == 0) {
      std::fill(out.begin(), out.end(), std::uint8_t{0xFB});
    } else {
      // Needs room for 32 bytes in out: the copy goes by the length of the octets, not by that of
      // the span.
      std::copy(RFC_VERIFIER_OCTETS.begin(), RFC_VERIFIER_OCTETS.end(), out.begin());
    }
    return true;
  });
}
// Three bytes of 0xFB split into the 6-bit values 62, 63, 47 and 59, which are "-_v7". Ten such
// groups and the last two bytes, "-_s", make 43 letters.
const std::string FIXED_STATE = drive::base64url(std::vector<std::uint8_t>(32, 0xFB));

// Sets or unsets an environment variable for one scope and puts the old value back at its end,
// also when an ASSERT leaves the test early. The environment belongs to the whole process, so an
// Env should outlive the threads that read it.
class Env {
 public:
  // No value unsets the variable, while an empty string sets it to empty; the home folder test
  // depends on the difference.
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the setenv or unsetenv below may invalidate the
    // pointer that getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    // A variable that was unset before is unset again, not left as an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The id is the host in lower case, with the port unless it is the default one: 8443 stays, 443 on
// https goes. The display name takes the host's first label. Text that is no URL is its own id and
// leaves the display name without an ending.
TEST(DriveNames, DomainIdAndDisplayName) {
  struct Case {
    const char* origin;
    const char* id;
    const char* display;
  } cases[] = {
      {"https://acme.example.com", "acme.example.com", "Korvane \u2013 acme"},
      {"https://acme.example.com:8443", "acme.example.com:8443", "Korvane \u2013 acme"},
      {"https://acme.example.com:443", "acme.example.com", "Korvane \u2013 acme"},
      {"https://ACME.Example.COM", "acme.example.com", "Korvane \u2013 acme"},
      {"https://intranet", "intranet", "Korvane \u2013 intranet"},
      {"http://localhost:3000", "localhost:3000", "Korvane \u2013 localhost"},
      {"not a url", "not a url", "Korvane \u2013 "},
      {"", "", "Korvane \u2013 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(drive_mac::domain_id(c.origin), c.id);
    EXPECT_EQ(drive_mac::display_name(c.origin), c.display);
  }
}

// A single plain label under the given base domain becomes the folder name by itself. Another
// port, a deeper host, an underscore in the label or a foreign domain keeps the whole host, so
// that "acme" and "acme.example.com_8443" stay two folders. Brackets and colons turn into "_":
// "[::1]:8443" gives "___1__8443".
TEST(DriveNames, MirrorFolderNames) {
  // folder_for() builds on the home folder, so it is fixed here to give the same paths on every
  // machine.
  Env home("HOME", "/home/dana");
  struct Case {
    const char* origin;
    const char* name;
  } cases[] = {
      {"https://acme.example.com", "acme"},
      {"https://team-7.example.com", "team-7"},
      {"https://a.b.example.com", "a.b.example.com"},
      {"https://acme.example.com:8443", "acme.example.com_8443"},
      {"https://acme.example-staging.net", "acme.example-staging.net"},
      {"https://my_team.example.com", "my_team.example.com"},
      {"https://example.com", "example.com"},
      {"http://localhost:3000", "localhost_3000"},
      {"https://[::1]:8443", "___1__8443"},
      {"not a url", "Drive"},
      {"file:///tmp/x", "Drive"},
      {"https://unknown", "Drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(drive_runner::folder_for(c.origin, "example.com"), std::filesystem::path("/home/dana/Korvane") / c.name);
  }
}

// HOME wins whenever it is set, even to an empty string, which gives a relative path. USERPROFILE
// counts only when HOME is unset, and with neither the folder starts at ".".
TEST(DriveNames, MirrorFolderHome) {
  struct Case {
    std::optional<std::string> home, profile;
    const char* folder;
  } cases[] = {
      {"/home/dana", "C:/Users/dana", "/home/dana/Korvane/acme"},
      {"", "C:/Users/dana", "Korvane/acme"},
      {std::nullopt, "/users/dana", "/users/dana/Korvane/acme"},
      {std::nullopt, std::nullopt, "./Korvane/acme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Both variables are set for one round only; their destructors restore them before the next
    // case.
    Env home("HOME", c.home);
    Env profile("USERPROFILE", c.profile);
    EXPECT_EQ(drive_runner::folder_for("https://acme.example.com", "example.com"), std::filesystem::path(c.folder));
  }
}

// Reading is all or nothing: one bad element empties the whole list, as in "no origin", where the
// valid first entry is lost too. Unknown keys are skipped, but a known key given twice is an
// error. Repeated workspaces are kept in their order.
TEST(DriveSettings, Reading) {
  using drive::Config;
  using drive::Connected;
  const Connected a{"https://a.example.com", std::nullopt};
  const Connected b{"https://b.example.com", std::nullopt};
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // none: no file
    Config config;
  } cases[] = {
      {"missing", std::nullopt, {}},
      {"empty list", R"({"workspaces": []})", {}},
      {"no user id", R"({"workspaces": [{"origin": "https://a.example.com"}]})", {{a}}},
      {"null user id", R"({"workspaces": [{"origin": "https://a.example.com", "user_id": null}]})", {{a}}},
      {"a user id", R"({"workspaces": [{"origin": "https://a.example.com", "user_id": "u1"}]})",
       {{Connected{a.origin, "u1"}}}},
      {"duplicates kept", R"({"workspaces": [{"origin": "https://a.example.com"}, {"origin": "https://b.example.com"},
                              {"origin": "https://a.example.com"}]})",
       {{a, b, a}}},
      {"extra keys ignored", R"({"v": 2, "workspaces": [{"origin": "https://a.example.com", "x": [1]}]})", {{a}}},
      {"no origin", R"({"workspaces": [{"origin": "https://a.example.com"}, {"user_id": null}]})", {}},
      {"no workspaces", R"({"spaces": []})", {}},
      {"workspaces twice", R"({"workspaces": [], "workspaces": [{"origin": "https://a.example.com"}]})", {}},
      {"origin twice", R"({"workspaces": [{"origin": "https://a.example.com", "origin": "https://b.example.com"}]})",
       {}},
      {"user id twice", R"({"workspaces": [{"origin": "o", "user_id": null, "user_id": null}]})", {}},
      {"origin not text", R"({"workspaces": [{"origin": 7}]})", {}},
      {"user id not text", R"({"workspaces": [{"origin": "o", "user_id": 7}]})", {}},
      {"element not an object", R"({"workspaces": ["https://a.example.com"]})", {}},
      {"list not an array", R"({"workspaces": {}})", {}},
      {"top level not an object", R"([])", {}},
      {"not JSON", "workspaces", {}},
      {"something after", R"({"workspaces": []} x)", {}},
      {"white space after", "{\"workspaces\": [{\"origin\": \"https://a.example.com\"}]}\n\t ", {{a}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    // A fresh folder for each case, so the "missing" case really has no file to find.
    if (c.bytes) write_file(folder.path() / "drive.json", *c.bytes);
    EXPECT_EQ(drive::load(folder.path()), c.config);
  }
  TempFolder folder;
  // A folder in the file's place can be found but not read as a file; it must give the empty
  // settings, like a missing file.
  std::filesystem::create_directories(folder.path() / "drive.json");
  EXPECT_EQ(drive::load(folder.path()), Config{});
}

// Fixes the layout byte for byte: two spaces a level, an empty list on one line, null for a
// missing user id, quotes escaped and no newline at the end.
TEST(DriveSettings, WrittenBytes) {
  struct Case {
    drive::Config config;
    const char* bytes;
  } cases[] = {
      {{}, "{\n  \"workspaces\": []\n}"},
      {{{{"https://a.example.com", std::nullopt}}},
       "{\n  \"workspaces\": [\n    {\n      \"origin\": \"https://a.example.com\",\n      \"user_id\": null\n    }\n  ]\n}"},
      {{{{"https://a.example.com", std::nullopt}, {"https://b.example.com", "u\"1"}}},
       "{\n  \"workspaces\": [\n    {\n      \"origin\": \"https://a.example.com\",\n      \"user_id\": null\n    },\n"
       "    {\n      \"origin\": \"https://b.example.com\",\n      \"user_id\": \"u\\\"1\"\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    TempFolder home;
    // Neither "new" nor the folder in it exists yet, so save() has to make both levels.
    auto folder = home.path() / "new" / "korvane.desktop";
    ASSERT_TRUE(drive::save(folder, c.config));
    EXPECT_EQ(read_file(folder / "drive.json"), c.bytes);
    // What was written must read back as the same settings, which also checks the escaped quote in
    // "u\"1".
    EXPECT_EQ(drive::load(folder), c.config);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  }
}

TEST(DriveSettings, ExtraKeysAreDroppedAndMissingUserIdWrittenAsNull) {
  TempFolder folder;
  write_file(folder.path() / "drive.json", R"({"v":2,"workspaces":[{"origin":"https://a.example.com","x":1}]})");
  // Config holds only the origin and the user id of each workspace, so a load followed by a save
  // drops "v" and "x" from the file.
  ASSERT_TRUE(drive::save(folder.path(), drive::load(folder.path())));
  EXPECT_EQ(read_file(folder.path() / "drive.json"),
            "{\n  \"workspaces\": [\n    {\n      \"origin\": \"https://a.example.com\",\n      \"user_id\": null\n"
            "    }\n  ]\n}");
}

TEST(DriveSettings, SaveFailureKeepsTheOldFile) {
  TempFolder home;
  // A plain file where a parent folder is needed makes creating the settings folder fail, with the
  // system's error 20 in the text.
  write_file(home.path() / "plain-file", "x");
  auto saved = drive::save(home.path() / "plain-file" / "korvane.desktop", {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "Couldn't save the settings: Not a directory (os error 20)");

  // A rename that can't happen (drive.json is a non-empty folder) leaves
  // what was there and no temporary file.
  std::filesystem::create_directories(home.path() / "cfg" / "drive.json" / "x");
  saved = drive::save(home.path() / "cfg", {});
  ASSERT_FALSE(saved);
  // Only the start is compared, because the rest depends on which error the system gives for the
  // failed rename.
  EXPECT_EQ(saved.error().text.rfind("Couldn't save the settings: ", 0), 0u);
  // The one entry is the drive.json folder itself; a second would be a temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path() / "cfg"), std::filesystem::directory_iterator()),
            1);
}

// The second call finds an item for the same origin and has to replace its value. A plain add
// would be refused as a duplicate and leave the old token in place. The store is passed in, so the
// system keychain isn't used.
TEST(DriveKeychain, KeepingTwiceLeavesOneItemWithTheSecondToken) {
  TempFolder home;
  auto store = keychain::open_file_store(home.path() / "keychain");
  ASSERT_TRUE(drive_mac::keep_refresh_token("https://acme.example.com", "first", *store));
  ASSERT_TRUE(drive_mac::keep_refresh_token("https://acme.example.com", "second", *store));
  // An item is found by service, origin, access group and the data protection flag together. These
  // must match what keep_refresh_token() writes, or the token isn't found.
  keychain::Query q{"korvane.desktop.drive", "https://acme.example.com", "KQ7RZ4M2XV.korvane.desktop", true};
  auto item = store->copy_attributes(q);
  ASSERT_TRUE(item);
  EXPECT_EQ(std::string(item->value.begin(), item->value.end()), "second");
  EXPECT_TRUE(item->use_data_protection_keychain);
  EXPECT_EQ(item->access_group, "KQ7RZ4M2XV.korvane.desktop");
  drive_mac::delete_refresh_token("https://acme.example.com", *store);
  // Delete reports nothing to its caller here, so the lookup has to show that the item is gone.
  EXPECT_EQ(store->copy_matching(q).error(), keychain::errSecItemNotFound);
}

// The store refuses every write: the failure text carries the keychain's message.
class BrokenKeychain : public keychain::Keychain {
 public:
  explicit BrokenKeychain(keychain::Status status) : status_(status) {}
  tl::expected<keychain::Bytes, keychain::Status> copy_matching(const keychain::Query&) override {
    return tl::make_unexpected(status_);
  }
  tl::expected<keychain::Item, keychain::Status> copy_attributes(const keychain::Query&) override {
    return tl::make_unexpected(status_);
  }
  // Answers "duplicate" and not status_, so that keeping a token goes on past the add to replacing
  // the item; the status in the failure text then comes from that later step.
  keychain::Status add(const keychain::Item&) override { return keychain::errSecDuplicateItem; }
  keychain::Status update(const keychain::Query&, const keychain::Changes&) override { return status_; }
  keychain::Status delete_(const keychain::Query&) override { return status_; }

 private:
  keychain::Status status_;
};

// A status the keychain has a message for is shown with that message; one without falls back to
// its number.
TEST(DriveKeychain, FailureTexts) {
  BrokenKeychain io(keychain::errSecIO);
  auto kept = drive_mac::keep_refresh_token("https://a.example.com", "t", io);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "Couldn't keep the sign-in for Finder: " + *keychain::error_message(keychain::errSecIO));
  BrokenKeychain odd(-12345);
  // Guards the case below: if -12345 ever got a message, the fallback to the number would no
  // longer be tested.
  ASSERT_FALSE(keychain::error_message(-12345));
  EXPECT_EQ(drive_mac::keep_refresh_token("https://a.example.com", "t", odd).error(),
            "Couldn't keep the sign-in for Finder: error code -12345");
}

TEST(DriveSignIn, ChallengeOfTheRfcExample) {
  EXPECT_EQ(drive::base64url(RFC_VERIFIER_OCTETS), RFC_VERIFIER);
  // The challenge is the SHA-256 hash of the verifier's 43 letters, not of the 32 octets behind
  // them.
  EXPECT_EQ(drive::challenge_of(RFC_VERIFIER), RFC_CHALLENGE);
}

TEST(DriveSignIn, BeginBuildsTheExactAddress) {
  fix_random();
  // The second origin ends in slashes, which begin() strips: the address and the remembered origin
  // must come out the same for both.
  for (const char* origin : {"https://acme.example.com", "https://acme.example.com//"}) {
    SCOPED_TRACE(origin);
    std::string address = drive::begin(origin);
    const std::string head =
        "https://acme.example.com/oauth/authorize?client_id=korvane-desktop&redirect_uri=korvane%3A%2F%2Foauth"
        "&response_type=code&state=" +
        FIXED_STATE + "&code_challenge=" + std::string(RFC_CHALLENGE) +
        "&code_challenge_method=S256&device_name=";
    // The address is compared in two parts around the device name, which differs from machine to
    // machine and is checked after decoding.
    ASSERT_EQ(address.substr(0, head.size()), head);
    ASSERT_TRUE(address.ends_with("&platform=mac"));
    auto parsed = parse_url(address);
    ASSERT_TRUE(parsed);
    auto pairs = query_pairs(*parsed);
    // Six pairs come from the head, then device_name at index 6 and platform last. A device name
    // with an unescaped "&" would change the count.
    ASSERT_EQ(pairs.size(), 8u);
    EXPECT_EQ(pairs[6], (std::pair<std::string, std::string>{"device_name", drive::device_name()}));
    std::lock_guard lock(drive::PENDING().mutex);
    ASSERT_TRUE(drive::PENDING().pending);
    // The origin, state and verifier must be remembered as sent, since finish() has only these to
    // check the answer and redeem the code.
    EXPECT_EQ(drive::PENDING().pending->origin, "https://acme.example.com");
    EXPECT_EQ(drive::PENDING().pending->state, FIXED_STATE);
    EXPECT_EQ(drive::PENDING().pending->verifier, RFC_VERIFIER);
  }
  // An empty source brings back the real random one. With the fixed source both sign-ins below
  // would get the same state.
  drive::set_random_source({});
  // Drawn afresh: two sign-ins never share a state.
  drive::begin("https://acme.example.com");
  // Copied, because the next begin() replaces the pending sign-in.
  std::string first = drive::PENDING().pending->state;
  drive::begin("https://acme.example.com");
  EXPECT_NE(drive::PENDING().pending->state, first);
  EXPECT_EQ(first.size(), 43u);
}

// The order of the checks shows in the table: first whether a sign-in is pending, then the state,
// then the error, then the code. So a refusal counts even when a code comes with it. Of two states
// the last one decides: S then x is ignored, x then S is accepted.
TEST(DriveSignIn, AnswerChecksBeforeRedeeming) {
  fix_random();
  const std::string S = FIXED_STATE;
  // An answer without our state is ignored: the sign-in stays pending for
  // its own answer. Every other outcome ends it.
  struct Case {
    bool pending;
    std::string answer;
    const char* text;
    bool still_pending;
  } cases[] = {
      {false, "korvane://oauth?state=" + S + "&code=c", "No sign-in was under way.", false},
      {true, "korvane://oauth", "That answer wasn't for this sign-in. Try again.", true},
      {true, "korvane://oauth?code=c", "That answer wasn't for this sign-in. Try again.", true},
      {true, "korvane://oauth?state=x&code=c", "That answer wasn't for this sign-in. Try again.", true},
      {true, "korvane://oauth?state=" + S + "&state=x&code=c", "That answer wasn't for this sign-in. Try again.", true},
      {true, "korvane://oauth?state=" + S + "&error=access_denied&code=c", "Not connected: you chose Cancel.", false},
      {true, "korvane://oauth?state=" + S, "The sign-in didn't finish. Try again.", false},
      {true, "korvane://oauth?state=" + S + "&error=server_error", "The sign-in didn't finish. Try again.", false},
      {true, "korvane://oauth?state=x&state=" + S + "&error=access_denied", "Not connected: you chose Cancel.", false},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    {
      // The inner block gives the lock back before begin() and finish() work on the same pending
      // sign-in.
      std::lock_guard lock(drive::PENDING().mutex);
      drive::PENDING().pending.reset();
    }
    if (c.pending) drive::begin("https://acme.example.com");
    auto done = drive::finish(*parse_url(c.answer), folder.path());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.text);
    std::lock_guard lock(drive::PENDING().mutex);
    ASSERT_EQ(bool(drive::PENDING().pending), c.still_pending);
    if (c.still_pending) {
      EXPECT_EQ(drive::PENDING().pending->state, S);
    }
  }
  // None of these outcomes may write the settings, the refused sign-in included.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "drive.json"));
}

TEST(DriveSignIn, RedeemFailureText) {
  fix_random();
  // Port 1 on the local machine normally has no listener, so redeeming the code fails at once and
  // without a network.
  drive::begin("http://127.0.0.1:1");
  TempFolder folder;
  // The state has to match here, or finish() would stop at its earlier check and never try to
  // redeem the code.
  auto done = drive::finish(*parse_url("korvane://oauth?state=" + FIXED_STATE + "&code=c"), folder.path());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("Couldn't finish signing in: unavailable: ", 0), 0u) << done.error();
}

// The scheme matches in any case, since URL parsing lowers it, but the host must be exactly
// "oauth". Port, path, query and fragment play no part.
TEST(DriveSignIn, IsAnswer) {
  struct Case {
    const char* url;
    bool answer;
  } cases[] = {
      {"korvane://oauth?state=s&code=c", true},
      {"KORVANE://oauth", true},
      {"korvane://oauth:99/x?y#z", true},
      {"korvane://OAuth?state=s", false},
      {"korvane://oauth2?state=s", false},
      {"korvane://open?url=x", false},
      {"https://oauth/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_url(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(drive::is_answer(*url), c.answer);
  }
}

// Only a path with a single leading slash is kept. Browsers read "//" and "/\" as the start of
// another host, so those fall back to "/drive", as do empty and relative values.
TEST(DriveSignIn, ReturnPath) {
  struct Case {
    std::optional<std::string> remembered;
    const char* path;
  } cases[] = {
      {std::nullopt, "/drive"}, {"/drive", "/drive"},      {"/", "/"},
      {"/docs/a", "/docs/a"},   {"//evil.example", "/drive"}, {"/\\evil.example", "/drive"},
      {"", "/drive"},           {"drive", "/drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    set_drive_from(c.remembered);
    EXPECT_EQ(drive_from(), c.path);
  }
}

// The computer name comes first, then the host name, then "LocalHost". A name is passed over when
// it is missing, empty or not valid UTF-8, as with the byte 0xFF.
TEST(DriveSignIn, DeviceName) {
  struct Case {
    std::optional<std::string> computer, host;
    const char* name;
  } cases[] = {
      {"Dana's Mac", "dana-host", "Dana's Mac"},
      {std::nullopt, "dana-host", "dana-host"},
      {"", "dana-host", "dana-host"},
      {std::string("Dana\xff"), "dana-host", "dana-host"},
      {std::nullopt, std::nullopt, "LocalHost"},
      {std::nullopt, "", "LocalHost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drive::device_name_from(c.computer, c.host), c.name);
  }
  // The real name depends on the machine, so only the promise that there is one can be checked.
  EXPECT_FALSE(drive::device_name().empty());
}

TEST(DriveForget, RemovesItemDomainCredentialAndEntries) {
  TempFolder home;
  // This and the keychain choice below are set before keychain::system() is asked for, so the test
  // works on a file keychain.
  Env data("XDG_DATA_HOME", (home.path() / "data").string());
  Env which("KORVANE_KEYCHAIN", "file");
  // The test keeps its own pointer to the backend, to list the domains after forget() has gone
  // through the Manager.
  auto domains = std::make_shared<fileprovider::InMemoryBackend>();
  fileprovider::Manager::set_backend(domains);
  const std::string O = "https://acme.example.com", P = "https://other.example.com";
  auto& kc = keychain::system();
  auto folder = home.path() / "config";

  struct Case {
    std::string forgotten;
    bool item_gone, domain_gone;
    std::vector<std::string> left;
  } cases[] = {
      {O, true, true, {P}},
      // Taken as given: with a "/" it matches no entry and no item, but the
      // domain's identifier comes from the host.
      {O + "/", false, true, {O, P, O}},
      {"https://never.example.com", false, false, {O, P, O}},
  };
  // Each round puts back the tokens, the domains and the settings, because the round before may
  // have removed them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forgotten);
    for (const auto& origin : {O, P}) {
      ASSERT_TRUE(drive_mac::keep_refresh_token(origin, "rt-" + origin));
      ASSERT_TRUE(drive_mac::add_domain(origin, drive_mac::display_name(origin)));
      // A second item for the same origin, outside the access group and the data protection
      // keychain. Forgetting must remove it along with the refresh token. The result of the add is
      // ignored, as the item may be left from an earlier round.
      keychain::Item login{"korvane.desktop.drive", origin, "", false, std::nullopt, {1}};
      (void)kc.add(login);
    }
    // O is listed twice, so forgetting it must remove every matching entry and not just the first.
    ASSERT_TRUE(drive::save(folder, {{{O, std::nullopt}, {P, std::nullopt}, {O, std::nullopt}}}));
    ASSERT_TRUE(drive::forget(folder, c.forgotten));
    // The domain is removed by a request that may still be running when forget() returns; without
    // the wait the check below could see it too early.
    fileprovider::Manager::wait_for_pending_requests();
    keychain::Query item{"korvane.desktop.drive", O, "KQ7RZ4M2XV.korvane.desktop", true};
    keychain::Query credential{"korvane.desktop.drive", O, std::nullopt, false};
    EXPECT_EQ(!kc.copy_matching(item), c.item_gone);
    EXPECT_EQ(!kc.copy_matching(credential), c.item_gone);
    auto listed = domains->domains().value();
    bool has_domain = std::any_of(listed.begin(), listed.end(), [](const auto& d) { return d.identifier == "acme.example.com"; });
    EXPECT_EQ(!has_domain, c.domain_gone);
    // The other workspace keeps everything.
    EXPECT_TRUE(kc.copy_matching({"korvane.desktop.drive", P, "KQ7RZ4M2XV.korvane.desktop", true}));
    std::vector<std::string> left;
    for (const auto& w : drive::load(folder).workspaces) left.push_back(w.origin);
    EXPECT_EQ(left, c.left);
  }
  // Never connected and no file: the file is made with an empty list.
  auto fresh = home.path() / "fresh";
  // Forgetting an unknown workspace is no error, even when the settings folder doesn't exist yet.
  ASSERT_TRUE(drive::forget(fresh, "https://never.example.com"));
  EXPECT_EQ(read_file(fresh / "drive.json"), "{\n  \"workspaces\": []\n}");
  fileprovider::Manager::wait_for_pending_requests();
  // Done only after the wait above, so that no request of this test is still under way when the
  // backend is taken out.
  fileprovider::Manager::set_backend(nullptr);
}

TEST(DriveForget, ForgettingAtOnceLosesNoChange) {
  TempFolder home;
  Env data("XDG_DATA_HOME", (home.path() / "data").string());
  Env which("KORVANE_KEYCHAIN", "file");
  fileprovider::Manager::set_backend(std::make_shared<fileprovider::InMemoryBackend>());
  auto folder = home.path() / "config";
  drive::Config config;
  // One entry for each of the sixteen threads; the entry added after the loop belongs to none of
  // them and must survive.
  for (int i = 0; i < 16; ++i) config.workspaces.push_back({"https://w" + std::to_string(i) + ".example.com", {}});
  config.workspaces.push_back({"https://kept.example.com", {}});
  ASSERT_TRUE(drive::save(folder, config));
  // Each load-change-save must see the one before it, or an entry comes back.
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(drive::forget(folder, "https://w" + std::to_string(i) + ".example.com")); });
  for (auto& t : threads) t.join();
  // An entry that came back means two threads loaded the same list and the later save undid the
  // earlier one.
  EXPECT_EQ(drive::load(folder), (drive::Config{{{"https://kept.example.com", std::nullopt}}}));
  fileprovider::Manager::wait_for_pending_requests();
  fileprovider::Manager::set_backend(nullptr);
}

TEST(DriveForget, ATokenWrittenBackDuringTheRemovalIsDeletedAgain) {
  TempFolder home;
  Env data("XDG_DATA_HOME", (home.path() / "data").string());
  Env which("KORVANE_KEYCHAIN", "file");
  // The extension refreshes while the domain goes: its write lands after
  // our first delete, before the removal completes.
  class RacingBackend : public fileprovider::ManagerBackend {
   public:
    std::optional<korvane_platform::foundation::Error> add_domain(const fileprovider::Domain&) override { return {}; }
    // Plays the extension: it stores a token in the middle of the removal and then reports
    // success, so forget() has to delete once more after the removal completes.
    std::optional<korvane_platform::foundation::Error> remove_domain(const fileprovider::Domain&) override {
      (void)drive_mac::keep_refresh_token("https://acme.example.com", "rotated");
      return {};
    }
    tl::expected<std::vector<fileprovider::Domain>, korvane_platform::foundation::Error> domains() override {
      return std::vector<fileprovider::Domain>{};
    }
    std::optional<korvane_platform::foundation::Error> signal_enumerator(const fileprovider::DomainIdentifier&,
                                                                         const fileprovider::ItemIdentifier&) override {
      return {};
    }
  };
  fileprovider::Manager::set_backend(std::make_shared<RacingBackend>());
  ASSERT_TRUE(drive_mac::keep_refresh_token("https://acme.example.com", "first"));
  ASSERT_TRUE(drive::forget(home.path() / "config", "https://acme.example.com"));
  // The second delete belongs to the removal's completion, so the keychain may be checked only
  // after this wait.
  fileprovider::Manager::wait_for_pending_requests();
  keychain::Query item{"korvane.desktop.drive", "https://acme.example.com", "KQ7RZ4M2XV.korvane.desktop", true};
  EXPECT_EQ(keychain::system().copy_matching(item).error(), keychain::errSecItemNotFound);
  fileprovider::Manager::set_backend(nullptr);
}

TEST(DriveFinder, RefreshSignalsTheWorkingSetOfEveryDomain) {
  auto domains = std::make_shared<fileprovider::InMemoryBackend>();
  fileprovider::Manager::set_backend(domains);
  // add_domain() returns an error if there is one, so false means that it worked.
  ASSERT_FALSE(domains->add_domain({"a.example.com", "Korvane \u2013 a"}));
  ASSERT_FALSE(domains->add_domain({"b.example.com:8443", "Korvane \u2013 b"}));
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Counts the pauses reached. A pause ends once allowed is greater than rounds: with both at 1
    // the thread waits, allowed = 2 lets it run one more round, and at rounds = 2 it waits again.
    int rounds = 0;
    int allowed = 1;
  };
  // Shared with the detached thread, which goes on using the gate after the test has returned.
  auto gate = std::make_shared<Gate>();
  // Each pause reports the round and waits until the test lets another run.
  drive_mac::keep_finder_current([gate] {
    std::unique_lock lock(gate->mutex);
    ++gate->rounds;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->rounds < gate->allowed; });
  });
  // Returns once round n has reached its pause. Its requests have been made by then but may not be
  // finished, hence the waits for pending requests that follow.
  auto wait_round = [&](int n) {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->rounds >= n; });
  };
  wait_round(1);
  fileprovider::Manager::wait_for_pending_requests();
  fileprovider::Manager::wait_for_pending_requests();
  using Signal = fileprovider::InMemoryBackend::Signal;
  const std::string W = "NSFileProviderWorkingSetContainerItemIdentifier";
  // The requests run on a concurrent queue: the domains may be signalled in either order.
  auto signalled = domains->signals();
  // Sorted by domain, so that the comparison doesn't depend on which request ran first.
  std::sort(signalled.begin(), signalled.end(),
            [](const Signal& a, const Signal& b) { return a.domain < b.domain; });
  EXPECT_EQ(signalled, (std::vector<Signal>{{"a.example.com", W}, {"b.example.com:8443", W}}));
  // The next round asks again; with no domain left, nothing is signalled.
  ASSERT_FALSE(domains->remove_domain({"a.example.com", ""}));
  ASSERT_FALSE(domains->remove_domain({"b.example.com:8443", ""}));
  {
    // Changed under the gate's mutex, so the waiting thread can't miss the change between its
    // check and its sleep.
    std::lock_guard lock(gate->mutex);
    gate->allowed = 2;
    gate->changed.notify_all();
  }
  wait_round(2);
  fileprovider::Manager::wait_for_pending_requests();
  fileprovider::Manager::wait_for_pending_requests();
  // The backend keeps the signals of both rounds; still 2 means that the second round added none.
  EXPECT_EQ(domains->signals().size(), 2u);
  // The thread is detached and stays in its pause until the process ends.
}

// Runners are found by the exact origin: the address with a "/" at the end matches nothing here,
// although begin() would strip it. A match sets the stop flag, wakes the runner once and takes it
// out of the table.
TEST(DriveRunner, StopAsksTheRunnerToStopAndForgetsIt) {
  auto woken = std::make_shared<int>(0);
  drive_runner::ActiveThread thread;
  thread.wake->send = [woken] { ++*woken; };
  // The flag is shared with the copy in the table, so it can still be read after stop() has erased
  // that entry.
  auto flag = thread.stop;
  {
    // The table is shared by the whole process. The block ends the lock before stop() needs the
    // same table.
    auto& a = drive_runner::active();
    std::lock_guard lock(a.mutex);
    a.table.emplace("https://acme.example.com", thread);
  }
  drive_runner::stop("https://other.example.com");
  drive_runner::stop("https://acme.example.com/");
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(drive_runner::active().table.size(), 1u);
  drive_runner::stop("https://acme.example.com");
  EXPECT_TRUE(flag->load());
  // Exactly one wake also shows that the two calls without a match woke nobody.
  EXPECT_EQ(*woken, 1);
  EXPECT_TRUE(drive_runner::active().table.empty());
}

}  // namespace
}  // namespace korvane_desktop_lib
