// Uniform types from the system's shared MIME database (GIO's content
// types). A type's identifier is the content type GIO names, a MIME type on
// this system ("inode/directory", "application/pdf").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane_platform::contenttypes {

class UTType {
 public:
  // The folder type.
  static UTType folder();
  // Plain data: every file's type conforms to it; folders' don't.
  static UTType data();
  // The PDF type.
  static UTType pdf();
  // The type of a file-name extension ("pdf", without the dot) that
  // conforms to the given type; none when the database knows no such
  // extension or its type does not conform.
  static std::optional<UTType> from_filename_extension(std::string_view extension,
                                                       const UTType& conforming_to);
  static std::optional<UTType> from_filename_extension(std::string_view extension);

  const std::string& identifier() const { return identifier_; }
  // Whether this type is the given one or one of its descendants.
  bool conforms_to(const UTType& other) const;

  friend bool operator==(const UTType&, const UTType&) = default;

 private:
  explicit UTType(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string identifier_;
};

}  // namespace korvane_platform::contenttypes
