// File locations: the user's folders, the app-group container, folders,
// the temporary folder and path helpers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvane_platform/foundation/error.h"

namespace korvane_platform::foundation {

// Whether a text from outside may name one entry of a folder: not empty,
// no "/" and no NUL, and neither "." nor "..".
bool is_safe_path_component(std::string_view name);

// ${XDG_DATA_HOME:-$HOME/.local/share}/korvane (not created here).
std::filesystem::path data_folder();
// ${XDG_CONFIG_HOME:-$HOME/.config}/<application> (not created here).
std::filesystem::path config_folder(std::string_view application);
// ${XDG_RUNTIME_DIR}/korvane, or /tmp/korvane-<uid> when XDG_RUNTIME_DIR is
// unset; made 0700 when missing, and refused unless it is a folder of ours
// that no one else may enter.
tl::expected<std::filesystem::path, Error> runtime_folder();

class FileManager {
 public:
  static FileManager& default_manager();

  // <data folder>/groups/<group>, made 0700 when missing; none when the
  // group is not a safe path component ("" included) or the folder can't
  // be made.
  std::optional<std::filesystem::path> container_for_security_application_group_identifier(
      std::string_view group) const;

  // Makes a folder; with intermediate directories, its missing parents
  // too. An existing folder is success.
  tl::expected<void, Error> create_directory(const std::filesystem::path& path,
                                             bool with_intermediate_directories) const;

  // A folder where the program may create files: $TMPDIR, else /tmp.
  std::filesystem::path temporary_directory() const;
};

// Appends one component; as a directory, the result's text ends in "/".
std::filesystem::path appending_path_component(const std::filesystem::path& base,
                                               std::string_view component,
                                               bool is_directory = false);
// A location's plain file-system path: no trailing "/" (except for "/").
std::string plain_path(const std::filesystem::path& location);
// The extension of the last component of a path: the text after its last
// ".", or "" when it has none, ends in ".", or the only "." starts the name.
std::string path_extension(std::string_view path);

}  // namespace korvane_platform::foundation
