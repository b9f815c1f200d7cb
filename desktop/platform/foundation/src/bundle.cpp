/*
 * Turns a key into a value in steps: main() picks a path, the constructor keeps it, and a lookup
 * opens, reads and parses the whole file. The text lookup goes through the object lookup, so both
 * treat a bad file alike. The override path is process-wide state and is touched only under its
 * mutex.
 */
#include "korvane_platform/foundation/bundle.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace korvane_platform::foundation {
namespace {

std::mutex MAIN_MUTEX;
std::filesystem::path MAIN_OVERRIDE;

}  // namespace

Bundle Bundle::main() {
  {
    std::lock_guard lock(MAIN_MUTEX);
    if (!MAIN_OVERRIDE.empty()) return Bundle(MAIN_OVERRIDE);
  }
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  // An empty path makes every lookup answer none, as for a missing file.
  if (error) return Bundle(std::filesystem::path());
  // Extends the file name itself: /opt/app/tool becomes /opt/app/tool.bundle.json.
  exe += ".bundle.json";
  return Bundle(exe);
}

void Bundle::set_main_info_file(std::filesystem::path info_file) {
  std::lock_guard lock(MAIN_MUTEX);
  MAIN_OVERRIDE = std::move(info_file);
}

Bundle::Bundle(std::filesystem::path info_file) : info_file_(std::move(info_file)) {}

std::optional<nlohmann::json> Bundle::object_for_info_dictionary_key(std::string_view key) const {
  if (info_file_.empty()) return std::nullopt;
  std::ifstream in(info_file_, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, bad JSON gives a discarded value, which the object check below turns into
  // none.
  nlohmann::json info = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!info.is_object()) return std::nullopt;
  auto found = info.find(std::string(key));
  if (found == info.end()) return std::nullopt;
  return *found;
}

std::string Bundle::string_for_info_dictionary_key(std::string_view key) const {
  auto value = object_for_info_dictionary_key(key);
  if (!value || !value->is_string()) return "";
  return value->get<std::string>();
}

}  // namespace korvane_platform::foundation
