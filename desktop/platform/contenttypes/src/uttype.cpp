#include "korvane_platform/contenttypes/uttype.h"

#include <gio/gio.h>

#include <memory>

namespace korvane_platform::contenttypes {
namespace {

// GIO's content types on this system are MIME types.
constexpr const char* FOLDER = "inode/directory";
constexpr const char* DATA = "application/octet-stream";
constexpr const char* PDF = "application/pdf";

struct GFreeDeleter {
  void operator()(char* text) const { g_free(text); }
};

}  // namespace

UTType UTType::folder() { return UTType(FOLDER); }

UTType UTType::data() { return UTType(DATA); }

UTType UTType::pdf() { return UTType(PDF); }

std::optional<UTType> UTType::from_filename_extension(std::string_view extension) {
  return from_filename_extension(extension, data());
}

std::optional<UTType> UTType::from_filename_extension(std::string_view extension,
                                                      const UTType& conforming_to) {
  if (extension.empty() || extension.find('/') != std::string_view::npos ||
      extension.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // The database is asked by file name; only the glob rules can match.
  std::string name = "x." + std::string(extension);
  gboolean uncertain = FALSE;
  std::unique_ptr<char, GFreeDeleter> guessed(
      g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
  if (!guessed) return std::nullopt;
  // Nothing matched: GIO falls back to the unknown type.
  if (uncertain && g_content_type_is_unknown(guessed.get())) return std::nullopt;
  UTType type(guessed.get());
  if (!type.conforms_to(conforming_to)) return std::nullopt;
  return type;
}

bool UTType::conforms_to(const UTType& other) const {
  return g_content_type_is_a(identifier_.c_str(), other.identifier_.c_str()) != FALSE;
}

}  // namespace korvane_platform::contenttypes
