// Link files: which files open a page, and that nothing blocks or follows
// links on the way.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "links.h"
#include "windows.h"

namespace korvane_desktop_lib {
namespace {

using testing::TempFolder;
using testing::write_file;

// Checks link files, small JSON files whose url opens a page of the service, by writing real files
// to a temporary folder and asking link_file_address about them. The answer is an address or
// nothing, and it depends on the file's name, type, size and content as well as on the app
// address. That app address is not an argument: set_app_url has to run first, and its value stays
// until the next call.
std::string link_json(std::string_view url) {
  return R"({"app":"example.com","kind":"doc","id":"d1","url":")" + std::string(url) + "\"}\n";
}

// Pads a link file to exactly `size` bytes with spaces before the newline.
std::string padded(std::string_view url, std::size_t size) {
  // For the document address used below, link_json gives 85 bytes, so padding to 4096 puts 4011
  // spaces at index 84, just before the newline. The size must not be below the text's own, or the
  // unsigned subtraction wraps.
  std::string text = link_json(url);
  text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

// The content is a std::string because padded and link_json build it at run time; the other fields
// point at literals.
struct LinkCase {
  const char* name;
  const char* app;
  std::string content;
  const char* opens;  // nullptr: ignored
};

// The size limit counts the whole file: 4096 bytes open, 4097 don't, with the same url in both.
// The JSON's app and kind don't decide, since the localhost file says example.com and the sheet
// says doc, yet both open.
TEST(LinkFile, WhatOpensAndWhatIsIgnored) {
  const char* DOC = "https://app.example.com/docs/d1";
  const LinkCase cases[] = {
      {"Plan.korvanedoc", "https://app.example.com", link_json(DOC), DOC},
      {"Sheet.korvanesheet", "https://app.example.com", link_json("https://docs.example.com/sheets/s1"),
       "https://docs.example.com/sheets/s1"},
      {"Deck.korvaneslides", "https://app.example.com", link_json("https://example.com/slides/x"),
       "https://example.com/slides/x"},
      {"Exact.korvanedoc", "https://app.example.com", padded(DOC, 4096), DOC},
      {"Over.korvanedoc", "https://app.example.com", padded(DOC, 4097), nullptr},
      {"Caps.KORVANEDOC", "https://app.example.com", link_json(DOC), nullptr},
      {"Other.txt", "https://app.example.com", link_json(DOC), nullptr},
      {"korvanedoc", "https://app.example.com", link_json(DOC), nullptr},
      {"Drive.korvanedoc", "https://app.example.com", link_json("https://app.example.com/drive/x"), nullptr},
      {"Http.korvanedoc", "https://app.example.com", link_json("http://app.example.com/docs/d1"), nullptr},
      {"Local.korvanedoc", "http://localhost:8617", link_json("http://localhost:8617/docs/d1"),
       "http://localhost:8617/docs/d1"},
      {"Foreign.korvanedoc", "https://app.example.com", link_json("https://evil.org/docs/d1"), nullptr},
      {"Array.korvanedoc", "https://app.example.com", "[\"https://app.example.com/docs/d1\"]", nullptr},
      {"String.korvanedoc", "https://app.example.com", "\"https://app.example.com/docs/d1\"", nullptr},
      {"NoUrl.korvanedoc", "https://app.example.com", R"({"kind":"doc"})", nullptr},
      {"NumberUrl.korvanedoc", "https://app.example.com", R"({"url":7})", nullptr},
      {"Relative.korvanedoc", "https://app.example.com", link_json("/docs/d1"), nullptr},
      {"Broken.korvanedoc", "https://app.example.com", "{\"url\":", nullptr},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    // Set again for each row, because the localhost row changes it and the rows after it need the
    // example.com address back.
    set_app_url(c.app);
    auto path = folder.path() / c.name;
    write_file(path, c.content);
    auto opens = link_file_address(path);
    if (c.opens == nullptr) {
      EXPECT_FALSE(opens) << c.name;
    } else {
      // Ends the test on an empty answer, which the next line would dereference.
      ASSERT_TRUE(opens) << c.name;
      EXPECT_EQ(opens->href(), c.opens) << c.name;
    }
  }
}

TEST(LinkFile, FifoSymlinkFolderAndMissingFileAreIgnoredWithoutBlocking) {
  set_app_url("https://app.example.com");
  TempFolder folder;
  auto target = folder.path() / "real.korvanedoc";
  write_file(target, link_json("https://app.example.com/docs/d1"));
  // The target opens by its own path, so the refusal of the symlink below is due to the link and
  // not to the file.
  ASSERT_TRUE(link_file_address(target));

  auto fifo = folder.path() / "pipe.korvanedoc";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto link = folder.path() / "link.korvanedoc";
  std::filesystem::create_symlink(target, link);
  auto dir = folder.path() / "dir.korvanedoc";
  std::filesystem::create_directory(dir);

  EXPECT_FALSE(link_file_address(fifo));  // returns at once: no writer is ever opened
  EXPECT_FALSE(link_file_address(link));
  EXPECT_FALSE(link_file_address(dir));
  EXPECT_FALSE(link_file_address(folder.path() / "missing.korvanedoc"));
}

}  // namespace
}  // namespace korvane_desktop_lib
