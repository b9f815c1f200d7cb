// Bundle information of a program: a small JSON object of text keys in a
// file installed beside the program's binary, "<program file name>.bundle.json".
// Every read goes to the file again, so a changed value takes effect at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane_platform::foundation {

class Bundle {
 public:
  // The running program's bundle: the information file beside
  // /proc/self/exe, or the file set by set_main_info_file.
  static Bundle main();
  // Points main() at another information file (tests, or a host that
  // loads a program's code into itself); an empty path undoes it.
  static void set_main_info_file(std::filesystem::path info_file);

  explicit Bundle(std::filesystem::path info_file);

  const std::filesystem::path& info_file() const { return info_file_; }

  // The value stored under a key, or none when the file is missing or
  // unreadable, is not a JSON object, or has no such key.
  std::optional<nlohmann::json> object_for_info_dictionary_key(std::string_view key) const;
  // The value as text: "" when it is missing or not text.
  std::string string_for_info_dictionary_key(std::string_view key) const;

 private:
  std::filesystem::path info_file_;
};

}  // namespace korvane_platform::foundation
