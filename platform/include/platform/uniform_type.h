#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A uniform type identifier, such as "public.folder" or "com.adobe.pdf". The
// platform's knowledge of types is a fixed table of common types with their
// filename extensions, preferred MIME types and conformance; a type outside
// the table is still a valid value (items handed in by the system may carry
// any identifier) but conforms only to itself and has no MIME type.
// A plain value; any thread.
class UniformType {
 public:
  explicit UniformType(std::string identifier) : identifier_(std::move(identifier)) {}

  static UniformType folder();  // public.folder
  static UniformType data();    // public.data
  static UniformType item();    // public.item

  // The table's type for a filename extension (compared without letter case)
  // that conforms to `conformingTo`; absent when the table has none. The
  // extension is given without its dot.
  static std::optional<UniformType> typeWithFilenameExtension(std::string_view extension,
                                                              const UniformType& conformingTo);

  const std::string& identifier() const { return identifier_; }
  // The type's preferred MIME type, or absent when it has none.
  std::optional<std::string> preferredMIMEType() const;
  // Whether this type is `other` or descends from it in the conformance table.
  bool conforms(const UniformType& other) const;

  bool operator==(const UniformType&) const = default;

 private:
  std::string identifier_;
};

// The extension of a file name by the platform's rule: the text after the last
// "." of the last path component (trailing "/" ignored), or the empty text when
// that component has no dot, starts with its only dot, or is "..".
std::string_view pathExtension(std::string_view name);

}  // namespace platform
