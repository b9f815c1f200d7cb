// Small file helpers the plugins share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace korvane_platform::shell::files {

// ${XDG_CONFIG_HOME:-$HOME/.config} and ${XDG_DATA_HOME:-$HOME/.local/share};
// a relative XDG value is ignored, as the base-directory rules say.
std::filesystem::path config_home();
std::filesystem::path data_home();
// The running program's file.
std::string program_path();

// Writes through a temporary file in the same folder, renamed over the
// target, so a crash leaves the old file or the new one. Makes the folder.
tl::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             unsigned mode = 0644);
// Writes `bytes` only when the file doesn't hold them already. Where the
// path is a link (a dotfiles setup), the file it names is written and the
// link stays; an existing file keeps its mode.
// True when it wrote.
tl::expected<bool, std::string> update_file(const std::filesystem::path& path, std::string_view bytes,
                                            std::size_t limit);
// The whole file when it is at most `limit` bytes; none when missing.
tl::expected<std::optional<std::string>, std::string> read_small(const std::filesystem::path& path,
                                                                 std::size_t limit);

}  // namespace korvane_platform::shell::files
