#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/result.h"

namespace devservice {

inline constexpr std::string_view kFolderMediaType = "httpd/unix-directory";
inline constexpr std::string_view kDefaultMediaType = "application/octet-stream";
// The system's table of media types, from Debian's media-types package.
inline constexpr std::string_view kSystemMediaTypesPath = "/etc/mime.types";

// Media types by filename extension, as a mime.types file lists them. Immutable
// once built; any thread may read it.
class MediaTypes {
 public:
  // Reads the mime.types format: one media type a line, then the extensions
  // that take it, separated by blanks; "#" starts a comment. An extension
  // listed twice keeps its first type. Extensions match without regard to case.
  static MediaTypes parse(std::string_view text);
  // The table of a file; the file system's error when it cannot be read.
  static platform::Result<MediaTypes> load(const std::string& path);

  // The type of a file by its name's extension; kDefaultMediaType for a name
  // without one, or with one the table does not list.
  std::string forName(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::string> byExtension_;
};

// The system's table, read on first use. Fails (with the reason) when the
// system's file cannot be read; the service checks this before it starts.
const platform::Result<MediaTypes>& systemMediaTypes();

// The type of a file by name, from the system's table.
std::string mediaTypeForName(std::string_view name);

}  // namespace devservice
