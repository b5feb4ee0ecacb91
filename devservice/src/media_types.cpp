/*
 * Builds a map from lower-case extension to media type and answers lookups by file name. Parsing
 * walks the text through views and copies what it keeps into the map, so the table does not depend
 * on its source. The system's table is loaded on the first call, and the result, even a failure,
 * is kept for the life of the process. Lookups by name then fall back to the default type.
 */
#include "media_types.h"

#include <fstream>
#include <sstream>

namespace devservice {

namespace {

// Only ASCII letters change, so the other bytes of a UTF-8 name pass through and the locale plays
// no part.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

MediaTypes MediaTypes::parse(std::string_view text) {
  MediaTypes table;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string_view type;
    while (!line.empty()) {
      while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
      std::size_t length = 0;
      while (length < line.size() && !isBlank(line[length])) ++length;
      if (length == 0) break;
      const std::string_view word = line.substr(0, length);
      line.remove_prefix(length);
      // "text/html html htm" takes its type from the first word, then adds html and htm; a type
      // alone on its line adds nothing.
      if (type.empty()) {
        type = word;
      } else {
        table.byExtension_.emplace(lowered(word), std::string(type));
      }
    }
  }
  return table;
}

platform::Result<MediaTypes> MediaTypes::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Inserting an empty buffer sets failbit, so an empty file fails here too.
  if (!in || !(text << in.rdbuf())) {
    return platform::fail(platform::Error::cocoa(platform::cocoa_error::kFileReadNoSuchFile,
                                                 "The media types file " + path + " cannot be read."));
  }
  return parse(text.str());
}

std::string MediaTypes::forName(std::string_view name) const {
  const auto dot = name.rfind('.');
  // "README", "notes." and ".profile" count as having no extension; "a.tar.GZ" is looked up as
  // "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string(kDefaultMediaType);
  const auto found = byExtension_.find(lowered(name.substr(dot + 1)));
  return found == byExtension_.end() ? std::string(kDefaultMediaType) : found->second;
}

const platform::Result<MediaTypes>& systemMediaTypes() {
  // Never destroyed: request threads may still read it at exit.
  static const auto& table = *new platform::Result<MediaTypes>(MediaTypes::load(std::string(kSystemMediaTypesPath)));
  return table;
}

std::string mediaTypeForName(std::string_view name) {
  const auto& table = systemMediaTypes();
  return table ? table->forName(name) : std::string(kDefaultMediaType);
}

}  // namespace devservice
