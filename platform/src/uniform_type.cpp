/*
 * Finds a type by filename extension, gives its media type and decides whether one type conforms
 * to another, all from a constant table. An extension lookup goes through the table in order and
 * accepts a match only if it also conforms to the type asked for. Conformance climbs from a record
 * to its parents, which are named by identifier and looked up in the same table. An identifier
 * without a record conforms only to itself and has no media type.
 */
#include "platform/uniform_type.h"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace platform {

namespace {

// Unused array slots are empty views, which the lookups must skip. The views refer to string
// literals, so they stay valid for the whole run. A type with more parents or extensions than fit
// needs a larger array.
struct TypeRecord {
  std::string_view identifier;
  // The types this one directly conforms to.
  std::array<std::string_view, 2> parents;
  // Filename extensions in lower case, the preferred one first.
  std::array<std::string_view, 3> extensions;
  std::string_view mimeType;  // empty: none
};

// The common types. Abstract types (item, content, data, text, image, ...) come
// first so that the conformance walk finds them; an extension belongs to the
// first concrete record that lists it. A media type is the one the system's
// /etc/mime.types gives the preferred extension, where that file lists it.
constexpr TypeRecord kTypes[] = {
    {"public.item", {}, {}, {}},
    {"public.content", {}, {}, {}},
    {"public.composite-content", {"public.content"}, {}, {}},
    {"public.data", {"public.item"}, {}, {}},
    {"public.directory", {"public.item"}, {}, {}},
    {"public.folder", {"public.directory"}, {}, {}},
    {"public.volume", {"public.folder"}, {}, {}},
    {"com.apple.package", {"public.directory"}, {}, {}},
    {"com.apple.bundle", {"public.directory"}, {}, {}},
    {"com.apple.application-bundle", {"com.apple.package", "com.apple.bundle"}, {"app"}, {}},
    {"public.symlink", {"public.item"}, {}, {}},
    {"public.text", {"public.data", "public.content"}, {}, {}},
    {"public.plain-text", {"public.text"}, {"txt", "text"}, "text/plain"},
    {"public.html", {"public.text"}, {"html", "htm"}, "text/html"},
    {"public.xml", {"public.text"}, {"xml"}, "application/xml"},
    {"public.json", {"public.text"}, {"json"}, "application/json"},
    {"public.comma-separated-values-text", {"public.text"}, {"csv"}, "text/csv"},
    {"public.tab-separated-values-text", {"public.text"}, {"tsv"}, "text/tab-separated-values"},
    {"public.rtf", {"public.text"}, {"rtf"}, "application/rtf"},
    {"net.daringfireball.markdown", {"public.plain-text"}, {"md", "markdown"}, "text/markdown"},
    {"public.yaml", {"public.text"}, {"yaml", "yml"}, "application/x-yaml"},
    {"public.source-code", {"public.plain-text"}, {}, {}},
    {"public.shell-script", {"public.source-code"}, {"sh"}, "application/x-sh"},
    {"public.python-script", {"public.source-code"}, {"py"}, "text/x-python"},
    {"public.image", {"public.data", "public.content"}, {}, {}},
    {"public.jpeg", {"public.image"}, {"jpg", "jpeg", "jpe"}, "image/jpeg"},
    {"public.png", {"public.image"}, {"png"}, "image/png"},
    {"com.compuserve.gif", {"public.image"}, {"gif"}, "image/gif"},
    {"public.tiff", {"public.image"}, {"tiff", "tif"}, "image/tiff"},
    {"public.heic", {"public.image"}, {"heic"}, "image/heic"},
    {"org.webmproject.webp", {"public.image"}, {"webp"}, "image/webp"},
    {"com.microsoft.bmp", {"public.image"}, {"bmp"}, "image/bmp"},
    {"public.svg-image", {"public.image"}, {"svg"}, "image/svg+xml"},
    {"com.adobe.pdf", {"public.data", "public.composite-content"}, {"pdf"}, "application/pdf"},
    {"public.audiovisual-content", {"public.data", "public.content"}, {}, {}},
    {"public.movie", {"public.audiovisual-content"}, {}, {}},
    {"public.audio", {"public.audiovisual-content"}, {}, {}},
    {"public.mpeg-4", {"public.movie"}, {"mp4"}, "video/mp4"},
    {"com.apple.quicktime-movie", {"public.movie"}, {"mov", "qt"}, "video/quicktime"},
    {"public.avi", {"public.movie"}, {"avi"}, "video/x-msvideo"},
    {"public.mp3", {"public.audio"}, {"mp3"}, "audio/mpeg"},
    {"public.mpeg-4-audio", {"public.audio"}, {"m4a"}, "audio/mp4"},
    {"com.microsoft.waveform-audio", {"public.audio"}, {"wav"}, "audio/x-wav"},
    {"public.archive", {"public.data"}, {}, {}},
    {"public.zip-archive", {"public.archive"}, {"zip"}, "application/zip"},
    {"org.gnu.gnu-zip-archive", {"public.archive"}, {"gz", "gzip"}, "application/gzip"},
    {"public.tar-archive", {"public.archive"}, {"tar"}, "application/x-tar"},
    {"org.7-zip.7-zip-archive", {"public.archive"}, {"7z"}, "application/x-7z-compressed"},
    {"com.microsoft.word.doc", {"public.data", "public.composite-content"}, {"doc"}, "application/msword"},
    {"com.microsoft.excel.xls", {"public.data", "public.composite-content"}, {"xls"}, "application/vnd.ms-excel"},
    {"com.microsoft.powerpoint.ppt",
     {"public.data", "public.composite-content"},
     {"ppt"},
     "application/vnd.ms-powerpoint"},
    {"org.openxmlformats.wordprocessingml.document",
     {"public.data", "public.composite-content"},
     {"docx"},
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"org.openxmlformats.spreadsheetml.sheet",
     {"public.data", "public.composite-content"},
     {"xlsx"},
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"org.openxmlformats.presentationml.presentation",
     {"public.data", "public.composite-content"},
     {"pptx"},
     "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"org.oasis-open.opendocument.text",
     {"public.data", "public.composite-content"},
     {"odt"},
     "application/vnd.oasis.opendocument.text"},
    {"org.oasis-open.opendocument.spreadsheet",
     {"public.data", "public.composite-content"},
     {"ods"},
     "application/vnd.oasis.opendocument.spreadsheet"},
};

// Compares identifiers exactly, case included, and returns a pointer into the static table, or
// null when there is no record.
const TypeRecord* find(std::string_view identifier) {
  for (const auto& record : kTypes)
    if (record.identifier == identifier) return &record;
  return nullptr;
}

// Searches depth first through the parents. Markdown reaches public.item by way of plain text,
// text and data. A PDF reaches public.content only through its second parent, after the branch
// through public.data has ended without a match.
bool conformsTo(std::string_view identifier, std::string_view target, int depth = 0) {
  if (identifier == target) return true;
  // The table is acyclic and shallow; the bound only guards against editing mistakes.
  if (depth > 16) return false;
  // The equality test comes before this lookup, so a type with no record still conforms to itself.
  const TypeRecord* record = find(identifier);
  if (!record) return false;
  // Without the test for empty slots, an empty target would equal an unused slot and count as a
  // parent.
  for (const auto parent : record->parents)
    if (!parent.empty() && conformsTo(parent, target, depth + 1)) return true;
  return false;
}

// Only the second argument is folded, so the first must already be in lower case: "jpg" matches
// "JPG", but swapped they differ. Bytes other than ASCII capitals are compared as they are,
// whatever the locale.
bool equalsIgnoringAsciiCase(std::string_view lowered, std::string_view text) {
  if (lowered.size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowered[i]) return false;
  }
  return true;
}

}  // namespace

// These identifiers must match the table's spelling exactly, or no record's parents would lead to
// them.
UniformType UniformType::folder() { return UniformType("public.folder"); }
UniformType UniformType::data() { return UniformType("public.data"); }
UniformType UniformType::item() { return UniformType("public.item"); }

// Expects the extension without its dot, as pathExtension returns it, in either case. "JPEG" under
// public.data gives public.jpeg. "app" under public.data gives nothing, because a bundle descends
// from public.directory, but under public.item it is found.
std::optional<UniformType> UniformType::typeWithFilenameExtension(std::string_view extension,
                                                                  const UniformType& conformingTo) {
  if (extension.empty()) return std::nullopt;
  for (const auto& record : kTypes) {
    for (const auto candidate : record.extensions) {
      if (candidate.empty() || !equalsIgnoringAsciiCase(candidate, extension)) continue;
      // A record that has the extension but does not conform does not end the search, so a later
      // record with the same extension can still be chosen.
      if (conformsTo(record.identifier, conformingTo.identifier())) return UniformType(std::string(record.identifier));
    }
  }
  return std::nullopt;
}

// Yields nothing both for an unknown identifier and for a record without a media type, such as
// public.folder.
std::optional<std::string> UniformType::preferredMIMEType() const {
  const TypeRecord* record = find(identifier_);
  if (!record || record->mimeType.empty()) return std::nullopt;
  return std::string(record->mimeType);
}

// The relation has a direction: public.png conforms to public.image, but not the other way round.
bool UniformType::conforms(const UniformType& other) const { return conformsTo(identifier_, other.identifier_); }

// Returns the text after the last dot of the last path component, with its case kept:
// "/a/b.tar.gz/" gives "gz". The result is a view into the argument and must not outlive the text
// behind it.
std::string_view pathExtension(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // Covers the empty name and the root "/", whose only slash the loop above leaves in place; a
  // single character has no room for an extension.
  if (name.size() <= 1) return {};
  const auto slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  // A leading dot marks a hidden file, not an extension: ".profile" gives nothing, while ".a.txt"
  // gives "txt" because its last dot comes later.
  if (dot == std::string_view::npos || dot == 0) return {};
  if (last == "..") return {};
  // For a name that ends in a dot, such as "notes.", the start equals the size, which substr
  // allows, and the result is empty.
  return last.substr(dot + 1);
}

}  // namespace platform
