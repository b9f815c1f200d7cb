/*
 * Exercises the foundation services against real files, environment variables and the system's own
 * host name. File tests work in a scratch folder that is removed when the test ends. Environment
 * changes last for the whole process, so a test sets or clears the variables that its expected
 * results rely on. Case tables print their input on failure, to show which row went wrong.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "korvane_platform/foundation/bundle.h"
#include "korvane_platform/foundation/date_formatter.h"
#include "korvane_platform/foundation/error.h"
#include "korvane_platform/foundation/file_manager.h"
#include "korvane_platform/foundation/misc.h"
#include "korvane_platform/foundation/utf8.h"

namespace fs = std::filesystem;
using namespace korvane_platform::foundation;

namespace {

// A fresh folder per test, removed with its contents at scope end. Declare it before anything that
// uses its path.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "korvane-foundation-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable string.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // Restores the owner's access first, since removal needs it. Both calls take an error code
    // because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Permission bits without the file type, read by lstat so that a link is not followed. If lstat
// fails the test is marked failed and the result is 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Builds the instant from UTC calendar parts, independent of TZ, so that a shift in the formatted
// text can only come from the formatter.
std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute,
                                          int second = 0) {
  using namespace std::chrono;
  return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{hour} +
         minutes{minute} + seconds{second};
}

}  // namespace

TEST(Utf8, DecodesOnlyValidUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The rows sit on both sides of each limit: F0 8F BF BF works out to 0xFFFF, one below the
  // four-byte minimum, and F4 90 80 80 to 0x110000, one above the maximum. The NUL row passes its
  // length of 12, as a plain literal would end at the NUL. The "bom kept" literal is split because
  // its b would otherwise be read as a hex digit of the escape.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul \0 inside", 12), true},
      {"\xC3\xA9t\xC3\xA9", true},             // été
      {"\xE2\x82\xAC", true},                  // €
      {"\xF0\x9F\x98\x80", true},              // U+1F600
      {"\xF4\x8F\xBF\xBF", true},              // U+10FFFF, the last code point
      {"\xEF\xBB\xBF" "bom kept", true},
      {"\x80", false},                         // stray continuation byte
      {"\xC3", false},                         // truncated at the end
      {"\xE2\x82", false},
      {"\xE2\x82x", false},                    // continuation missing mid-text
      {"\xC0\x80", false},                     // overlong NUL
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},                 // overlong "/"
      {"\xF0\x8F\xBF\xBF", false},             // overlong U+FFFF
      {"\xED\xA0\x80", false},                 // a surrogate
      {"\xF4\x90\x80\x80", false},             // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    auto text = decode_utf8(bytes);
    // PrintToString escapes bytes that could not be printed as text.
    EXPECT_EQ(text.has_value(), c.valid) << testing::PrintToString(c.bytes);
    if (text) {
      EXPECT_EQ(*text, c.bytes);
    }
  }
}

TEST(DateFormatter, FormatsPatternsInTheUsersTimeZone) {
  // LC_ALL outranks LC_TIME and LANG, so the expected English names hold on any machine.
  setenv("LC_ALL", "C", 1);
  struct Case {
    const char* tz;
    const char* pattern;
    std::chrono::system_clock::time_point date;
    const char* expected;
  };
  // POSIX TZ offsets count westward: XST-2 is two hours ahead of UTC, so 23:05 on 3 March becomes
  // 1:05 on the 4th, and XST+10 is ten behind, so 9:05 becomes 23:05 on the 2nd. Hour 0 must print
  // as 12 AM and hour 13 as 1 PM. An empty pattern gives empty text.
  const Case cases[] = {
      {"UTC0", "d MMM H.mm", utc(2026, 3, 3, 9, 5), "3 Mar 9.05"},
      {"UTC0", "d MMM H.mm", utc(2026, 12, 25, 23, 59), "25 Dec 23.59"},
      {"UTC0", "d MMM H.mm", utc(2027, 1, 1, 0, 0), "1 Jan 0.00"},
      // The user's time zone moves the day and hour.
      {"XST-2", "d MMM H.mm", utc(2026, 3, 3, 23, 5), "4 Mar 1.05"},
      {"XST+10", "d MMM H.mm", utc(2026, 3, 3, 9, 5), "2 Mar 23.05"},
      {"UTC0", "dd/MM/yyyy HH:mm:ss", utc(2026, 3, 3, 9, 5, 7), "03/03/2026 09:05:07"},
      {"UTC0", "yy MMMM EEE EEEE", utc(2026, 3, 3, 9, 5), "26 March Tue Tuesday"},
      {"UTC0", "h a", utc(2026, 3, 3, 0, 5), "12 AM"},
      {"UTC0", "h a", utc(2026, 3, 3, 13, 5), "1 PM"},
      {"UTC0", "'at' H 'o''clock' ''", utc(2026, 3, 3, 9, 5), "at 9 o'clock '"},
      {"UTC0", "", utc(2026, 3, 3, 9, 5), ""},
  };
  for (const auto& c : cases) {
    // Changing TZ between rows also shows that each call picks up the current zone.
    setenv("TZ", c.tz, 1);
    DateFormatter formatter;
    formatter.set_date_format(c.pattern);
    EXPECT_EQ(formatter.string_from_date(c.date), c.expected) << c.tz << " " << c.pattern;
  }
}

TEST(DateFormatter, UnknownLocaleFallsBackToEnglishNames) {
  setenv("TZ", "UTC0", 1);
  // newlocale fails for this name, which leads to the C locale and its English month names.
  DateFormatter formatter("xx_NOWHERE.UTF-8");
  formatter.set_date_format("d MMM H.mm");
  EXPECT_EQ(formatter.string_from_date(utc(2026, 3, 3, 9, 5)), "3 Mar 9.05");
}

TEST(Paths, ExtensionAndAppending) {
  // Covers the last of several dots, a trailing slash, a leading dot, a final dot and a dot that
  // belongs to a parent folder.
  const std::pair<const char*, const char*> extensions[] = {
      {"report.pdf", "pdf"},     {"/tmp/scratch.tiff", "tiff"}, {"archive.tar.gz", "gz"},
      {"scratch..tiff", "tiff"}, {"folder.d/", "d"},            {"README", ""},
      {".bashrc", ""},           {"name.", ""},                 {"/dir.x/file", ""},
      {"", ""},                  {"Plan.korvanedoc", "korvanedoc"},
  };
  for (const auto& [path, extension] : extensions) EXPECT_EQ(path_extension(path), extension) << path;

  // The component holds a slash on purpose: it adds two levels, and the directory flag adds the
  // closing "/".
  fs::path folder = appending_path_component("/data/group", "drive/localhost:3000", true);
  EXPECT_EQ(folder.string(), "/data/group/drive/localhost:3000/");
  // The base already ends in "/", and no second one may appear.
  EXPECT_EQ(appending_path_component(folder, "sync.db").string(), "/data/group/drive/localhost:3000/sync.db");
  // A leading "/" never makes the result jump to the root.
  EXPECT_EQ(appending_path_component("/tmp/", "/etc").string(), "/tmp/etc");
  EXPECT_EQ(plain_path(folder), "/data/group/drive/localhost:3000");
  EXPECT_EQ(plain_path("/"), "/");
}

TEST(Paths, SafeComponents) {
  // The NUL case needs an explicit length; without it the view would be just "a" and count as
  // good.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("/"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_safe_path_component(bad)) << testing::PrintToString(std::string(bad));
  }
  // Only exactly "." and ".." are special, so three dots and hidden names pass, as do colons and
  // brackets.
  for (std::string_view good : {"localhost:3000", "...", ".hidden", "[::1]:8443", "KQ7RZ4M2XV.korvane.desktop"}) {
    EXPECT_TRUE(is_safe_path_component(good)) << good;
  }
}

TEST(Bundle, ReadsTextValuesAfreshEachTime) {
  TempDir dir;
  fs::path info = dir.path() / "KorvaneDrive.bundle.json";
  // Made before the file exists: construction reads nothing, and a lookup then gives "".
  Bundle bundle(info);
  EXPECT_EQ(bundle.string_for_info_dictionary_key("KorvaneAppGroup"), "");  // no file yet

  write_file(info, R"({"KorvaneAppGroup":"KQ7RZ4M2XV.korvane.desktop","Number":7,"Null":null})");
  EXPECT_EQ(bundle.string_for_info_dictionary_key("KorvaneAppGroup"), "KQ7RZ4M2XV.korvane.desktop");
  EXPECT_EQ(bundle.string_for_info_dictionary_key("Number"), "");
  // The object lookup keeps the JSON type, so the number that is no text above is still found
  // here.
  EXPECT_EQ(bundle.object_for_info_dictionary_key("Number"), nlohmann::json(7));
  EXPECT_EQ(bundle.string_for_info_dictionary_key("Null"), "");
  EXPECT_FALSE(bundle.object_for_info_dictionary_key("Missing").has_value());

  // The same Bundle object must see the new content, which fails as soon as values are cached.
  write_file(info, R"({"KorvaneAppGroup":"other.group"})");
  EXPECT_EQ(bundle.string_for_info_dictionary_key("KorvaneAppGroup"), "other.group");

  // In order: an empty file, text that isn't JSON, valid JSON that isn't an object, and an object
  // cut off early.
  for (const char* broken : {"", "not json", "[\"KorvaneAppGroup\"]", "{\"KorvaneAppGroup\":"}) {
    write_file(info, broken);
    EXPECT_EQ(bundle.string_for_info_dictionary_key("KorvaneAppGroup"), "") << broken;
  }
}

TEST(Bundle, MainIsBesideTheProgramUnlessSet) {
  // The same link main() resolves, so the expectation holds wherever the test binary is placed.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(Bundle::main().info_file(), fs::path(exe.string() + ".bundle.json"));

  TempDir dir;
  write_file(dir.path() / "info.json", R"({"KorvaneKeychainGroup":"KQ7RZ4M2XV.korvane.desktop"})");
  Bundle::set_main_info_file(dir.path() / "info.json");
  EXPECT_EQ(Bundle::main().string_for_info_dictionary_key("KorvaneKeychainGroup"), "KQ7RZ4M2XV.korvane.desktop");
  // The override is shared by the process, so it is undone here; the last check shows the default
  // is back.
  Bundle::set_main_info_file({});
  EXPECT_EQ(Bundle::main().info_file(), fs::path(exe.string() + ".bundle.json"));
}

TEST(FileManager, AppGroupContainerIsAPrivateFolderInTheDataFolder) {
  TempDir dir;
  // Moves the data folder into the scratch folder, keeping the user's real data out of the test.
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  auto& manager = FileManager::default_manager();
  auto container = manager.container_for_security_application_group_identifier("KQ7RZ4M2XV.korvane.desktop");
  ASSERT_TRUE(container.has_value());
  EXPECT_EQ(*container, dir.path() / "korvane" / "groups" / "KQ7RZ4M2XV.korvane.desktop");
  EXPECT_TRUE(fs::is_directory(*container));
  // The exact mode matters, because a container open to group or others would be refused on the
  // next request.
  EXPECT_EQ(mode_of(*container), 0700u);
  // Asking again gives the same folder.
  EXPECT_EQ(manager.container_for_security_application_group_identifier("KQ7RZ4M2XV.korvane.desktop"), container);

  // Each of these fails the component check, including the NUL name, which is given its length of
  // 3.
  for (std::string_view group : {std::string_view(""), std::string_view(".."), std::string_view("a/b"),
                                 std::string_view("x\0y", 3)}) {
    EXPECT_FALSE(manager.container_for_security_application_group_identifier(group).has_value());
  }
  // The first entry listed is still the container made above.
  EXPECT_EQ(fs::directory_iterator(dir.path() / "korvane" / "groups")->path(), *container);
}

TEST(FileManager, DataFolderFallsBackToHome) {
  TempDir dir;
  unsetenv("XDG_DATA_HOME");
  // With XDG_DATA_HOME unset, HOME decides the result. It must be absolute to count, which the
  // scratch path is.
  setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(data_folder(), dir.path() / ".local" / "share" / "korvane");
  // A relative value is treated as unset, so the result stays the same as before.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(data_folder(), dir.path() / ".local" / "share" / "korvane");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(config_folder("korvane.desktop"), dir.path() / ".config" / "korvane.desktop");
}

TEST(FileManager, CreatesFoldersWithOrWithoutParents) {
  TempDir dir;
  auto& manager = FileManager::default_manager();
  fs::path deep = dir.path() / "a" / "b" / "c";
  // Neither a nor b exists yet, so making just the last level fails.
  EXPECT_FALSE(manager.create_directory(deep, false).has_value());
  EXPECT_TRUE(manager.create_directory(deep, true).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(manager.create_directory(deep, true).has_value());  // already there

  write_file(dir.path() / "file", "x");
  // A plain file in the way must be an error, although an existing folder is success.
  auto over_file = manager.create_directory(dir.path() / "file", true);
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error().domain, POSIX_ERROR_DOMAIN);
  // A file can't serve as a parent, even when missing parents may be made.
  EXPECT_FALSE(manager.create_directory(dir.path() / "file" / "below", true).has_value());
}

TEST(FileManager, TemporaryDirectory) {
  // The variable is read on each call, so the change below takes effect on the same manager.
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(FileManager::default_manager().temporary_directory(), fs::path("/var/tmp"));
  unsetenv("TMPDIR");
  EXPECT_EQ(FileManager::default_manager().temporary_directory(), fs::path("/tmp"));
}

TEST(RuntimeFolder, IsMadePrivateAndRefusedWhenNot) {
  TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto folder = runtime_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error().description();
  EXPECT_EQ(*folder, dir.path() / "korvane");
  EXPECT_EQ(mode_of(*folder), 0700u);
  // The second call finds the folder already there and accepts it, since it is ours and still
  // 0700.
  EXPECT_TRUE(runtime_folder().has_value());

  // This sets mode 0750; the group bits alone are enough for a refusal, and the mode is not
  // repaired.
  fs::permissions(*folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(runtime_folder().has_value());

  // A link in its place is refused, even to a private folder.
  fs::remove(*folder);
  fs::create_directory(dir.path() / "elsewhere");
  // The target gets mode 0700 so that it would pass by itself, leaving the link as the only reason
  // to refuse.
  fs::permissions(dir.path() / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(dir.path() / "elsewhere", *folder);
  EXPECT_FALSE(runtime_folder().has_value());
}

// Uses the real /tmp, so the folder remains after the test and a later run takes the path for an
// existing one.
TEST(RuntimeFolder, WithoutXdgRuntimeDirUsesAFolderOfOursInTmp) {
  unsetenv("XDG_RUNTIME_DIR");
  auto folder = runtime_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error().description();
  EXPECT_EQ(*folder, fs::path("/tmp/korvane-" + std::to_string(getuid())));
  EXPECT_EQ(mode_of(*folder), 0700u);
}

TEST(Uuid, UpperCaseHyphenatedAndNew) {
  // The fixed 4 is the version digit. The variant sets the top two bits to 10, which leaves 8, 9,
  // A or B as the first digit of the fourth group.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string uuid = new_uuid_string();
    EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  // A set drops duplicates, so 100 entries mean that no identifier came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(HostName, PrettyNameElseHostName) {
  TempDir dir;
  char host[256] = {};
  // Asked the same way as in the tested function, so the fallback can be compared exactly.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // The first row has escaped double quotes and an apostrophe inside double quotes, which must
  // stay literal. An empty assignment counts as no name, just like a file without the key.
  const std::pair<const char*, std::string> cases[] = {
      {"PRETTY_HOSTNAME=\"Anna's \\\"Laptop\\\"\"\nICON_NAME=computer\n", "Anna's \"Laptop\""},
      {"PRETTY_HOSTNAME='Work desk'\n", "Work desk"},
      {"PRETTY_HOSTNAME=Plain\n", "Plain"},
      {"PRETTY_HOSTNAME=\n", host},
      {"ICON_NAME=computer\n", host},
  };
  for (const auto& [text, expected] : cases) {
    write_file(dir.path() / "machine-info", text);
    EXPECT_EQ(localized_host_name(dir.path() / "machine-info"), expected) << text;
  }
  // A missing file is no failure; it leads to the host name too.
  EXPECT_EQ(localized_host_name(dir.path() / "missing"), std::string(host));
}

TEST(Error, DescriptionsCarryTheMessage) {
  Error refused = cocoa_error(FILE_WRITE_UNKNOWN_ERROR, "Quota exceeded");
  EXPECT_EQ(refused.domain, "NSCocoaErrorDomain");
  EXPECT_EQ(refused.code, 512);
  EXPECT_EQ(refused.localized_description(), "Quota exceeded");
  // The message is the only entry, so nothing else slips into the user information.
  EXPECT_EQ(refused.user_info.size(), 1u);
  EXPECT_EQ(refused.user_info.at("NSLocalizedDescription"), "Quota exceeded");
  EXPECT_NE(refused.description().find("Code=512"), std::string::npos);
  EXPECT_NE(refused.description().find("NSCocoaErrorDomain"), std::string::npos);

  // Without a message nothing is stored, yet the description still has text, made from the domain
  // and code.
  Error read_only = cocoa_error(FILE_WRITE_NO_PERMISSION_ERROR);
  EXPECT_TRUE(read_only.user_info.empty());
  EXPECT_EQ(read_only.code, 513);
  EXPECT_FALSE(read_only.localized_description().empty());
}
